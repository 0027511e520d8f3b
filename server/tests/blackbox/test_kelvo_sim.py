"""The Kelvo API simulator of tools/devstack with the real binary: its statistics reach every
shipped preset through the name matching, its test switches turn into the service's 502
answers, and a job walks from submission to done with media the simulator serves."""
import base64
import json
import os
import socket
import sys
import threading
import time
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
from support import SOURCE_DIR, Service, main, request  # noqa: E402

sys.path.insert(0, os.path.join(SOURCE_DIR, "tools", "devstack"))
import kelvo_sim  # noqa: E402

# Loopback only, never through a proxy from the environment.
OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def call(url, method="GET", body=None, headers=None):
    """(status, content type, body bytes) of one request."""
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(url, data=data, method=method, headers=headers or {})
    try:
        with OPENER.open(req, timeout=10) as r:
            return r.status, r.headers.get("Content-Type"), r.read()
    except urllib.error.HTTPError as err:
        return err.code, err.headers.get("Content-Type"), err.read()


# Preset id -> workers the simulator reports for it under a name of its own.
EXPECTED_ONLINE = {
    "SDXL 1.0": 3, "FLUX.1-dev": 2, "flux.1-krea-dev": 1, "Flux.1-Schnell fp8 (Compact)": 4, "Chroma": 1,
    "Juggernaut XL": 2, "Animagine XL": 1, "DreamShaper XL": 1, "stable_diffusion": 2, "Deliberate": 1,
    "Realistic Vision": 2, "ICBINP - I Can't Believe It's Not Photography": 1, "wan2.2-t2v-a14b": 2,
    "wan2.2_ti2v_5B": 1, "ltxv": 1,
}


class WithService(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = kelvo_sim.start(polls_to_finish=4)
        cls.s = Service(kelvo_url=cls.sim.url, env={"KELVO_API_KEY": "devstack-demo-key"}).start()

    @classmethod
    def tearDownClass(cls):
        cls.s.stop()
        cls.sim.stop()

    def setUp(self):
        self.control({"mode": "normal"})

    def control(self, change):
        status, _, body = call(self.sim.root + "/_sim/control", "POST", change)
        self.assertEqual(status, 200, body)
        return json.loads(body)

    def test_every_shipped_preset_is_matched(self):
        r = self.s.req("GET", "/api/models")
        self.assertEqual(r.status, 200)
        models = r.json()["models"]
        self.assertEqual(len(models), 23)
        online = {m["id"]: m["onlineWorkers"] for m in models if m["status"] == "online"}
        self.assertEqual(online, EXPECTED_ONLINE)
        flux = next(m for m in models if m["id"] == "FLUX.1-dev")  # reported with quoted numbers
        self.assertEqual((flux["queueLength"], flux["estimatedWaitSeconds"]), (5, 48.5))
        hq = next(m for m in models if m["id"] == "wan2.2-t2v-a14b-hq")  # queued, no workers
        self.assertEqual((hq["status"], hq["queueLength"]), ("offline", 3))
        # The busy entry that no preset names is logged only.
        self.assertTrue(self.s.wait_for_log(
            lambda l: l == 'Kelvo API: name="AlbedoBase XL (SDXL)" workers=5 queued=12 eta=33.3'))
        self.assertNotIn("AlbedoBase XL (SDXL)", r.body.decode())

        r = self.s.req("GET", "/api/models/Flux.1-Schnell%20fp8%20%28Compact%29")
        self.assertEqual((r.status, r.json()["onlineWorkers"], r.json()["status"]), (200, 4, "online"))

    def test_switches_become_502(self):
        cases = [("error", "models request failed: simulated outage"), ("malformed", "unexpected EOF")]
        for mode, want in cases:
            self.assertEqual(self.control({"mode": mode})["mode"], mode)
            for path in ("/api/models", "/api/models/ltxv"):
                r = self.s.req("GET", path)
                self.assertEqual((r.status, r.json()), (502, {"error": want, "status": 502}), (mode, path))
        # A statistics answer of several MiB is read whole.
        self.control({"mode": "huge", "huge_mb": 3})
        r = self.s.req("GET", "/api/models")
        self.assertEqual(r.status, 200)
        self.assertEqual(len(r.json()["models"]), 23)
        self.assertEqual(call(self.sim.root + "/_sim/control", "POST", {"mode": "nonsense"})[0], 400)

    def test_jobs_from_submission_to_done(self):
        def walk(body):
            r = self.s.req("POST", "/api/jobs", body=body)
            self.assertEqual(r.status, 202, r)
            job = r.json()["jobId"]
            views = [self.s.req("GET", "/api/jobs/" + job).json() for _ in range(4)]
            self.assertEqual([v["status"] for v in views], ["queued", "queued", "processing", "completed"])
            self.assertEqual(views[0]["queuePosition"], 2)
            self.assertEqual(len(views[-1]["generations"]), 1)
            return views[-1]["generations"][0]

        # Three image jobs in a row come back as a link, raw base64 and a data URL.
        forms = {}
        for prompt in ("a lighthouse at dusk", "a fox in snow", "a city at night"):
            g = walk({"modelId": "SDXL 1.0", "prompt": prompt})
            self.assertEqual((g["kind"], g["mimeType"]), ("image", "image/png"))
            if "url" in g:
                status, ctype, data = call(g["url"])
                self.assertEqual((status, ctype, data[:8]), (200, "image/png", b"\x89PNG\r\n\x1a\n"))
                forms["link"] = True
            else:
                prefix = g["base64"].split(",", 1)[0]
                forms[prefix] = True
        self.assertEqual(set(forms), {"link", "data:image/webp;base64", "data:image/png;base64"})

        g = walk({"modelId": "ltxv", "prompt": "waves on a beach"})
        self.assertEqual(g["kind"], "video")
        status, ctype, data = call(g["url"])
        self.assertEqual((status, ctype, data[:6]), (200, "image/gif", b"GIF89a"))

        r = self.s.req("GET", "/api/jobs/no-such-job")
        self.assertEqual(r.status, 502)
        self.assertTrue(r.json()["error"].startswith("job status failed (404): "), r.body)

    def metric(self, name, call):
        for line in self.s.req("GET", "/metrics").body.decode().splitlines():
            if line.startswith(f'{name}{{call="{call}"}} '):
                return float(line.split()[-1])
        return None

    def wait_until(self, condition, timeout=20):
        deadline = time.time() + timeout
        while not condition():
            self.assertLess(time.time(), deadline, "timed out waiting")
            time.sleep(0.02)

    def test_concurrent_reads_share_one_upstream_call(self):
        """Two hundred polls of one job and fifty model lists at once, while the simulator holds
        every answer: one status call and one statistics call reach it, and each request gets
        the answer it would have got alone. A poll whose client goes away leaves the call to the
        others."""
        job = self.s.req("POST", "/api/jobs", body={"modelId": "SDXL 1.0", "prompt": "a fox"}).json()["jobId"]
        status_call, stats_call = "GET /api/v2/generate/status/" + job, "GET /api/v2/status/models"
        before = self.control({})["calls"]
        self.addCleanup(self.control, {"mode": "normal", "release": True})
        self.control({"mode": "slow", "stall_seconds": 60})

        polls, lists = 200, 50
        answers = {}

        def ask(name, path):
            answers[name] = request(self.s.port, "GET", path, timeout=60)

        threads = [threading.Thread(target=ask, args=(("poll", n), "/api/jobs/" + job)) for n in range(polls)]
        threads += [threading.Thread(target=ask, args=(("list", n), "/api/models")) for n in range(lists)]
        gone = socket.create_connection(("127.0.0.1", self.s.port))
        gone.sendall(f"GET /api/jobs/{job} HTTP/1.1\r\nHost: gallery\r\n\r\n".encode())
        for t in threads:
            t.start()

        def waiting(call):
            return self.metric("gallery_kelvo_read_waiters", call)

        self.wait_until(lambda: waiting("job_status") == polls + 1 and waiting("model_stats") == lists)
        gone.close()
        self.wait_until(lambda: waiting("job_status") == polls)
        # The simulator holds one status call and one statistics call, nothing more.
        self.wait_until(lambda: self.control({})["stalled"] == 2)
        self.control({"mode": "normal", "release": True})
        for t in threads:
            t.join()

        calls = self.control({})["calls"]
        self.assertEqual(calls[status_call] - before.get(status_call, 0), 1)
        self.assertEqual(calls[stats_call] - before.get(stats_call, 0), 1)

        def shape(r):
            return r.status, [(k, v) for k, v in r.headers if k.lower() != "date"], r.body

        # The statistics do not change, so a list asked alone now is what each would have got.
        alone = shape(self.s.req("GET", "/api/models"))
        self.assertEqual(alone[0], 200)
        for n in range(lists):
            self.assertEqual(shape(answers[("list", n)]), alone, n)
        # The job moved on by one poll only: the next polls alone see its second and third steps.
        first = shape(answers[("poll", 0)])
        self.assertEqual((first[0], json.loads(first[2])["status"]), (200, "queued"))
        for n in range(polls):
            self.assertEqual(shape(answers[("poll", n)]), first, n)
        steps = [self.s.req("GET", "/api/jobs/" + job).json()["status"] for _ in range(2)]
        self.assertEqual(steps, ["queued", "processing"])
        self.assertEqual((waiting("job_status"), waiting("model_stats")), (0, 0))
        self.assertEqual(self.metric("gallery_kelvo_reads_joined_total", "job_status"), polls)


class ObjectStore(unittest.TestCase):
    """The simulator as the service's object store: the media route's presigned links open, and
    the simulator refuses links that were not signed as they stand."""

    @classmethod
    def setUpClass(cls):
        cls.sim = kelvo_sim.start(polls_to_finish=1)
        cls.s = Service(kelvo_url=cls.sim.url, env={
            "KELVO_API_KEY": "devstack-demo-key", "R2_TRANSIENT_ACCOUNT": cls.sim.root + "/r2",
            "AWS_ACCESS_KEY_ID": kelvo_sim.STORAGE_KEY_ID,
            "AWS_SECRET_ACCESS_KEY": kelvo_sim.STORAGE_SECRET}).start()

    @classmethod
    def tearDownClass(cls):
        cls.s.stop()
        cls.sim.stop()

    def publish(self, model, kind):
        job = self.s.req("POST", "/api/jobs", body={"modelId": model, "prompt": "a fox"}).json()["jobId"]
        self.assertEqual(self.s.req("POST", "/api/gallery", body={
            "jobId": job, "prompt": "a fox", "type": kind, "isPublic": True}).status, 200)
        first = self.s.req("GET", f"/api/gallery/{job}/media").json()
        self.assertEqual(first["source"], "kelvo-api")
        media = self.s.req("GET", f"/api/gallery/{job}/media").json()
        self.assertEqual(media["source"], "r2")
        return job, media["mediaUrls"][0]

    def test_presigned_links_open_and_tampered_ones_do_not(self):
        job, link = self.publish("SDXL 1.0", "image")
        self.assertIn(f"/r2/tessel-transient/{job[:8]}-0.webp?", link)
        status, ctype, data = call(link)
        self.assertEqual((status, ctype, data[:8]), (200, "image/png", b"\x89PNG\r\n\x1a\n"))
        _, _, generated = call(f"{self.sim.root}/media/{job}/0.png")
        self.assertEqual(data, generated)

        _, video = self.publish("ltxv", "video")
        status, ctype, data = call(video)
        self.assertEqual((status, ctype, data[:6]), (200, "image/gif", b"GIF89a"))

        signature = link.rsplit("X-Amz-Signature=", 1)[1]
        cases = {
            "signature changed": (link[:-1] + ("0" if link[-1] != "0" else "1"), 403, b"SignatureDoesNotMatch"),
            "other object, same signature": (link.replace(f"{job[:8]}-0.webp", f"{job[:8]}-1.webp"), 403,
                                             b"SignatureDoesNotMatch"),
            "expiry lengthened": (link.replace("X-Amz-Expires=1800", "X-Amz-Expires=3600"), 403,
                                  b"SignatureDoesNotMatch"),
            "other key id": (link.replace("devstack-access-key", "someone-else"), 403, b"InvalidAccessKeyId"),
            "not signed": (link.split("?", 1)[0], 403, b"AccessDenied"),
            "signature alone": (link.split("?", 1)[0] + "?X-Amz-Signature=" + signature, 403, b"AccessDenied"),
        }
        for name, (url, want_status, want_code) in cases.items():
            with self.subTest(name):
                status, ctype, data = call(url)
                self.assertEqual((status, ctype), (want_status, "application/xml"), data)
                self.assertIn(b"<Code>" + want_code + b"</Code>", data)


class Simulator(unittest.TestCase):
    """The simulator's own protocol, as the service's client expects it."""

    @classmethod
    def setUpClass(cls):
        cls.sim = kelvo_sim.start(polls_to_finish=4)

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()

    def submit(self, payload, key="k"):
        headers = {"Content-Type": "application/json"}
        if key:
            headers["apikey"] = key
        return call(self.sim.url + "/generate/async", "POST", payload, headers)

    def poll(self, job):
        status, _, body = call(self.sim.url + "/generate/status/" + job)
        self.assertEqual(status, 200, body)
        return json.loads(body)

    def test_image_job_walk(self):
        status, _, body = self.submit({"prompt": "fox", "models": ["SDXL 1.0"], "params": {"n": 3, "seed": "9"},
                                       "media_type": "image", "source_processing": "txt2img"})
        self.assertEqual(status, 202, body)
        job = json.loads(body)["id"]
        self.assertNotEqual(job, json.loads(self.submit({"prompt": "again", "models": ["x"]})[2])["id"])

        steps = [self.poll(job) for _ in range(4)]
        self.assertEqual([(s["done"], s["processing"], s["queue_position"]) for s in steps],
                         [(False, 0, 2), (False, 0, 1), (False, 3, 0), (True, 0, 0)])
        self.assertGreater(steps[0]["wait_time"], steps[1]["wait_time"])
        generations = steps[-1]["generations"]
        self.assertEqual(len(generations), 3)
        link = next(g for g in generations if g.get("img_url"))
        status, ctype, png = call(link["img_url"])
        self.assertEqual((status, ctype, png[:8]), (200, "image/png", b"\x89PNG\r\n\x1a\n"))
        raw = next(g for g in generations if g.get("image"))
        self.assertEqual(base64.b64decode(raw["image"])[:8], b"\x89PNG\r\n\x1a\n")
        self.assertTrue(any(g.get("img", "").startswith("data:image/png;base64,iVBORw0KGgo") for g in generations))
        self.assertEqual(self.poll(job)["done"], True)  # stays done

    def test_video_job_walk_and_refusals(self):
        status, _, body = self.submit({"prompt": "waves", "models": ["ltxv"], "source_processing": "txt2video"})
        self.assertEqual(status, 202, body)
        job = json.loads(body)["id"]
        for _ in range(4):
            last = self.poll(job)
        self.assertTrue(last["done"])
        video = last["generations"][0]["video"]
        status, ctype, gif = call(video)
        self.assertEqual((status, ctype, gif[:6]), (200, "image/gif", b"GIF89a"))

        self.assertEqual(self.submit({"prompt": "x", "models": ["ltxv"]}, key="")[0], 401)
        self.assertEqual(self.submit({"prompt": " ", "models": ["ltxv"]})[0], 400)
        self.assertEqual(call(self.sim.url + "/generate/status/no-such-job")[0], 404)
        self.assertEqual(call(self.sim.root + "/media/" + job + "/7.png")[0], 404)


if __name__ == "__main__":
    main()
