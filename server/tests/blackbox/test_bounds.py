"""Bounds on what one client or upstream can make the service hold: body limits per route, field
limits of publishes and job requests, log lines that stay one line, upstream text cut in answers
and log lines, media calls that write nothing new, one registry walk for many cold-cache callers,
and the temporary gallery file left by a stopped process. Everything stays on loopback."""
import json
import os
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from support import FakeUpstream, Service, SOURCE_DIR, main, raw_exchange  # noqa: E402

sys.path.insert(0, os.path.join(SOURCE_DIR, "tools", "devstack"))
import chain_sim  # noqa: E402

PRESETS = [{"id": "FLUX.1-dev", "displayName": "Flux", "type": "image", "description": "from the presets"}]
TOO_LARGE = b'{"error":"request body too large","status":413}\n'


def head_only(port, method, path, length, timeout=5):
    """Declares a body of `length` bytes, sends none of it, and returns what comes back."""
    return raw_exchange(port, b"%s %s HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % (
        method.encode(), path.encode(), length), timeout=timeout)


class ClientInput(unittest.TestCase):
    """Limits on what a client sends, on one service."""

    @classmethod
    def setUpClass(cls):
        cls.s = Service(presets=PRESETS).start()

    @classmethod
    def tearDownClass(cls):
        cls.s.stop()

    def test_body_limits_per_route_answer_from_the_head(self):
        # Over the route's limit: 413 with the error body before any of the body is sent.
        for path, length in (("/api/gallery", (1 << 20) + 1), ("/api/gallery", 60 << 20),
                             ("/api/jobs", (32 << 20) + 1), ("/api/gallery/x", (1 << 20) + 1)):
            with self.subTest(path=path, length=length):
                answer = head_only(self.s.port, "POST", path, length)
                self.assertTrue(answer.startswith(b"HTTP/1.1 413 Request Entity Too Large\r\n"), answer[:200])
                self.assertTrue(answer.endswith(b"\r\n\r\n" + TOO_LARGE), answer[-200:])
        # At the limit, the body is read and the route answers.
        pad = b" " * ((1 << 20) - 40)
        body = b'{"jobId":"at-limit","prompt":"p"}' + pad
        body = body[:1 << 20]
        self.assertEqual(self.s.req("POST", "/api/gallery", body=body).status, 200)
        # A chunked body is held to the same limit as it grows.
        with socket.create_connection(("127.0.0.1", self.s.port), timeout=5) as c:
            c.sendall(b"POST /api/gallery HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n")
            chunk = b"%x\r\n%s\r\n" % (256 << 10, b"x" * (256 << 10))
            answer = b""
            try:
                for _ in range(8):
                    c.sendall(chunk)
                answer = c.recv(65536)
            except (BrokenPipeError, ConnectionResetError):
                pass
            self.assertIn(b" 413 ", answer.split(b"\r\n", 1)[0] if answer else b" 413 (reset before read) ")

    def test_chunked_body_with_bare_line_feeds_is_refused_at_once(self):
        # The body time limit is a minute: an answer within seconds, closing the connection,
        # shows the line feed refused when it came in, whether the bytes come at once or one by one.
        head = b"POST /api/gallery HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        for body in (b"5\nhello\n0\n\n", b"5\r\nhello\n", b"5\r\nhello\r\n0\r\n\n", b"2;e=1\n"):
            for one_by_one in (False, True):
                with self.subTest(body=body, one_by_one=one_by_one):
                    start = time.time()
                    with socket.create_connection(("127.0.0.1", self.s.port), timeout=10) as c:
                        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                        try:
                            for piece in ([bytes([b]) for b in head + body] if one_by_one else [head + body]):
                                c.sendall(piece)
                        except (BrokenPipeError, ConnectionResetError):
                            pass  # refused before the last byte
                        answer = b""
                        while True:
                            got = c.recv(65536)
                            if not got:
                                break
                            answer += got
                    self.assertLess(time.time() - start, 5)
                    self.assertTrue(answer.startswith(b"HTTP/1.1 400 Bad Request\r\n"), answer)
                    self.assertIn(b"\r\nConnection: close\r\n", answer)
                    self.assertTrue(answer.endswith(b'\r\n\r\n{"error":"malformed chunked body","status":400}\n'),
                                    answer)

    def test_publish_field_limits(self):
        ok = {"jobId": "j" * 256, "modelId": "m" * 256, "modelName": "n" * 256, "prompt": "p" * 4096,
              "negativePrompt": "q" * 4096, "type": "t" * 128, "walletAddress": "w" * 128, "isPublic": True}
        r = self.s.req("POST", "/api/gallery", body=ok)
        self.assertEqual(r.status, 200, r)
        self.assertEqual(self.s.req("GET", "/api/gallery/" + "j" * 256).json()["prompt"], "p" * 4096)
        for key, size in (("jobId", 256), ("modelId", 256), ("modelName", 256), ("prompt", 4096),
                          ("negativePrompt", 4096), ("type", 128), ("walletAddress", 128)):
            with self.subTest(key=key):
                body = dict(ok, jobId="over-" + key)
                body[key] = "\u00e9" * ((size + 2) // 2) if key != "jobId" else "j" * (size + 1)
                r = self.s.req("POST", "/api/gallery", body=body)
                self.assertEqual((r.status, r.body),
                                 (400, b'{"error":"%s is too long (at most %d bytes)","status":400}\n' % (
                                     key.encode(), size)))
        # A body with a huge member the record does not have is read without building it.
        junk = b'{"junk":[' + b"1," * (400 << 10) + b'1],"jobId":"with-junk","prompt":"p"}'
        self.assertEqual(self.s.req("POST", "/api/gallery", body=junk).status, 200)
        self.assertEqual(self.s.req("GET", "/api/gallery/with-junk").status, 200)

    def test_outside_text_cannot_forge_log_lines(self):
        wallet = "0xab\n2026/01/01 00:00:00 Gallery: deleted job X\x1b[2K\x00"
        r = self.s.req("POST", "/api/gallery", body={"jobId": "forged\r\nline", "prompt": "p", "walletAddress": wallet})
        self.assertEqual(r.status, 200)
        lines = self.s.log_lines()
        self.assertFalse([l for l in lines if l.startswith("Gallery: deleted job")])
        self.assertIn("Gallery: added job forged\\r\\nline (model=, type=, wallet=0xab\\n2026/01/01 00:00:00 Gallery: "
                      "deleted job X\\x1b[2K\\x00, public=false)", lines)
        for line in self.s.raw_log():
            self.assertFalse(any(ord(ch) < 0x20 or ord(ch) == 0x7f for ch in line), repr(line))

    def test_job_request_limits(self):
        base = {"modelId": "FLUX.1-dev", "prompt": "p", "apiKey": "k", "params": {"seed": "1" * 64}}
        over = dict(base, params={"seed": "1" * 65})
        r = self.s.req("POST", "/api/jobs", body=over)
        self.assertEqual((r.status, r.body), (400, b'{"error":"params.seed is too long (at most 64 bytes)","status":400}\n'))
        r = self.s.req("POST", "/api/jobs", body=dict(base, params={"sampler": "s" * 257}))
        self.assertEqual(r.json()["error"], "params.sampler is too long (at most 256 bytes)")
        # Within the limits the request goes on (to an upstream that is not there).
        self.assertEqual(self.s.req("POST", "/api/jobs", body=base).status, 502)


class UpstreamText(unittest.TestCase):
    def test_long_upstream_error_is_cut_in_the_answer_and_the_log(self):
        error = ("<&>\n" * (300 << 10)).encode()  # 1.2 MB, every byte escaped in the answer

        def route(method, path, headers, body):
            if path.endswith("/generate/async"):
                return 500, {"Content-Type": "text/plain"}, error[:1 << 20]
            return 503, {"Content-Type": "text/plain"}, error
        with FakeUpstream(route) as kelvo, Service(presets=PRESETS, kelvo_url=kelvo.url + "/api/v2") as s:
            r = s.req("POST", "/api/jobs", body={"modelId": "FLUX.1-dev", "prompt": "p", "apiKey": "k"})
            self.assertEqual(r.status, 502)
            self.assertLess(len(r.body), 32 << 10)
            message = r.json()["error"]
            self.assertTrue(message.startswith("create job failed (500): <&>\n<&>"), message[:100])
            self.assertTrue(message.endswith(" [cut: 1048576 bytes in all]"), message[-100:])
            self.assertEqual(len(message.encode()), len("create job failed (500): ") + 4096 +
                             len(" [cut: 1048576 bytes in all]"))
            r = s.req("GET", "/api/jobs/j1")
            self.assertTrue(r.json()["error"].startswith("job status failed (503): <&>\n"))
            self.assertTrue(r.json()["error"].endswith(" bytes in all]"))
            for line in s.raw_log():
                self.assertLess(len(line.encode()), 8 << 10)
            self.assertTrue(any(l.startswith("\U0001f310 Kelvo API response: status=500, body=<&>\\n<&>")
                                for l in s.log_lines()), s.log()[:2000])


class MediaStoreBack(unittest.TestCase):
    def test_media_calls_that_learn_nothing_new_write_nothing(self):
        status = {"id": "m1", "done": True, "finished": 1,
                  "generations": [{"id": "g1", "img": "https://cdn.example/g1.webp", "seed": "1"}] +
                                 [{"id": "x" * 5000, "img": "https://cdn.example/" + "y" * 5000}] +
                                 [{"id": f"g{n}", "img": f"https://cdn.example/g{n}.webp"} for n in range(2, 80)]}

        def route(method, path, headers, body):
            return 200, {"Content-Type": "application/json"}, json.dumps(status)
        with FakeUpstream(route) as kelvo, Service(presets=PRESETS, kelvo_url=kelvo.url + "/api/v2") as s:
            self.assertEqual(s.req("POST", "/api/gallery", body={"jobId": "m1", "prompt": "p"}).status, 200)
            r = s.req("GET", "/api/gallery/m1/media")
            self.assertEqual(len(r.json()["mediaUrls"]), 80)  # the answer itself is as reported
            stored = s.req("GET", "/api/gallery/m1").json()
            self.assertEqual(len(stored["generationIds"]), 64)
            self.assertEqual(stored["generationIds"][:2], ["g1", "g2"])
            self.assertEqual(len(stored["mediaUrls"]), 64)
            before = os.stat(s.gallery_path)
            for _ in range(3):
                self.assertEqual(s.req("GET", "/api/gallery/m1/media").status, 200)
            after = os.stat(s.gallery_path)
            self.assertEqual((after.st_ino, after.st_mtime_ns), (before.st_ino, before.st_mtime_ns))


class FewDescriptors(Service):
    """The service with a descriptor limit of 600."""

    def command(self):
        return ["prlimit", "--nofile=600:600", "--"] + super().command()


class Descriptors(unittest.TestCase):
    def test_half_sent_heads_never_take_the_last_descriptors(self):
        with FewDescriptors(env={"GALLERY_DESCRIPTOR_RESERVE": "64"}) as s:
            heads = []
            try:
                for _ in range(900):
                    c = socket.create_connection(("127.0.0.1", s.port), timeout=5)
                    c.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nX-Half: ")
                    heads.append(c)
                # New connections are let in by closing the oldest half-sent heads.
                for _ in range(5):
                    self.assertEqual(s.req("GET", "/health", timeout=5).status, 200)
                self.assertEqual(s.req("POST", "/api/gallery", body={"jobId": "fd", "prompt": "p"}).status, 200)
                warnings = [l for l in s.log_lines() if l.startswith("http: descriptors running short")]
                self.assertGreaterEqual(len(warnings), 1, s.log()[-2000:])
                self.assertLess(len(warnings), 20)  # one per burst, not one per connection
            finally:
                for c in heads:
                    c.close()


class StartUp(unittest.TestCase):
    def test_stale_temporary_gallery_file_is_removed(self):
        s = Service(gallery=[{"jobId": "kept", "prompt": "p", "createdAt": 1}])
        try:
            with open(s.gallery_path + ".tmp", "w") as f:
                f.write('[{"jobId": "half')
            s.start()
            self.assertFalse(os.path.exists(s.gallery_path + ".tmp"))
            self.assertEqual(s.req("GET", "/api/gallery/kept").status, 200)
            self.assertIn(f"Removed stale temporary gallery file {s.gallery_path}.tmp", s.log_lines())
        finally:
            s.stop()


class RegistryWalk(unittest.TestCase):
    def test_cold_cache_callers_share_one_walk(self):
        def no_stats(method, path, headers, body):
            return 200, {"Content-Type": "application/json"}, "[]"
        with chain_sim.ChainSim() as node, FakeUpstream(no_stats) as kelvo, \
                Service(presets=PRESETS, kelvo_url=kelvo.url, arkive_url=node.url) as s:
            answers, lock = [], threading.Lock()

            def ask():
                r = s.req("GET", "/api/models", timeout=60)
                with lock:
                    answers.append((r.status, r.json()["models"][0]["onChain"]))
            threads = [threading.Thread(target=ask) for _ in range(30)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(60)
            self.assertEqual(answers, [(200, True)] * 30)
            self.assertEqual(len([q for q in node.requests if q[1] == "getModelCount"]), 1)
            self.assertEqual(s.log_lines().count("Fetching 10 models from blockchain (with rate limiting)..."), 1)


if __name__ == "__main__":
    main()
