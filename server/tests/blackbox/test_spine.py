"""Start-up, fatal exits, health, routing answers and CORS of the real binary."""
import os
import socket
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from support import Service, free_port, raw_exchange, request, main  # noqa: E402


class StartUp(unittest.TestCase):
    def test_lines_and_health(self):
        with Service() as s:
            lines = s.log_lines()
            self.assertIn("R2 direct access disabled (set AWS_ACCESS_KEY_ID or SHARED_AWS_ACCESS_ID to enable)", lines)
            self.assertIn(f"KELVO gallery API listening on 127.0.0.1:{s.port}", lines)
            self.assertLess(lines.index("R2 direct access disabled (set AWS_ACCESS_KEY_ID or SHARED_AWS_ACCESS_ID to enable)"),
                            lines.index(f"KELVO gallery API listening on 127.0.0.1:{s.port}"))
            # Every line carries the local date and time prefix.
            for raw in s.raw_log():
                self.assertRegex(raw, r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")

            r = s.req("GET", "/health")
            self.assertEqual(r.status, 200)
            self.assertEqual(r.header("Content-Type"), "application/json")
            self.assertEqual(r.body, b'{"status":"ok"}\n')

    def test_address_in_use_is_fatal_after_the_listening_line(self):
        with socket.socket() as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen()
            port = busy.getsockname()[1]
            s = Service(env={"GALLERY_SERVER_ADDR": f"127.0.0.1:{port}"})
            try:
                s.start(wait_ready=False)
                self.assertEqual(s.wait_exit(), 1)
                lines = s.log_lines()
                self.assertEqual(lines[-2], f"KELVO gallery API listening on 127.0.0.1:{port}")
                self.assertTrue(lines[-1].startswith("server stopped: "), lines)
                self.assertIn("address already in use", lines[-1])
            finally:
                s.stop()

    def test_unusable_address_is_fatal(self):
        for addr in ("4000", "127.0.0.1:notaport", "256.1.1.1:80"):
            s = Service(env={"GALLERY_SERVER_ADDR": addr})
            try:
                s.start(wait_ready=False)
                self.assertEqual(s.wait_exit(), 1, addr)
                self.assertTrue(s.log_lines()[-1].startswith("server stopped: "), s.log())
            finally:
                s.stop()


class Answers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = Service().start()

    @classmethod
    def tearDownClass(cls):
        cls.s.stop()

    def test_not_found_and_method_not_allowed(self):
        r = self.s.req("GET", "/api/models/")
        self.assertEqual((r.status, r.body), (404, b"404 page not found\n"))
        self.assertEqual(r.header("Content-Type"), "text/plain; charset=utf-8")
        self.assertEqual(r.header("X-Content-Type-Options"), "nosniff")

        r = self.s.req("HEAD", "/health")
        self.assertEqual(r.status, 405)
        self.assertEqual(r.header_all("Allow"), ["GET"])

        for method in ("get", "FOO"):
            r = self.s.req(method, "/health", headers={"Origin": "https://front.example"})
            self.assertEqual(r.status, 405, method)
            self.assertEqual(r.header_all("Allow"), [])
            self.assertEqual(r.body, b"")
        # The CORS layer upper-cases the method, so a lower-case GET still gets its headers.
        r = self.s.req("get", "/health", headers={"Origin": "https://front.example"})
        self.assertEqual(r.header("Access-Control-Allow-Origin"), "*")

    def test_cors_over_the_wire(self):
        r = self.s.req("GET", "/health", headers={"Origin": "https://front.example"})
        self.assertEqual(r.header("Access-Control-Allow-Origin"), "*")
        self.assertEqual(r.header("Access-Control-Allow-Credentials"), "true")
        self.assertEqual(r.header_all("Vary"), ["Origin"])

        r = self.s.req("OPTIONS", "/api/gallery/x", headers={
            "Origin": "https://front.example", "Access-Control-Request-Method": "delete",
            "Access-Control-Request-Headers": "content-type, x-wallet-address"})
        self.assertEqual(r.status, 200)
        self.assertEqual(r.body, b"")
        self.assertEqual(r.header("Access-Control-Allow-Methods"), "DELETE")
        self.assertEqual(r.header("Access-Control-Allow-Headers"), "Content-Type, X-Wallet-Address")
        self.assertEqual(r.header_all("Vary"),
                         ["Origin", "Access-Control-Request-Method", "Access-Control-Request-Headers"])

        r = self.s.req("OPTIONS", "/health", headers={
            "Origin": "https://front.example", "Access-Control-Request-Method": "GET",
            "Access-Control-Request-Headers": "Cookie"})
        self.assertEqual(r.status, 200)
        self.assertIsNone(r.header("Access-Control-Allow-Origin"))

    def test_bad_requests_are_refused_without_harm(self):
        for data in (b"GARBAGE\r\n\r\n", b"GET /health HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n",
                     b"GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n"):
            answer = raw_exchange(self.s.port, data)
            self.assertTrue(answer.startswith(b"HTTP/1.1 400 "), (data, answer))
        huge = b"GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * (1 << 20) + b"\r\n\r\n"
        self.assertTrue(raw_exchange(self.s.port, huge).startswith(b"HTTP/1.1 431 "))
        too_long = b"POST /api/gallery HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % ((64 << 20) + 1)
        answer = raw_exchange(self.s.port, too_long)
        self.assertTrue(answer.startswith(b"HTTP/1.1 413 "), answer)
        self.assertTrue(answer.endswith(b'{"error":"request body too large","status":413}\n'), answer)
        # The service is still answering.
        self.assertEqual(self.s.req("GET", "/health").status, 200)

    def test_keep_alive(self):
        with socket.create_connection(("127.0.0.1", self.s.port), timeout=5) as c:
            c.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\nGET /health HTTP/1.1\r\nHost: x\r\n\r\n")
            data = b""
            while data.count(b'{"status":"ok"}\n') < 2:
                chunk = c.recv(4096)
                self.assertTrue(chunk, data)
                data += chunk


if __name__ == "__main__":
    main()
