"""Job endpoints: POST /api/jobs and GET /api/jobs/{id} against a fake Kelvo API on loopback."""
import json
import os
import select
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from support import DEAD_URL, FakeUpstream, Service, main  # noqa: E402

PRESETS = [
    {"id": "FLUX.1-dev", "displayName": "Flux", "type": "image",
     "defaults": {"width": 1024, "height": 1024, "steps": 20, "cfgScale": 3.5, "sampler": "euler",
                  "scheduler": "simple", "denoise": 1},
     "limits": {"width": {"min": 256, "max": 2048, "step": 64}, "height": {"min": 256, "max": 2048, "step": 64},
                "steps": {"min": 1, "max": 50, "step": 1}, "cfgScale": {"min": 1, "max": 10, "step": 0.5}}},
    {"id": "wan2.2-t2v-a14b", "displayName": "WAN", "type": "video",
     "defaults": {"width": 832, "height": 480, "steps": 30, "cfgScale": 5, "sampler": "uni_pc",
                  "scheduler": "simple", "length": 81, "fps": 16},
     "limits": {"steps": {"min": 10, "max": 50, "step": 1}, "cfgScale": {"min": 1, "max": 10, "step": 0.5},
                "length": {"min": 17, "max": 121, "step": 4}, "fps": {"min": 8, "max": 30, "step": 1}}},
]

AGENT = "GalleryTest:v9"
USER_KEY = "user-key-5f2c9e"          # sent in request bodies
CONFIGURED_KEY = "configured-key-81ab"  # KELVO_API_KEY of the services that have one
JSON = {"Content-Type": "application/json"}

IMAGE_REQUEST = {"modelId": "FLUX.1-dev", "prompt": "  a red fox <at> dawn & dusk  ", "apiKey": USER_KEY,
                 "walletAddress": "0xAbC", "public": True,
                 "params": {"width": 4096, "denoise": 0.75, "seed": "42", "tiling": True}}
IMAGE_PARAMS = (b'{"cfg_scale":3.5,"denoising_strength":0.75,"height":1024,"hires_fix":false,"karras":false,'
                b'"sampler_name":"k_euler","scheduler":"simple","seed":"42","steps":20,"tiling":true,"width":2048}')
IMAGE_PAYLOAD = (b'{"prompt":"a red fox \\u003cat\\u003e dawn \\u0026 dusk, high quality, detailed, sharp focus",'
                 b'"negative_prompt":"blurry, low quality, distorted, deformed, ugly, bad anatomy, watermark, '
                 b'signature, text","models":["FLUX.1-dev"],"nsfw":false,"censor_nsfw":true,"trusted_workers":true,'
                 b'"r2":true,"shared":true,"params":' + IMAGE_PARAMS +
                 b',"source_processing":"txt2img","wallet_id":"0xAbC","media_type":"image"}')

VIDEO_REQUEST = {"modelId": "wan2.2-t2v-a14b", "prompt": "a wave breaking on rocks",
                 "negativePrompt": "  text, blur  ", "nsfw": True, "sourceImage": "data:image/png;base64,AAAA",
                 "params": {"length": 200, "cfgScale": 7.25, "sampler": "UniPC", "scheduler": "KARRAS",
                            "hiresFix": True}}
VIDEO_PARAMS = (b'{"cfg_scale":7.25,"denoising_strength":0,"fps":16,"height":480,"hires_fix":true,"karras":true,'
                b'"length":121,"sampler_name":"dpmsolver","scheduler":"KARRAS","steps":30,"tiling":false,'
                b'"video_length":121,"width":832}')
VIDEO_PAYLOAD = (b'{"prompt":"a wave breaking on rocks, smooth motion, cinematic, high quality video",'
                 b'"negative_prompt":"text, blur","models":["wan2_2_t2v_14b"],"nsfw":true,"censor_nsfw":false,'
                 b'"trusted_workers":true,"r2":true,"shared":false,"params":' + VIDEO_PARAMS +
                 b',"source_image":"data:image/png;base64,AAAA","source_processing":"img2video",'
                 b'"media_type":"video"}')


class Kelvo:
    """Routes of the fake Kelvo API; tests change `create` and `status` to shape the answers."""

    def __init__(self):
        self.create = (202, {"Content-Type": "application/json"}, '{"id":"job-abc","message":"ok","kudos":12.5}')
        self.status = {}

    def route(self, method, path, headers, body):
        if method == "POST" and path == "/api/v2/generate/async":
            return self.create
        prefix = "/api/v2/generate/status/"
        if method == "GET" and path.startswith(prefix):
            return self.status.get(path[len(prefix):], (404, {}, '{"message":"not found"}'))
        return (404, {}, "no route")


class JobsTestCase(unittest.TestCase):
    """One service with a configured key and one without, both on the same fake."""

    @classmethod
    def setUpClass(cls):
        cls.kelvo = Kelvo()
        cls.fake = FakeUpstream(cls.kelvo.route).__enter__()
        url = cls.fake.url + "/api/v2"
        cls.s = Service(presets=PRESETS, kelvo_url=url, env={"KELVO_CLIENT_AGENT": AGENT}).start()
        cls.keyed = Service(presets=PRESETS, kelvo_url=url,
                            env={"KELVO_CLIENT_AGENT": AGENT, "KELVO_API_KEY": CONFIGURED_KEY}).start()

    @classmethod
    def tearDownClass(cls):
        cls.s.stop()
        cls.keyed.stop()
        cls.fake.__exit__()

    def setUp(self):
        self.fake.requests.clear()
        self.kelvo.__init__()

    def tearDown(self):
        # No key ever reaches the log.
        for svc in (self.s, self.keyed):
            log = svc.log()
            self.assertNotIn(USER_KEY, log)
            self.assertNotIn(CONFIGURED_KEY, log)

    def post(self, body, svc=None, headers=JSON):
        r = (svc or self.s).req("POST", "/api/jobs", headers=headers, body=body)
        self.assertNotIn(USER_KEY.encode(), r.body)
        self.assertNotIn(CONFIGURED_KEY.encode(), r.body)
        for _, v in r.headers:
            self.assertNotIn(USER_KEY, v)
        return r

    def wait_lines(self, svc, since, count):
        """The lines logged after the first `since`, once there are `count` of them (or 5 s)."""
        deadline = time.time() + 5
        while len(svc.raw_log()) - since < count and time.time() < deadline:
            time.sleep(0.01)
        return svc.log_lines()[since:]


class CreateJob(JobsTestCase):
    def test_image_job_bytes_headers_and_lines(self):
        since = len(self.s.raw_log())
        r = self.post(IMAGE_REQUEST)
        self.assertEqual(r.status, 202, r)
        self.assertEqual(r.header("Content-Type"), "application/json")
        self.assertEqual(r.body, b'{"jobId":"job-abc","status":"queued"}\n')

        self.assertEqual(len(self.fake.requests), 1)
        got = self.fake.requests[0]
        self.assertEqual((got["method"], got["path"]), ("POST", "/api/v2/generate/async"))
        self.assertEqual(got["body"], IMAGE_PAYLOAD)
        h = {k.lower(): v for k, v in got["header_list"]}
        self.assertEqual(h["content-type"], "application/json")
        self.assertEqual(h["client-agent"], AGENT)
        self.assertEqual(h["apikey"], USER_KEY)

        lines = self.wait_lines(self.s, since, 6)
        payload = IMAGE_PAYLOAD.decode()
        self.assertEqual(lines, [
            "Prompt processing: original=30 chars, enhanced=63 chars, negative=87 chars",
            "📤 Creating job: modelId=FLUX.1-dev, preset.ID=FLUX.1-dev, preset.Type=image, kelvoName=FLUX.1-dev, "
            "payload.Models=[FLUX.1-dev], mediaType=image",
            "📤 Job params: " + IMAGE_PARAMS.decode(),
            f"🌐 Kelvo API request: models=[FLUX.1-dev], media_type=image, prompt_len=63",
            "🌐 Kelvo API full payload: " + payload,
            '🌐 Kelvo API response: status=202, body={"id":"job-abc","message":"ok","kudos":12.5}',
        ])

    def test_video_job_bytes_and_lines(self):
        since = len(self.keyed.raw_log())
        r = self.post(VIDEO_REQUEST, svc=self.keyed)  # no key in the request: the configured one
        self.assertEqual((r.status, r.body), (202, b'{"jobId":"job-abc","status":"queued"}\n'))
        got = self.fake.requests[0]
        self.assertEqual(got["body"], VIDEO_PAYLOAD)
        h = {k.lower(): v for k, v in got["header_list"]}
        self.assertEqual(h["apikey"], CONFIGURED_KEY)
        self.assertEqual(h["client-agent"], AGENT)

        lines = self.wait_lines(self.keyed, since, 8)
        self.assertEqual(lines[:5], [
            "Prompt processing: original=24 chars, enhanced=70 chars, negative=10 chars",
            "🎬 Video params: preset=wan2.2-t2v-a14b, userLen=200→121, userFPS=0→16, userSteps=0→30, "
            "userCfg=7.25→7.25",
            "🎬 Video job payload: model=wan2_2_t2v_14b, mediaType=video, sourceProc=img2video, params="
            + VIDEO_PARAMS.decode(),
            "📤 Creating job: modelId=wan2.2-t2v-a14b, preset.ID=wan2.2-t2v-a14b, preset.Type=video, "
            "kelvoName=wan2_2_t2v_14b, payload.Models=[wan2_2_t2v_14b], mediaType=video",
            "📤 Job params: " + VIDEO_PARAMS.decode(),
        ])

    def test_invalid_utf8(self):
        # Bad bytes inside a string are read as U+FFFD and sent as that character.
        body = b'{"modelId":"FLUX.1-dev","prompt":"caf\xe9 \xff","apiKey":"' + USER_KEY.encode() + b'"}'
        r = self.post(body)
        self.assertEqual(r.status, 202, r)
        self.assertTrue(self.fake.requests[0]["body"].startswith(
            '{"prompt":"caf\ufffd \ufffd, high quality, detailed, sharp focus",'.encode()),
            self.fake.requests[0]["body"])
        # A prompt cut at 512 bytes inside a character: the broken byte goes out as \ufffd.
        prompt = "a" + "\u00e9" * 300
        r = self.post({"modelId": "FLUX.1-dev", "prompt": prompt, "apiKey": USER_KEY})
        self.assertEqual(r.status, 202, r)
        self.assertTrue(self.fake.requests[1]["body"].startswith(
            ('{"prompt":"a' + "\u00e9" * 255).encode() + b'\\ufffd","negative_prompt":'),
            self.fake.requests[1]["body"][:600])

    def test_request_failures(self):
        ok = {"modelId": "FLUX.1-dev", "prompt": "p", "apiKey": USER_KEY}
        cases = [
            (b"not json", "invalid payload: invalid character 'o' in literal null (expecting 'u')"),
            (b"", "invalid payload: EOF"),
            (b"   ", "invalid payload: EOF"),
            (b'{"prompt":"p"', "invalid payload: unexpected EOF"),
            (b"\xff{}", "invalid payload: invalid character '\u00ff' looking for beginning of value"),
            (b"[]", "invalid payload: json: cannot unmarshal array into value of type CreateJobRequest"),
            (json.dumps({**ok, "params": {"seed": 42}}),
             "invalid payload: json: cannot unmarshal number into field GenerationParams.seed of type string"),
            (json.dumps({**ok, "params": {"steps": 20.5}}),
             "invalid payload: json: cannot unmarshal number 20.5 into field GenerationParams.steps of type int64"),
            (json.dumps({**ok, "params": "x"}),
             "invalid payload: json: cannot unmarshal string into field CreateJobRequest.params of type "
             "GenerationParams"),
            (json.dumps({**ok, "public": "yes"}),
             "invalid payload: json: cannot unmarshal string into field CreateJobRequest.public of type bool"),
            (json.dumps({"modelId": " ", "prompt": " \n"}), "prompt is required"),
            (json.dumps({"modelId": " ", "prompt": "p"}), "modelId is required"),
            (json.dumps({**ok, "modelId": " FLUX.1-dev"}), "unknown model:  FLUX.1-dev"),
            (json.dumps({**ok, "modelId": "flux.1-dev"}), "unknown model: flux.1-dev"),
        ]
        for body, message in cases:
            r = self.post(body)
            self.assertEqual(r.status, 400, (body, r))
            self.assertEqual(r.json(), {"error": message, "status": 400}, body)
        self.assertEqual(self.fake.requests, [])
        # Anything after the first JSON value is not read.
        r = self.post(json.dumps(ok).encode() + b" }garbage")
        self.assertEqual(r.status, 202, r)

    def test_missing_key_is_rejected_after_the_two_lines(self):
        since = len(self.s.raw_log())
        r = self.post({"modelId": "FLUX.1-dev", "prompt": "p"})
        self.assertEqual((r.status, r.body), (400, b'{"error":"apiKey is required","status":400}\n'))
        lines = self.wait_lines(self.s, since, 3)
        self.assertTrue(lines[1].startswith("📤 Creating job: modelId=FLUX.1-dev,"), lines)
        self.assertTrue(lines[2].startswith("📤 Job params: {"), lines)
        self.assertEqual(self.fake.requests, [])

    def test_blank_request_key_is_used_not_the_configured_one(self):
        r = self.post({"modelId": "FLUX.1-dev", "prompt": "p", "apiKey": "   "}, svc=self.keyed)
        self.assertEqual(r.status, 202, r)
        h = {k.lower(): v for k, v in self.fake.requests[0]["header_list"]}
        # The key goes out; HTTP drops the blanks around a header value, so it may arrive empty.
        self.assertIn("apikey", h)
        self.assertEqual(h["apikey"].strip(" \t"), "")

    def test_blank_configured_key_is_sent(self):
        with Service(presets=PRESETS, kelvo_url=self.fake.url + "/api/v2", env={"KELVO_API_KEY": " \t "}) as svc:
            r = self.post({"modelId": "FLUX.1-dev", "prompt": "p"}, svc=svc)
            self.assertEqual(r.status, 202, r)
        h = {k.lower(): v for k, v in self.fake.requests[0]["header_list"]}
        self.assertIn("apikey", h)
        self.assertEqual(h["apikey"].strip(" \t"), "")

    def test_kelvo_failures_are_502(self):
        self.kelvo.create = (200, {}, '{"id":"job-abc"}')
        r = self.post({"modelId": "FLUX.1-dev", "prompt": "p", "apiKey": USER_KEY})
        self.assertEqual(r.status, 502)
        self.assertEqual(r.json(), {"error": 'create job failed (200): {"id":"job-abc"}', "status": 502})

        self.kelvo.create = (202, {}, "not json")
        r = self.post({"modelId": "FLUX.1-dev", "prompt": "p", "apiKey": USER_KEY})
        self.assertEqual(r.status, 502)
        self.assertTrue(r.json()["error"].startswith("invalid character"), r)

        # A key that would add header lines is refused by the HTTP client; nothing is sent and
        # the error does not show the key.
        self.fake.requests.clear()
        r = self.post({"modelId": "FLUX.1-dev", "prompt": "p", "apiKey": USER_KEY + "\r\nX-Injected: 1"})
        self.assertEqual(r.status, 502)
        self.assertEqual(r.json()["error"], 'Post "%s/api/v2/generate/async": net/http: invalid header field '
                                            'value for "Apikey"' % self.fake.url)
        self.assertEqual(self.fake.requests, [])

        # An id-less 202 is still accepted, with an empty job id.
        self.kelvo.create = (202, {}, "{}")
        r = self.post({"modelId": "FLUX.1-dev", "prompt": "p", "apiKey": USER_KEY})
        self.assertEqual((r.status, r.body), (202, b'{"jobId":"","status":"queued"}\n'))

    def test_unreachable_kelvo_is_502(self):
        with Service(presets=PRESETS, kelvo_url=DEAD_URL + "/api/v2") as svc:
            r = svc.req("POST", "/api/jobs", headers=JSON,
                        body={"modelId": "FLUX.1-dev", "prompt": "p", "apiKey": USER_KEY})
            self.assertEqual(r.status, 502)
            self.assertEqual(r.json()["error"], 'Post "http://127.0.0.1:9/api/v2/generate/async": '
                                                "dial tcp 127.0.0.1:9: connect: connection refused")
            self.assertNotIn(USER_KEY, svc.log())


class JobStatus(JobsTestCase):
    def test_view_bytes(self):
        gens = [
            {"id": "g1", "img": "https://cdn/a.webp?a=1&b=2", "mime": "image/webp", "seed": "12345", "worker_id": "w"},
            {"id": "g2", "video": "https://cdn/b.mp4", "mime": "image/png", "seed": 1234567},
            {"id": "g3", "image": "B" * 51, "seed": 0.00001},
            {"id": "g4", "img": "data:image/png;base64,QQ", "mime": ""},
        ]
        self.kelvo.status["job-1"] = (200, {}, json.dumps({
            "id": "job-1", "done": True, "faulted": False, "processing": 0, "finished": 4, "waiting": 0,
            "queue_position": 0, "wait_time": 0.5, "message": "m", "generations": gens}))
        r = self.s.req("GET", "/api/jobs/job-1")
        self.assertEqual(r.status, 200, r)
        self.assertEqual(r.header("Content-Type"), "application/json")
        self.assertEqual(r.body, (
            b'{"jobId":"job-1","status":"completed","faulted":false,"waitTime":0.5,"queuePosition":0,'
            b'"processing":0,"finished":4,"waiting":0,"generations":['
            b'{"id":"g1","seed":"12345","kind":"image","mimeType":"image/webp","url":"https://cdn/a.webp?a=1\\u0026b=2"},'
            b'{"id":"g2","seed":"1.234567e+06","kind":"video","mimeType":"image/png","url":"https://cdn/b.mp4"},'
            b'{"id":"g3","seed":"1e-05","kind":"image","mimeType":"","base64":"data:image/webp;base64,' + b"B" * 51 +
            b'"},{"id":"g4","seed":"\\u003cnil\\u003e","kind":"image","mimeType":"","base64":"data:image/png;base64,QQ"}]}\n'))
        got = self.fake.requests[0]
        self.assertEqual((got["method"], got["path"]), ("GET", "/api/v2/generate/status/job-1"))
        h = {k.lower(): v for k, v in got["header_list"]}
        self.assertEqual(h["client-agent"], AGENT)
        self.assertNotIn("apikey", h)

    def test_empty_generations_and_escaped_id(self):
        self.kelvo.status["job%20x"] = (200, {}, '{"id":"job x","processing":2,"waiting":1}')
        r = self.s.req("GET", "/api/jobs/job%20x")
        self.assertEqual(r.status, 200, r)
        self.assertEqual(r.json(), {"jobId": "job x", "status": "processing", "faulted": False, "waitTime": 0,
                                    "queuePosition": 0, "processing": 2, "finished": 0, "waiting": 1,
                                    "generations": []})
        self.assertEqual(self.fake.requests[0]["path"], "/api/v2/generate/status/job%20x")

    def test_escaped_slash_stays_in_the_id(self):
        # "a%2Fb" is the one id "a/b", which goes on as one escaped path segment.
        self.kelvo.status["a%2Fb"] = (200, {}, '{"id":"a/b","done":true}')
        r = self.s.req("GET", "/api/jobs/a%2Fb")
        self.assertEqual(r.status, 200, r)
        self.assertEqual((r.json()["jobId"], r.json()["status"]), ("a/b", "completed"))
        self.assertEqual(self.fake.requests[0]["path"], "/api/v2/generate/status/a%2Fb")
        # Slashes of the path itself still separate segments.
        self.assertEqual(self.s.req("GET", "/api/jobs/a/b").status, 404)

    def test_failures_are_502(self):
        r = self.s.req("GET", "/api/jobs/missing")
        self.assertEqual(r.status, 502)
        self.assertEqual(r.json(), {"error": 'job status failed (404): {"message":"not found"}', "status": 502})
        self.kelvo.status["j"] = (202, {}, "{}")
        r = self.s.req("GET", "/api/jobs/j")
        self.assertEqual(r.json(), {"error": "job status failed (202): {}", "status": 502})
        self.kelvo.status["j"] = (200, {}, '{"generations":{}}')
        r = self.s.req("GET", "/api/jobs/j")
        self.assertEqual(r.status, 502)
        self.assertIn("cannot unmarshal object", r.json()["error"])
        # The router hands no empty id to the handler: a bare /api/jobs/ matches no route.
        self.assertEqual(self.s.req("GET", "/api/jobs/").status, 404)

    @unittest.skipUnless(os.environ.get("GALLERY_SLOW_TESTS"), "slow: waits for the 20 s status deadline")
    def test_status_deadline(self):
        release = threading.Event()

        def slow(method, path, headers, body):
            if path.endswith("/slow"):
                release.wait(30)
                return (200, {}, "{}")
            return Kelvo.route(self.kelvo, method, path, headers, body)
        self.fake.route = slow
        try:
            start = time.time()
            r = self.s.req("GET", "/api/jobs/slow", timeout=40)
            elapsed = time.time() - start
        finally:
            release.set()
            self.fake.route = self.kelvo.route
        self.assertEqual(r.status, 502)
        self.assertTrue(r.json()["error"].endswith(": context deadline exceeded"), r)
        self.assertGreater(elapsed, 19)
        self.assertLess(elapsed, 25)


class LargeBody(unittest.TestCase):
    def test_source_image_of_tens_of_mib(self):
        # Own service and fake, so the huge log lines stay out of the shared ones.
        kelvo = Kelvo()
        with FakeUpstream(kelvo.route) as fake, \
                Service(presets=PRESETS, kelvo_url=fake.url + "/api/v2") as svc:
            image = b"data:image/png;base64," + b"QUJD" * (6 << 20)  # 24 MiB
            body = (b'{"modelId":"wan2.2-t2v-a14b","prompt":"p","apiKey":"' + USER_KEY.encode() +
                    b'","sourceImage":"' + image + b'"}')
            r = svc.req("POST", "/api/jobs", headers=JSON, body=body)
            self.assertEqual((r.status, r.body), (202, b'{"jobId":"job-abc","status":"queued"}\n'))
            sent = fake.requests[0]["body"]
            self.assertIn(b'"source_image":"' + image + b'","source_processing":"img2video"', sent)
            self.assertNotIn(USER_KEY.encode(), sent)
            self.assertNotIn(USER_KEY, svc.log())


class SilentKelvo:
    """Takes one request, then holds its answer back for `hold` seconds while watching whether
    the service closes the connection."""

    def __init__(self, hold=10):
        self.hold = hold
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen()
        self.url = f"http://127.0.0.1:{self.sock.getsockname()[1]}"
        self.received = threading.Event()
        self.closed_at = None
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        conn, _ = self.sock.accept()
        with conn:
            data = b""
            while b"\r\n\r\n" not in data:
                data += conn.recv(65536)
            head, _, body = data.partition(b"\r\n\r\n")
            length = int([l.split(b":")[1] for l in head.split(b"\r\n") if l.lower().startswith(b"content-length")][0])
            while len(body) < length:
                body += conn.recv(65536)
            self.received.set()
            deadline = time.time() + self.hold
            while time.time() < deadline:
                ready, _, _ = select.select([conn], [], [], deadline - time.time())
                if ready and not conn.recv(1, socket.MSG_PEEK):
                    self.closed_at = time.time()
                    return
            conn.sendall(b"HTTP/1.1 202 Accepted\r\nContent-Length: 12\r\n\r\n{\"id\":\"late\"}")

    def close(self):
        self.sock.close()


class Disconnect(unittest.TestCase):
    def test_client_going_away_ends_the_submission(self):
        fake = SilentKelvo(hold=10)
        try:
            with Service(presets=PRESETS, kelvo_url=fake.url + "/api/v2") as svc:
                body = json.dumps({"modelId": "FLUX.1-dev", "prompt": "p", "apiKey": USER_KEY}).encode()
                client = socket.create_connection(("127.0.0.1", svc.port))
                client.sendall(b"POST /api/jobs HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                               b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
                self.assertTrue(fake.received.wait(5), svc.log())
                left_at = time.time()
                client.close()
                for _ in range(200):
                    if fake.closed_at:
                        break
                    time.sleep(0.01)
                self.assertIsNotNone(fake.closed_at, "the outbound call outlived its client")
                self.assertLess(fake.closed_at - left_at, 2)
                self.assertNotIn(USER_KEY, svc.log())
        finally:
            fake.close()


if __name__ == "__main__":
    main()
