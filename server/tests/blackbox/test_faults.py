"""Faults around the real binary: upstreams that misbehave below HTTP, a gallery disk that fills
up, turns read-only or caps the file size, a kill in the middle of a burst of publishes, secrets
across every route, and malformed client traffic. Everything stays on loopback."""
import errno
import json
import os
import resource
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from urllib.parse import quote

sys.path.insert(0, os.path.dirname(__file__))
from support import (  # noqa: E402
    BINARY, DEAD_URL, FakeUpstream, RawUpstream, Service, main, publish_burst_then_kill, raw_exchange)

PRESETS = [{"id": "FLUX.1-dev", "displayName": "Flux", "type": "image", "description": "from the presets"}]
JOB_REQUEST = {"modelId": "FLUX.1-dev", "prompt": "a fox", "apiKey": "user-key-for-faults"}


def item(job_id, wallet="", public=True, **extra):
    it = {"jobId": job_id, "modelId": "FLUX.1-dev", "modelName": "Flux", "prompt": "p " + job_id, "type": "image",
          "isNsfw": False, "isPublic": public}
    if wallet:
        it["walletAddress"] = wallet
    it["createdAt"] = 1741356309000
    it.update(extra)
    return it


def http_answer(status, body, reason="OK"):
    body = body.encode() if isinstance(body, str) else body
    return b"HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s" % (
        status, reason.encode(), len(body), body)


# Proper answers of the Kelvo API, which the misbehaving peer cuts, drips or replaces.
STATS = http_answer(200, '[{"name":"FLUX.1-dev","count":2,"queued":1,"eta":3},{"name":"other","count":0}]')
CREATED = http_answer(202, '{"id":"job-created","message":"queued","kudos":10}', "Accepted")
STATUS = http_answer(200, '{"id":"j1","done":true,"finished":1,"generations":'
                          '[{"id":"g1","img":"https://cdn.example/g1.webp","seed":"7"}]}')


def kelvo_answer(request):
    """The proper answer to a request of the service, chosen by its path."""
    line = request.split(b"\r\n", 1)[0]
    if b"/status/models" in line:
        return STATS
    if b"/generate/async" in line:
        return CREATED
    return STATUS


def request_path(request):
    return request.split(b" ", 2)[1].decode() if request.count(b" ") >= 2 else ""


def elapsed(fn):
    start = time.monotonic()
    result = fn()
    return result, time.monotonic() - start


# ---------------------------------------------------------------------------------------------
# Upstreams that misbehave at the TCP level

class KelvoBelowHTTP(unittest.TestCase):
    """Each misbehaviour against every route that calls the Kelvo API: the model endpoints, job
    creation and job status answer 502 with an error text, the media route answers 200 from
    the stored links; nothing waits for a deadline, and the service goes on answering."""

    @classmethod
    def setUpClass(cls):
        cls.peer = RawUpstream("answer", answer=kelvo_answer, huge_bytes=8 << 20).__enter__()
        cls.s = Service(presets=PRESETS, kelvo_url=cls.peer.url + "/api/v2",
                        gallery=[item("j1", mediaUrls=["https://cdn.example/stored.webp"])]).start()

    @classmethod
    def tearDownClass(cls):
        cls.s.stop()
        cls.peer.__exit__(None, None, None)

    def routes(self):
        url = self.peer.url + "/api/v2"
        return [  # method, path, body, the transport error's prefix
            ("GET", "/api/models", None, f'Get "{url}/status/models": '),
            ("GET", "/api/models/FLUX.1-dev", None, f'Get "{url}/status/models": '),
            ("POST", "/api/jobs", JOB_REQUEST, f'Post "{url}/generate/async": '),
            ("GET", "/api/jobs/j1", None, f'Get "{url}/generate/status/j1": '),
        ]

    def test_the_peer_answers_properly_when_it_behaves(self):
        self.peer.behaviour = "answer"
        self.assertEqual(self.s.req("GET", "/api/models").json()["models"][0]["onlineWorkers"], 2)
        self.assertEqual(self.s.req("POST", "/api/jobs", body=JOB_REQUEST).status, 202)
        self.assertEqual(self.s.req("GET", "/api/jobs/j1").json()["status"], "completed")
        r = self.s.req("GET", "/api/gallery/j1/media")
        self.assertEqual((r.json()["source"], r.json()["mediaUrls"]), ("kelvo-api", ["https://cdn.example/g1.webp"]))

    def test_misbehaviours(self):
        decode_cut = {"/api/models": "unexpected EOF", "/api/models/FLUX.1-dev": "unexpected EOF",
                      "/api/jobs": "unexpected end of JSON input", "/api/jobs/j1": "unexpected end of JSON input"}
        not_json = "invalid character 'z' looking for beginning of value"
        # behaviour, then the error: the cause after the transport error's prefix when no whole
        # head arrived, else per route the decoder's or the client's own text.
        cases = [
            ("close", "EOF"),
            ("half", "unexpected EOF"),
            ("reset-head", "Recv failure: Connection reset by peer"),
            ("garbage", "Received HTTP/0.9 when not allowed"),
            ("reset-body", decode_cut),
            # Job creation quotes the whole 200 answer it refused (8 MiB here).
            ("huge", dict(decode_cut, **{"/api/jobs": "create job failed (200): " + '[{"name":"' +
                                                      "x" * ((8 << 20) - 10)})),
            # An endless body is cut at the client's 64 MiB limit. Job creation would quote all of
            # it in its error and its log line, so it is left out.
            ("endless", {"/api/models": not_json, "/api/models/FLUX.1-dev": not_json, "/api/jobs/j1": not_json}),
        ]
        for behaviour, want in cases:
            with self.subTest(behaviour=behaviour):
                self.use(behaviour)
                for method, path, body, prefix in self.routes():
                    expected = prefix + want if isinstance(want, str) else want.get(path)
                    if expected is None:
                        continue
                    r, took = elapsed(lambda: self.s.req(method, path, body=body, timeout=30))
                    self.assertEqual(r.status, 502, (path, r))
                    message = r.json()["error"]
                    self.assertTrue(message == expected, (path, message[:200]))
                    self.assertLess(took, 8, path)  # none of this waits for a deadline
                self.check_media_falls_back(behaviour)
                self.assertEqual(self.s.req("GET", "/health", timeout=2).status, 200)

    def use(self, behaviour):
        self.peer.reset_at = None
        if behaviour == "reset-head":
            self.peer.behaviour, self.peer.reset_at = "reset", 20
        elif behaviour == "reset-body":
            self.peer.behaviour, self.peer.reset_at = "reset", -10
        else:
            self.peer.behaviour = behaviour

    def check_media_falls_back(self, behaviour):
        since = len(self.s.log_lines())
        r, took = elapsed(lambda: self.s.req("GET", "/api/gallery/j1/media", timeout=30))
        self.assertEqual(r.status, 200)
        self.assertEqual(r.body, b'{"error":"Job may have expired from Kelvo API","jobId":"j1",'
                                 b'"mediaUrls":["https://cdn.example/stored.webp"],"source":"cache","type":"image"}\n')
        self.assertLess(took, 8)
        warned = lambda: any(l.startswith("Warning: failed to fetch job status for j1: ")  # noqa: E731
                             for l in self.s.log_lines()[since:])
        deadline = time.monotonic() + 2
        while not warned() and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertTrue(warned(), behaviour)

    def test_endless_answers_cost_bounded_memory(self):
        # A head without end is refused once it passes the HTTP client's limit on headers.
        self.peer.behaviour = "endless-head"
        url = self.peer.url + "/api/v2/generate/status/j1"
        r, took = elapsed(lambda: self.s.req("GET", "/api/jobs/j1", timeout=30))
        self.assertEqual(r.status, 502)
        self.assertTrue(r.json()["error"].startswith(f'Get "{url}": Too large response headers: '), r)
        self.assertLess(took, 8)

        # A body without end is cut at the 64 MiB limit, long before the 20 s deadline of job
        # status, and its connection dropped.
        self.peer.behaviour = "endless"
        before = len(self.peer.connections)
        r, took = elapsed(lambda: self.s.req("GET", "/api/jobs/j1", timeout=30))
        self.assertEqual(r.status, 502)
        self.assertLess(took, 10)
        conn = self.peer.connections[before]
        self.assertIsNotNone(conn["closed_by_peer"])
        self.assertLess(conn["sent"], 96 << 20)
        with open(f"/proc/{self.s.pid()}/status") as f:
            peak = [int(l.split()[1]) for l in f if l.startswith("VmHWM:")][0] << 10
        self.assertLess(peak, 512 << 20)


class RegistryBelowHTTP(unittest.TestCase):
    """The registry node misbehaving: the model list and the single model still answer 200,
    only without registry records, and the list logs why."""

    def test_misbehaviours(self):
        def stats(method, path, headers, body):
            return 200, {"Content-Type": "application/json"}, '[{"name":"FLUX.1-dev","count":1}]'

        rpc = http_answer(200, '{"jsonrpc":"2.0","id":1,"result":"0x' + "0" * 63 + '1"}')
        with RawUpstream("close", answer=rpc, huge_bytes=8 << 20) as node, FakeUpstream(stats) as kelvo, \
                Service(presets=PRESETS, kelvo_url=kelvo.url, arkive_url=node.url) as s:
            for behaviour, cause in (
                    ("close", f'getModelCount call failed: Post "{node.url}": EOF'),
                    ("half", f'getModelCount call failed: Post "{node.url}": unexpected EOF'),
                    ("garbage", f'getModelCount call failed: Post "{node.url}": Received HTTP/0.9 when not allowed'),
                    ("reset", f'getModelCount call failed: Post "{node.url}": Recv failure: Connection reset by peer'),
                    ("huge", "getModelCount call failed: invalid JSON-RPC response: unexpected EOF"),
                    ("endless", "getModelCount call failed: invalid JSON-RPC response: "
                                "invalid character 'z' looking for beginning of value")):
                with self.subTest(behaviour=behaviour):
                    node.behaviour = behaviour
                    node.reset_at = 20
                    since = len(s.log_lines())
                    r, took = elapsed(lambda: s.req("GET", "/api/models", timeout=30))
                    self.assertEqual(r.status, 200)
                    self.assertLess(took, 8)
                    body = r.json()
                    self.assertTrue(body["chainSource"])
                    self.assertEqual([(m["onChain"], m["description"], m["onlineWorkers"]) for m in body["models"]],
                                     [(False, "from the presets", 1)])
                    self.assertTrue(s.wait_for_log(lambda l: l == "Warning: failed to fetch chain models: " + cause,
                                                   timeout=2), s.log_lines()[since:])
                    r = s.req("GET", "/api/models/FLUX.1-dev", timeout=30)
                    self.assertEqual((r.status, r.json()["onChain"]), (200, False))


class Stalls(unittest.TestCase):
    """Peers that accept and never answer, or drip their answer: each request ends at its
    route's deadline while /health and the gallery answer at once."""

    def test_stalled_and_dripping_peers_end_at_the_deadlines(self):
        def kelvo_behaviour(request):
            path = request_path(request)  # the job id picks the misbehaviour
            if "/generate/status/stall-" in path:
                return "stall"
            if "/generate/status/drip-" in path:
                return "drip"
            if "/generate/status/slow-ok" in path:
                return "drip-fast"
            return "answer"

        jobs = [f"stall-{n}" for n in range(6)] + [f"drip-{n}" for n in range(4)]
        gallery = [item(j) for j in jobs] + [item("slow-ok")]
        with RawUpstream(kelvo_behaviour, answer=kelvo_answer, drip_interval=1.0) as kelvo, \
                RawUpstream("stall") as node, \
                Service(presets=PRESETS, kelvo_url=kelvo.url + "/api/v2", arkive_url=node.url,
                        gallery=gallery) as s:
            results = {}

            def call(key, path, timeout=40):
                r, took = elapsed(lambda: s.req("GET", path, timeout=timeout))
                results[key] = (r, took)

            threads = [threading.Thread(target=call, args=(j, f"/api/gallery/{j}/media")) for j in jobs]
            threads.append(threading.Thread(target=call, args=("models", "/api/models")))
            for t in threads:
                t.start()
            self.assertTrue(kelvo.wait_connections(len(jobs) + 1), "the service did not call the Kelvo API")
            self.assertTrue(node.wait_connections(1), "the service did not call the registry")

            # Eleven requests hang on their peers; everything else answers at once.
            for _ in range(3):
                for path in ("/health", "/api/gallery", "/api/gallery/stall-0"):
                    r, took = elapsed(lambda: s.req("GET", path, timeout=5))
                    self.assertEqual(r.status, 200, path)
                    self.assertLess(took, 0.5, path)
            # A slow answer that completes well inside the deadline is used.
            r = s.req("GET", "/api/gallery/slow-ok/media", timeout=15)
            self.assertEqual(r.json()["source"], "kelvo-api")

            for t in threads:
                t.join(40)
            for j in jobs:
                r, took = results[j]
                self.assertEqual((r.status, r.json()["source"]), (200, "cache"), j)
                self.assertGreater(took, 9.5, j)
                self.assertLess(took, 12, j)
            r, took = results["models"]
            self.assertEqual(r.status, 200)
            self.assertTrue(r.json()["chainSource"])
            self.assertFalse(r.json()["models"][0]["onChain"])
            self.assertGreater(took, 14.5)
            self.assertLess(took, 17)
            self.assertIn("Warning: failed to fetch chain models: getModelCount call failed: "
                          f'Post "{node.url}": context deadline exceeded', s.log_lines())
            self.assertEqual(len([l for l in s.log_lines() if l.startswith("Warning: failed to fetch job status for ")
                                  and l.endswith(": context deadline exceeded")]), len(jobs))
            # Every outbound connection was dropped by the service when its deadline passed.
            time.sleep(0.3)
            held = [c for c in kelvo.connections if kelvo_behaviour(c["request"]) in ("stall", "drip")]
            self.assertEqual(len(held), len(jobs))
            for conn in held + node.connections:
                self.assertIsNotNone(conn["closed_by_peer"], conn["request"][:60])

    def test_client_leaving_ends_the_outbound_call(self):
        with RawUpstream("stall") as kelvo, Service(kelvo_url=kelvo.url, gallery=[item("j")]) as s:
            client = socket.create_connection(("127.0.0.1", s.port))
            client.sendall(b"GET /api/gallery/j/media HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertTrue(kelvo.wait_connections(1))
            left_at = time.monotonic()
            client.close()
            deadline = time.monotonic() + 3
            while kelvo.connections[0]["closed_by_peer"] is None and time.monotonic() < deadline:
                time.sleep(0.01)
            self.assertIsNotNone(kelvo.connections[0]["closed_by_peer"], "the outbound call outlived its client")
            self.assertLess(kelvo.connections[0]["closed_by_peer"] - left_at, 1)
            self.assertEqual(s.req("GET", "/health", timeout=2).status, 200)


# ---------------------------------------------------------------------------------------------
# Disk faults under the gallery file

def read_json(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


NOT_SAVED = (500, {"error": "the gallery could not be saved", "status": 500})


def publish(s, job, prompt="p", want=200, **extra):
    body = {"jobId": job, "prompt": prompt, "isPublic": True, "modelId": "FLUX.1-dev", "modelName": "Flux",
            "type": "image", **extra}
    r = s.req("POST", "/api/gallery", body=body)
    assert r.status == want, r
    if want == 500:
        assert (r.status, r.json()) == NOT_SAVED, r
    return r


def delete(s, job, want=200):
    r = s.req("DELETE", f"/api/gallery/{job}", headers={"X-Wallet-Address": "0xanyone"})
    assert r.status == want, r
    if want == 500:
        assert (r.status, r.json()) == NOT_SAVED, r
    return r


def listed(s):
    """Every item the service holds (all are public here), newest first."""
    return s.req("GET", "/api/gallery?limit=100").json()["items"]


def ids(items):
    return [i["jobId"] for i in items]


def save_warning(path, cause):
    return f"Warning: failed to save gallery file {path}: {cause} (the changes were not kept)"


class FileSizeLimit(unittest.TestCase):
    """A file size limit (ulimit -f) below what the gallery needs: the write fails with EFBIG
    instead of the signal ending the process; the publish is refused and not kept, and the file
    keeps the last state written."""

    def test_oversized_gallery_write_fails_and_recovers(self):
        limit = 48 << 10
        with Service(gallery=[item("seed")]) as s:
            resource.prlimit(s.pid(), resource.RLIMIT_FSIZE, (limit, limit))
            big = "x" * (10 << 10)
            published = []
            for n in range(8):  # eight 10 KiB prompts cannot fit in 48 KiB
                r = s.req("POST", "/api/gallery", body={"jobId": f"big-{n}", "prompt": big, "isPublic": True})
                if r.status != 200:
                    break
                published.append(f"big-{n}")
            else:
                self.fail("every write fitted under the limit")
            refused = f"big-{n}"
            self.assertEqual((r.status, r.json()), NOT_SAVED)
            self.assertIsNone(s.proc.poll(), "the process died of SIGXFSZ")
            self.assertTrue(published)
            # The refused publish is not kept: the service lists what the file holds, whole.
            self.assertEqual(read_json(s.gallery_path), listed(s))
            self.assertEqual(ids(listed(s)), list(reversed(published)) + ["seed"])
            self.assertTrue(s.wait_for_log(lambda l: l == save_warning(
                s.gallery_path, f"write {s.gallery_path}.tmp: file too large")), s.log())
            self.assertFalse(os.path.exists(s.gallery_path + ".tmp"))
            self.assertEqual(s.req("GET", "/health").status, 200)

            # Removing the big items makes room: the refused publish, sent again, fits.
            for job in published:
                delete(s, job)
            publish(s, refused, big)
            self.assertEqual(read_json(s.gallery_path), listed(s))
            self.assertEqual(ids(read_json(s.gallery_path)), [refused, "seed"])


def user_namespaces_usable(tmp):
    """Whether this machine lets us mount a tmpfs in a user and mount namespace of our own."""
    if not all(shutil.which(tool) for tool in ("unshare", "nsenter", "mount")):
        return "unshare, nsenter or mount is not installed"
    probe = subprocess.run(["unshare", "--user", "--map-root-user", "--mount", "mount", "-t", "tmpfs",
                            "-o", "size=64k", "tmpfs", tmp], capture_output=True, text=True, timeout=10)
    if probe.returncode != 0:
        return "cannot mount a tmpfs in an unprivileged user and mount namespace: " + probe.stderr.strip()
    return None


class SmallDiskService(Service):
    """The service inside its own user and mount namespace, with the gallery file on a tiny
    tmpfs that only it sees. The test reaches the file through /proc/<pid>/root and remounts
    the tmpfs with nsenter."""

    def __init__(self, size_kb=256, **kw):
        super().__init__(**kw)
        self.seed = self.gallery_path
        self.disk = os.path.join(self.tmp, "disk")
        os.mkdir(self.disk)
        self.size_kb = size_kb
        self.path = os.path.join(self.disk, "gallery.json")
        self.env["GALLERY_STORE_PATH"] = self.path

    def command(self):
        script = ('mount -t tmpfs -o size="$1"k tmpfs "$2" && { [ ! -e "$3" ] || cp "$3" "$2/gallery.json"; } '
                  '&& shift 3 && exec "$@"')
        return ["unshare", "--user", "--map-root-user", "--mount", "sh", "-c", script, "sh",
                str(self.size_kb), self.disk, self.seed, BINARY]

    def inside(self, path):
        return f"/proc/{self.pid()}/root{path}"

    def remount(self, mode):
        subprocess.run(["nsenter", "-t", str(self.pid()), "-U", "-m", "mount", "-o", "remount," + mode, self.disk],
                       check=True, capture_output=True, timeout=10)


class FullAndReadOnlyDisk(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        probe_dir = tempfile.mkdtemp(prefix="gallery-ns-probe-")
        try:
            cls.unusable = user_namespaces_usable(probe_dir)
        finally:
            os.rmdir(probe_dir)

    def setUp(self):
        if self.unusable:
            self.skipTest(self.unusable)

    def fill(self, s):
        """Fills the tmpfs to the last byte with a file of the test's own."""
        fd = os.open(s.inside(os.path.join(s.disk, "filler")), os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            while True:
                os.write(fd, b"\0" * 4096)
        except OSError as e:
            self.assertEqual(e.errno, errno.ENOSPC)
        finally:
            os.close(fd)

    def test_full_then_read_only_disk(self):
        seed = [item(f"seed-{n}") for n in range(3)]
        with SmallDiskService(gallery=seed) as s:
            inside = s.inside(s.path)
            try:
                self.assertEqual(read_json(inside), seed)
            except PermissionError as e:
                self.skipTest(f"the service's mount namespace cannot be reached through /proc: {e}")
            # Every state the file was written with; a reader watches the file all along and
            # must only ever find one of them, whole.
            written = [ids(seed)]
            seen, stop = [], threading.Event()

            def watch():
                while not stop.is_set():
                    with open(inside, encoding="utf-8") as f:
                        seen.append(ids(json.load(f)))  # a cut file fails to parse here
                    time.sleep(0.001)
            watcher = threading.Thread(target=watch)
            watcher.start()
            try:
                for n in range(5):
                    publish(s, f"before-{n}")
                    written.append(ids(listed(s)))
                self.assertEqual(ids(read_json(inside)), written[-1])

                # A full disk: publishes and deletes answer 500 and change nothing; the file keeps
                # the last state written, the service lists that state, and no temporary file stays.
                self.fill(s)
                for n in range(5):
                    publish(s, f"full-{n}", "y" * 8192, want=500)
                delete(s, "seed-0", want=500)
                self.assertEqual(ids(read_json(inside)), written[-1])
                self.assertEqual(ids(listed(s)), written[-1])
                self.assertFalse(os.path.exists(inside + ".tmp"))
                full = save_warning(s.path, f"write {s.path}.tmp: no space left on device")
                # Each save warns before its change is answered, but the log reaches the harness
                # through a pipe read on another thread: wait for all six to come through.
                self.assertTrue(s.wait_for_log_count(full, 6), s.log())

                # The directory turns read-only under the running service: the same story.
                s.remount("ro")
                publish(s, "ro-1", want=500)
                delete(s, "seed-0", want=500)
                readonly = save_warning(s.path, f"create {s.path}.tmp: read-only file system")
                self.assertTrue(s.wait_for_log_count(readonly, 2), s.log())
                self.assertEqual(ids(read_json(inside)), written[-1])
                self.assertEqual(ids(listed(s)), written[-1])
                self.assertEqual(s.req("GET", "/health").status, 200)

                # Writable and with room again: the refused changes, sent again, go through.
                s.remount("rw")
                os.remove(s.inside(os.path.join(s.disk, "filler")))
                for n in range(5):
                    publish(s, f"after-{n}")
                    written.append(ids(listed(s)))
                publish(s, "ro-1")
                written.append(ids(listed(s)))
                delete(s, "seed-0")
                written.append(ids(listed(s)))
                now = listed(s)
                self.assertEqual(read_json(inside), now)
                self.assertEqual(ids(now), ["ro-1"] + [f"after-{n}" for n in reversed(range(5))] +
                                 [f"before-{n}" for n in reversed(range(5))] + ["seed-1", "seed-2"])
            finally:
                stop.set()
                watcher.join(5)
            self.assertGreater(len(seen), 10)
            self.assertEqual([state for state in seen if state not in written], [])


# ---------------------------------------------------------------------------------------------
# A kill during a burst of publishes, then a restart

class KillAndRestart(unittest.TestCase):
    def test_every_answered_publish_survives_a_kill_and_a_restart(self):
        seed = [item(f"seed-{n}", wallet="0xseed") for n in range(50)]
        s = Service(gallery=seed)

        def body(job, n):
            return {"jobId": job, "prompt": "p", "isPublic": n % 2 == 0, "walletAddress": "0xBurst"}

        try:
            s.start()
            # 50 seeds + 4 x 100 stays below the 500-item cap
            done = publish_burst_then_kill(s, body, per_worker=100, seconds=3)
            self.assertGreaterEqual(len(done), 20)

            on_disk = read_json(s.gallery_path)  # parses
            kept = ids(on_disk)
            self.assertEqual(sorted(set(done) - set(kept)), [])
            self.assertEqual(kept[-50:], ids(seed))
            public = sum(1 for i in on_disk if i["isPublic"])

            since = len(s.log_lines())
            s.start()
            self.assertIn(f"Gallery store initialized with {public} items", s.log_lines()[since:])
            for job in done:
                self.assertEqual(s.req("GET", f"/api/gallery/{job}").status, 200, job)
            mine = s.req("GET", "/api/gallery/wallet/0xburst?limit=1000").json()
            self.assertEqual(mine["count"], len(on_disk) - 50)
            self.assertEqual(s.req("GET", "/api/gallery").json()["total"], public)
            # The restarted service writes on from there.
            publish(s, "after-restart")
            self.assertEqual(ids(read_json(s.gallery_path)), ["after-restart"] + kept)
        finally:
            s.stop()


# ---------------------------------------------------------------------------------------------
# Secrets

KELVO_KEY = "cfgKelvoKey-7Hq2ZpX9"
USER_KEY = "userKelvoKey-Vb83LmQ1"
AWS_ID = "AKIAFAULTSTRANSIENT7"
AWS_SECRET = "awsSecret/Walk+9x8y7zQ"
SHARED_ID = "AKIAFAULTSSHARED555"
SHARED_SECRET = "sharedSecret/Walk+1a2b3c"
SECRETS = [KELVO_KEY, USER_KEY, AWS_SECRET, SHARED_SECRET, AWS_ID]


class EchoingKelvo:
    """A Kelvo API that quotes each request, headers and body, back in its answers."""

    def __init__(self):
        self.create_status = 401

    def __call__(self, method, path, headers, body):
        echo = json.dumps({"message": "you sent", "headers": headers, "body": body.decode("utf-8", "replace")})
        if path.endswith("/generate/async"):
            if self.create_status == 202:
                return 202, {}, json.dumps({"id": "job-1", "message": echo})
            return self.create_status, {"X-Echo-Apikey": headers.get("Apikey", "")}, echo
        return 500, {}, echo


class Secrets(unittest.TestCase):
    ENV = {"KELVO_API_KEY": KELVO_KEY, "AWS_ACCESS_KEY_ID": AWS_ID, "AWS_SECRET_ACCESS_KEY": AWS_SECRET,
           "SHARED_AWS_ACCESS_ID": SHARED_ID, "SHARED_AWS_ACCESS_KEY": SHARED_SECRET,
           "R2_TRANSIENT_ACCOUNT": "http://127.0.0.1:9", "R2_TRANSIENT_BUCKET": "tb", "R2_PERMANENT_BUCKET": "pb"}
    GALLERY = [item("stored", generationIds=["g1", "g2"]), item("fresh", wallet="0xowner")]

    def walk(self, s, kelvo=None):
        """Every route, with failures and refusals; returns the raw answers."""
        origin = {"Origin": "https://front.example"}
        answers = []

        def call(method, path, body=None, headers=None):
            r = s.req(method, path, body=body, headers={**origin, **(headers or {})}, timeout=30)
            answers.append((method, path, r))
            return r

        call("GET", "/health")
        call("OPTIONS", "/api/jobs", headers={"Access-Control-Request-Method": "POST",
                                              "Access-Control-Request-Headers": "content-type, apikey"})
        call("GET", "/api/models")
        call("GET", "/api/models/FLUX.1-dev")
        for body in (JOB_REQUEST | {"apiKey": USER_KEY},
                     {"modelId": "FLUX.1-dev", "prompt": "p"},  # the configured key
                     JOB_REQUEST | {"apiKey": USER_KEY + "\r\nX-Injected: 1"},
                     JOB_REQUEST | {"apiKey": "\r\n" + USER_KEY},
                     JOB_REQUEST | {"apiKey": USER_KEY, "walletAddress": "0xw\r\nX-Injected: 2"},
                     JOB_REQUEST | {"apiKey": [USER_KEY]},
                     JOB_REQUEST | {"apiKey": USER_KEY, "modelId": "nope"},
                     JOB_REQUEST | {"apiKey": USER_KEY, "prompt": " "}):
            call("POST", "/api/jobs", body=body)
        call("POST", "/api/jobs", body=b'{"modelId":"FLUX.1-dev","apiKey":"' + USER_KEY.encode())
        if kelvo is not None:
            kelvo.create_status = 202
            call("POST", "/api/jobs", body=JOB_REQUEST | {"apiKey": USER_KEY})
            call("POST", "/api/jobs", body={"modelId": "FLUX.1-dev", "prompt": "p"})
            kelvo.create_status = 401
        call("GET", "/api/jobs/job-1")
        call("POST", "/api/gallery", body={"jobId": "pub", "prompt": "p", "isPublic": True, "walletAddress": "0xme"})
        call("POST", "/api/gallery", body={"jobId": 5})
        call("GET", "/api/gallery")
        call("GET", "/api/gallery/wallet/0xOWNER")
        call("GET", "/api/gallery/stored")
        call("GET", "/api/gallery/stored/media")
        call("GET", "/api/gallery/fresh/media")
        call("GET", "/api/gallery/missing/media")
        call("DELETE", "/api/gallery/fresh")
        call("DELETE", "/api/gallery/fresh", headers={"X-Wallet-Address": "0xother"})
        call("DELETE", "/api/gallery/fresh", headers={"X-Wallet-Address": "0xOwner"})
        call("GET", "/nowhere")
        call("PATCH", "/api/gallery")
        raw = [raw_exchange(s.port, data) for data in (
            b"GET /health HTTP/1.1\r\nHost: x\r\nApikey: " + USER_KEY.encode() + b"\r\nBad Header\r\n\r\n",
            b"POST /api/jobs HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + USER_KEY.encode())]
        return answers, raw

    def check_no_secrets(self, s, answers, raw):
        for method, path, r in answers:
            whole = repr(r.headers) + r.body.decode("utf-8", "replace")
            for secret in SECRETS:
                for form in (secret, quote(secret, safe="")):
                    self.assertNotIn(form, whole, (method, path, r))
            if path != "/api/gallery/stored/media":
                self.assertNotIn(SHARED_ID, whole, (method, path))
        for data in raw:
            for secret in SECRETS:
                self.assertNotIn(secret.encode(), data)
        log = s.log()
        for secret in SECRETS + [SHARED_ID]:
            for form in (secret, quote(secret, safe="")):
                self.assertNotIn(form, log)

    def test_secrets_never_show_with_an_echoing_kelvo_api(self):
        kelvo = EchoingKelvo()
        with FakeUpstream(kelvo) as fake, \
                Service(presets=PRESETS, kelvo_url=fake.url, arkive_url=DEAD_URL, env=self.ENV,
                        gallery=self.GALLERY) as s:
            answers, raw = self.walk(s, kelvo)
            # The secrets were in play: the keys went out in the apikey header and came back
            # quoted in the answers, and the storage links carry the shared key id.
            sent = [r["headers"].get("Apikey") for r in fake.requests if r["path"].endswith("/generate/async")]
            self.assertIn(USER_KEY, sent)
            self.assertIn(KELVO_KEY, sent)
            # Keys holding line breaks never went out, and no request carried a header line of
            # the client's making.
            self.assertEqual(set(sent), {USER_KEY, KELVO_KEY})
            for r in fake.requests:
                self.assertNotIn("x-injected", {k.lower() for k, v in r["header_list"]})
            media = [r for m, p, r in answers if p == "/api/gallery/stored/media"][0]
            self.assertEqual(media.json()["source"], "r2")
            self.assertTrue(all(f"X-Amz-Credential={SHARED_ID}%2F" in u for u in media.json()["mediaUrls"]))
            refused = [r for m, p, r in answers if p == "/api/jobs" and r.status == 502]
            self.assertIn('create job failed (401): {"message": "you sent", "headers": {', refused[0].json()["error"])
            self.assertIn('"Apikey": "***"', refused[0].json()["error"])
            self.assertIn("🌐 Kelvo API response: status=202, body=", s.log())
            self.check_no_secrets(s, answers, raw)

    def test_secrets_never_show_with_the_upstreams_down(self):
        with Service(presets=PRESETS, arkive_url=DEAD_URL, env=self.ENV, gallery=self.GALLERY) as s:
            answers, raw = self.walk(s)
            self.assertTrue(any(r.status == 502 for m, p, r in answers if p == "/api/jobs"))
            self.check_no_secrets(s, answers, raw)


# ---------------------------------------------------------------------------------------------
# Malformed client traffic

def rst_close(sock):
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


class MalformedClients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = Service(gallery=[item("owned", wallet="0xowner"), item("legacy")]).start()

    @classmethod
    def tearDownClass(cls):
        cls.s.stop()

    def assert_responsive(self):
        for path, status in (("/health", 200), ("/api/gallery", 200), ("/api/gallery/owned", 200)):
            r, took = elapsed(lambda: self.s.req("GET", path, timeout=5))
            self.assertEqual(r.status, status, path)
            self.assertLess(took, 0.5, path)

    def test_abrupt_disconnects_mid_head_and_mid_body(self):
        body = json.dumps({"jobId": "never", "prompt": "p", "isPublic": True}).encode()
        request = b"POST /api/gallery HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % len(body) + body
        head_end = request.index(b"\r\n\r\n") + 4
        cuts = list(range(1, head_end, 7)) + list(range(head_end, len(request), 5))
        for n, cut in enumerate(cuts):
            c = socket.create_connection(("127.0.0.1", self.s.port))
            c.sendall(request[:cut])
            rst_close(c) if n % 2 else c.close()
        # A large upload given up half way, reset and closed.
        for close in (rst_close, socket.socket.close):
            c = socket.create_connection(("127.0.0.1", self.s.port))
            c.sendall(b"POST /api/gallery HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % (48 << 20))
            c.sendall(b'{"jobId":"never","prompt":"' + b"x" * (8 << 20))
            close(c)
        self.assert_responsive()
        self.assertEqual(self.s.req("GET", "/api/gallery/never").status, 404)
        self.assertFalse([l for l in self.s.log_lines() if "never" in l])

    def test_slow_heads_and_stalled_bodies_cost_no_thread(self):
        threads = self.s.threads()
        heads = [socket.create_connection(("127.0.0.1", self.s.port)) for _ in range(100)]
        bodies = [socket.create_connection(("127.0.0.1", self.s.port)) for _ in range(50)]
        try:
            head = b"GET /health HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"s" * 40 + b"\r\n"
            for c in bodies:
                c.sendall(b"POST /api/gallery HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"jobId\":")
            # Every head dribbles in one byte at a time, all of them side by side.
            for i in range(len(head)):
                for c in heads:
                    c.sendall(head[i:i + 1])
                if i % 10 == 0:
                    self.assertLessEqual(self.s.threads(), threads)
                    self.assert_responsive()
                time.sleep(0.02)
            self.assertLessEqual(self.s.threads(), threads)
            # The dribbled heads were kept, not dropped: each completes into an answer.
            for c in heads:
                c.sendall(b"\r\n")
            for c in heads:
                c.settimeout(5)
                self.assertTrue(c.recv(4096).startswith(b"HTTP/1.1 200 OK\r\n"))
        finally:
            for c in heads + bodies:
                c.close()
        self.assert_responsive()

    def test_invalid_utf8_and_unknown_methods(self):
        cases = [  # raw request, expected start of the answer, expected JSON body (or None)
            (b"GET /api/gallery/\xff\xfe HTTP/1.1\r\nHost: x\r\n\r\n", b"HTTP/1.1 404 ",
             {"error": "gallery item not found", "status": 404}),
            (b"GET /api/gallery/wallet/%FF%C3%28 HTTP/1.1\r\nHost: x\r\n\r\n", b"HTTP/1.1 200 ",
             {"count": 0, "items": [], "wallet": "\ufffd\ufffd("}),
            (b"GET /api/gallery/wallet/\xc3\x28x HTTP/1.1\r\nHost: x\r\n\r\n", b"HTTP/1.1 200 ",
             {"count": 0, "items": [], "wallet": "\ufffd(x"}),
            (b"GET /api/gallery/%ed%a0%80/media HTTP/1.1\r\nHost: x\r\n\r\n", b"HTTP/1.1 404 ",
             {"error": "gallery item not found", "status": 404}),
            (b"GET /api/gallery?type=%FF&limit=%00 HTTP/1.1\r\nHost: x\r\n\r\n", b"HTTP/1.1 200 ", None),
            (b"DELETE /api/gallery/owned HTTP/1.1\r\nHost: x\r\nX-Wallet-Address: \xff\xfe0xowner\r\n\r\n",
             b"HTTP/1.1 403 ", {"error": "you can only delete your own gallery items", "status": 403}),
            (b"GET /health HTTP/1.1\r\nHost: x\r\nX-Bad: \xff\x00\r\n\r\n", b"HTTP/1.1 400 ", None),
            (b"GET /health HTTP/1.1\r\nHost: \xff\r\n\r\n", b"HTTP/1.1 400 ", None),
            (b"G\xc3\xa9T /health HTTP/1.1\r\nHost: x\r\n\r\n", b"HTTP/1.1 400 ", None),
            (b"BREW /api/gallery HTTP/1.1\r\nHost: x\r\n\r\n", b"HTTP/1.1 405 ", None),
            (b"PURGE /api/jobs/x HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", b"HTTP/1.1 405 ", None),
            (b"delete /api/gallery/owned HTTP/1.1\r\nHost: x\r\nX-Wallet-Address: 0xowner\r\n\r\n",
             b"HTTP/1.1 405 ", None),
            (b"M" * 10000 + b" /health HTTP/1.1\r\nHost: x\r\n\r\n", b"HTTP/1.1 405 ", None),
        ]
        body = b'{"jobId":"utf\xff","prompt":"\xed\xa0\x80 \xc0\xaf","isPublic":true,"walletAddress":"0x\xfe"}'
        cases.append((b"POST /api/gallery HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % len(body) + body,
                      b"HTTP/1.1 200 ", {"message": "Added to gallery", "success": True}))
        for data, start, want in cases:
            with self.subTest(data=data[:60]):
                answer = raw_exchange(self.s.port, data, timeout=2)
                self.assertTrue(answer.startswith(start), answer[:200])
                if want is not None:
                    self.assertEqual(json.loads(answer.partition(b"\r\n\r\n")[2]), want)
        self.assertEqual(self.s.req("GET", "/api/gallery/owned").status, 200)  # not deleted
        stored = self.s.req("GET", "/api/gallery/utf%EF%BF%BD").json()
        self.assertEqual((stored["prompt"], stored["walletAddress"]), ("\ufffd\ufffd\ufffd \ufffd\ufffd", "0x\ufffd"))
        self.assert_responsive()


if __name__ == "__main__":
    main()
