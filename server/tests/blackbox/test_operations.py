"""Running the service: graceful stop on SIGTERM / SIGINT, connection time limits, metrics (checked
by promtool and scraped by a real Prometheus server), the access log and the start-up checks."""
import glob
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
from support import BINARY, SOURCE_DIR, FakeUpstream, Service, free_port, main, request  # noqa: E402

SHUTDOWN_LINE = "Received SIGTERM: shutting down; requests in flight finish, a second signal stops at once"


class HeldKelvo:
    """A fake Kelvo API whose job status answers wait until `release` is set; `arrived` counts
    the requests that are waiting."""

    def __init__(self):
        self.release = threading.Event()
        self.cond = threading.Condition()
        self.arrived = 0

    def route(self, method, path, headers, body):
        with self.cond:
            self.arrived += 1
            self.cond.notify_all()
        self.release.wait(20)
        job = path.rsplit("/", 1)[-1]
        return (200, {}, json.dumps({"id": job, "done": True, "finished": 1}))

    def wait_arrived(self, n, timeout=10):
        with self.cond:
            return self.cond.wait_for(lambda: self.arrived >= n, timeout)


def stall_reader(port):
    """A connection that asks again and again for the API document (tens of KiB) and never reads
    the answers; returns it, and when it was opened, once the service has stopped taking its
    requests (its sends block: every buffer between is full)."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    opened = time.monotonic()
    sock.connect(("127.0.0.1", port))
    sock.settimeout(0.5)
    batch = b"GET /api/openapi.json HTTP/1.1\r\nHost: x\r\n\r\n" * 64
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        try:
            sock.sendall(batch)
        except socket.timeout:
            return sock, opened
    raise AssertionError("the service kept taking requests whose answers nobody read")


def open_connections(port):
    r = request(port, "GET", "/metrics", timeout=5)
    m = re.search(rb"^gallery_http_connections_open (\d+)$", r.body, re.M)
    return int(m.group(1))


class GracefulStopTest(unittest.TestCase):
    def start(self, kelvo):
        fake = FakeUpstream(kelvo.route).__enter__()
        self.addCleanup(fake.__exit__)
        self.addCleanup(kelvo.release.set)
        svc = Service(kelvo_url=fake.url + "/api/v2").start()
        self.addCleanup(svc.stop)
        return svc

    def test_requests_in_flight_are_answered_and_new_connections_refused(self):
        kelvo = HeldKelvo()
        svc = self.start(kelvo)
        published = svc.req("POST", "/api/gallery", body={"jobId": "before-stop", "prompt": "p", "isPublic": True})
        self.assertEqual(published.status, 200, published)
        idle = socket.create_connection(("127.0.0.1", svc.port), timeout=5)
        self.addCleanup(idle.close)
        idle.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertIn(b"200 OK", idle.recv(4096))

        answers = {}

        def status(job):
            answers[job] = request(svc.port, "GET", "/api/jobs/" + job, timeout=20)

        jobs = [f"held-{i}" for i in range(4)]
        threads = [threading.Thread(target=status, args=(j,)) for j in jobs]
        for t in threads:
            t.start()
        self.assertTrue(kelvo.wait_arrived(len(jobs)), "the status requests did not reach the fake")

        svc.proc.send_signal(signal.SIGTERM)
        self.assertTrue(svc.wait_for_log(lambda l: l == SHUTDOWN_LINE), svc.log())
        # The listener is closed before the line is written; the idle connection is closed too.
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", svc.port), timeout=2).close()
        self.assertEqual(idle.recv(4096), b"")
        self.assertIsNone(svc.proc.poll(), "the service ended with requests in flight")

        kelvo.release.set()
        for t in threads:
            t.join(20)
        for job in jobs:
            r = answers.get(job)
            self.assertIsNotNone(r, job)
            self.assertEqual(r.status, 200, r)
            self.assertEqual(r.json()["jobId"], job)
            self.assertEqual(r.header("Connection"), "close")
        self.assertEqual(svc.wait_exit(), 0, svc.log())
        self.assertEqual(svc.log_lines()[-1], "Shutdown complete")
        with open(svc.gallery_path, encoding="utf-8") as f:
            self.assertEqual([i["jobId"] for i in json.load(f)], ["before-stop"])

    def test_second_signal_stops_at_once(self):
        kelvo = HeldKelvo()
        svc = self.start(kelvo)
        held = threading.Thread(target=lambda: self.assertRaises(
            OSError, request, svc.port, "GET", "/api/jobs/held", timeout=20))
        held.start()
        self.assertTrue(kelvo.wait_arrived(1))
        svc.proc.send_signal(signal.SIGTERM)
        self.assertTrue(svc.wait_for_log(lambda l: l == SHUTDOWN_LINE), svc.log())
        svc.proc.send_signal(signal.SIGINT)
        self.assertEqual(svc.wait_exit(timeout=5), 1)
        self.assertIn("Received SIGINT while shutting down: stopping at once", svc.log_lines())
        held.join(10)

    def test_stop_deadline_cuts_a_client_that_never_reads(self):
        # Answers nobody reads keep a request in flight; the stop's deadline (2 s here) cuts it,
        # says so, and the process exits 0: nothing was changing the gallery.
        svc = Service(env={"GALLERY_SHUTDOWN_SECONDS": "2"}).start()
        self.addCleanup(svc.stop)
        sock, _ = stall_reader(svc.port)
        self.addCleanup(sock.close)
        signalled = time.monotonic()
        svc.proc.send_signal(signal.SIGTERM)
        self.assertEqual(svc.wait_exit(timeout=10), 0, svc.log())
        took = time.monotonic() - signalled
        self.assertGreaterEqual(took, 1.9)
        self.assertLess(took, 2 + 1.5)
        lines = svc.log_lines()
        self.assertIn("Shutdown deadline of 2s passed: connections cut: 1, with a request unfinished: 1", lines)
        self.assertEqual(lines[-1], "Shutdown complete")

    def test_idle_service_stops_on_sigint(self):
        svc = Service().start()
        self.addCleanup(svc.stop)
        svc.proc.send_signal(signal.SIGINT)
        self.assertEqual(svc.wait_exit(), 0, svc.log())
        self.assertIn("Shutdown complete", svc.log_lines())


def read_until_closed(sock, timeout):
    """Everything the service sends until it closes the connection; None if it stays open."""
    sock.settimeout(timeout)
    got = b""
    try:
        while True:
            b = sock.recv(65536)
            if not b:
                return got
            got += b
    except socket.timeout:
        return None
    except ConnectionResetError:
        return got


class TimeLimitsTest(unittest.TestCase):
    """Limits of one second each (two for writes); every case runs on its own connection, all at once."""

    @classmethod
    def setUpClass(cls):
        cls.s = Service(env={"GALLERY_HEADER_TIMEOUT_SECONDS": "1", "GALLERY_BODY_TIMEOUT_SECONDS": "1",
                             "GALLERY_IDLE_TIMEOUT_SECONDS": "1", "GALLERY_WRITE_TIMEOUT_SECONDS": "2"}).start()

    @classmethod
    def tearDownClass(cls):
        cls.s.stop()

    def test_write_limit_closes_a_client_that_never_reads(self):
        sock, opened = stall_reader(self.s.port)
        with sock:
            # Closed at the write limit (2 s without progress): the metrics connection is then
            # the only one open.
            deadline = time.monotonic() + 15
            while open_connections(self.s.port) != 1:
                self.assertLess(time.monotonic(), deadline, "the connection stayed open")
                time.sleep(0.05)
            self.assertGreaterEqual(time.monotonic() - opened, 2)
            self.assertIsNotNone(read_until_closed(sock, 5), "the connection stayed open")
        self.assertEqual(self.s.req("GET", "/health").status, 200)

    def test_limits(self):
        post = b"POST /api/gallery HTTP/1.1\r\nHost: x\r\nContent-Length: 40\r\n\r\n"
        body = b'{"jobId":"slow-body","prompt":"p"}      '
        self.assertEqual(len(body), 40)
        # name: (chunks sent 0.4 s apart, expected answer status or None for a silent close,
        #        earliest and latest close in seconds after connecting)
        cases = {
            "nothing sent": ([], None, 0.9, 3),
            "head cut short": ([b"GET /health HTTP/1.1\r\nHo"], 408, 0.9, 3),
            # Progress does not extend the head's limit: it runs from the connection's start.
            "head trickled": ([bytes([c]) for c in b"GET /health HTTP/1.1\r\nHost: x\r\n"], 408, 0.9, 3),
            "body stalled": ([post + body[:5]], 408, 0.9, 3),
            # A body that keeps coming, a byte or more every 0.4 s, is served past the limit.
            "body trickled": ([post] + [body[i:i + 8] for i in range(0, 40, 8)], 200, 1.5, 4),
            "idle after a request": ([b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n"], 200, 0.9, 3),
        }
        results = {}

        def run(name, chunks):
            started = time.monotonic()
            with socket.create_connection(("127.0.0.1", self.s.port), timeout=5) as sock:
                # Sending stops once the service answers: bytes sent after its close would reset
                # the connection and could discard the answer before it is read.
                for i, chunk in enumerate(chunks):
                    if i and select.select([sock], [], [], 0.4)[0]:
                        break
                    sock.sendall(chunk)
                got = read_until_closed(sock, 6)
            results[name] = (got, time.monotonic() - started)

        threads = [threading.Thread(target=run, args=(n, c[0])) for n, c in cases.items()]
        for t in threads:
            t.start()
        for t in threads:
            t.join(15)
        for name, (_, status, earliest, latest) in cases.items():
            with self.subTest(name):
                got, took = results[name]
                self.assertIsNotNone(got, "the connection stayed open")
                self.assertGreaterEqual(took, earliest)
                self.assertLessEqual(took, latest)
                if status is None:
                    self.assertEqual(got, b"")
                    continue
                self.assertTrue(got.startswith(b"HTTP/1.1 %d " % status), got)
                if status == 408:
                    head, _, payload = got.partition(b"\r\n\r\n")
                    self.assertIn(b"Connection: close", head)
                    self.assertIn(b"Content-Type: application/json", head)
                    what = "header" if name.startswith("head") else "body"
                    self.assertEqual(json.loads(payload), {"error": f"request {what} timeout", "status": 408})
        self.assertEqual(self.s.req("GET", "/health").status, 200)


def ensure_prometheus():
    if not (shutil.which("prometheus") and shutil.which("promtool")):
        subprocess.run(["bash", os.path.join(SOURCE_DIR, "scripts", "setup.sh"), "prometheus"], check=True,
                       stdin=subprocess.DEVNULL)


class Prometheus:
    """A real Prometheus server on loopback scraping one target every second, with its own
    temporary configuration and data folder."""

    def __init__(self, target_port):
        self.tmp = tempfile.mkdtemp(prefix="gallery-prom-")
        self.port = free_port()
        config = os.path.join(self.tmp, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                    "scrape_configs:\n  - job_name: gallery\n"
                    f"    static_configs:\n      - targets: ['127.0.0.1:{target_port}']\n")
        self.proc = subprocess.Popen(
            ["prometheus", f"--config.file={config}", f"--storage.tsdb.path={self.tmp}/data",
             f"--web.listen-address=127.0.0.1:{self.port}", "--log.level=warn"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def query(self, expr):
        url = f"http://127.0.0.1:{self.port}/api/v1/query?" + urllib.parse.urlencode({"query": expr})
        with urllib.request.urlopen(url, timeout=5) as r:
            answer = json.load(r)
        return answer["data"]["result"]

    def wait_for(self, expr, timeout=60):
        """The query's result once it is not empty (Prometheus has scraped what it needs)."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("prometheus exited: " + self.proc.stderr.read().decode(errors="replace"))
            try:
                result = self.query(expr)
                if result:
                    return result
            except OSError:
                pass  # not listening yet
            time.sleep(0.2)
        raise AssertionError(f"no result for {expr} in {timeout} s")

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(10)
        self.proc.stderr.close()
        shutil.rmtree(self.tmp, ignore_errors=True)


def samples(text):
    """{(name, frozenset of label pairs): value} of an exposition."""
    out = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        m = re.fullmatch(r'([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)', line)
        assert m, line
        labels = frozenset(re.findall(r'([a-zA-Z_]+)="((?:[^"\\]|\\.)*)"', m.group(2) or ""))
        out[(m.group(1), labels)] = float(m.group(3))
    return out


class MetricsTest(unittest.TestCase):
    def test_scrape_is_valid_and_counts_by_route_pattern(self):
        ensure_prometheus()
        kelvo = FakeUpstream(lambda m, p, h, b: (200, {}, '{"id":"j","done":true}')).__enter__()
        self.addCleanup(kelvo.__exit__)
        svc = Service(kelvo_url=kelvo.url + "/api/v2").start()
        self.addCleanup(svc.stop)
        prom = Prometheus(svc.port)
        self.addCleanup(prom.stop)

        self.assertEqual(svc.req("POST", "/api/gallery", body={"jobId": "secret-job-id", "prompt": "p"}).status, 200)
        self.assertEqual(svc.req("GET", "/api/gallery/secret-job-id").status, 200)
        self.assertEqual(svc.req("GET", "/api/gallery/no-such-id").status, 404)
        self.assertEqual(svc.req("GET", "/no/such/path").status, 404)
        self.assertEqual(svc.req("GET", "/api/jobs/j").status, 200)
        r = svc.req("GET", "/metrics")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8")
        check = subprocess.run(["promtool", "check", "metrics"], input=r.body, capture_output=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        text = r.body.decode()
        self.assertNotIn("secret-job-id", text)
        self.assertNotIn("no-such-id", text)
        self.assertNotIn("/no/such/path", text)
        got = samples(text)

        def value(name, **labels):
            return got.get((name, frozenset(labels.items())))

        item = "/api/gallery/{id}"
        self.assertEqual(value("gallery_http_requests_total", route=item, method="GET", status="200"), 1)
        self.assertEqual(value("gallery_http_requests_total", route=item, method="GET", status="404"), 1)
        self.assertEqual(value("gallery_http_requests_total", route="/api/gallery", method="POST", status="200"), 1)
        self.assertEqual(value("gallery_http_requests_total", route="unmatched", method="any", status="404"), 1)
        self.assertEqual(value("gallery_http_request_duration_seconds_count", route=item, method="GET"), 2)
        self.assertEqual(value("gallery_http_requests_in_flight"), 1)  # the scrape itself
        self.assertGreaterEqual(value("gallery_http_connections_open"), 1)
        self.assertEqual(value("gallery_upstream_exchanges_total", upstream="kelvo_api", outcome="ok"), 1)
        self.assertEqual(value("gallery_upstream_exchange_duration_seconds_count", upstream="kelvo_api"), 1)
        self.assertEqual(value("gallery_items"), 1)
        self.assertEqual(value("gallery_last_save_success"), 1)
        self.assertAlmostEqual(value("gallery_last_save_timestamp_seconds"), time.time(), delta=60)
        self.assertAlmostEqual(value("process_start_time_seconds"), time.time(), delta=120)
        for name in ("process_cpu_seconds_total", "process_resident_memory_bytes", "process_open_fds",
                     "process_threads"):
            self.assertGreater(value(name), 0, name)

        result = prom.wait_for('gallery_http_requests_total{route="/api/gallery/{id}",status="404"}')
        self.assertEqual(result[0]["value"][1], "1")
        self.assertEqual(prom.wait_for('up{job="gallery"}')[0]["value"][1], "1")
        self.assertTrue(prom.wait_for("process_resident_memory_bytes"))

    def test_metrics_can_be_switched_off(self):
        with Service(env={"GALLERY_METRICS": "false"}) as svc:
            r = svc.req("GET", "/metrics")
            self.assertEqual(r.status, 404)


class AccessLogTest(unittest.TestCase):
    def test_one_escaped_line_per_answer_without_header_values(self):
        with Service(env={"GALLERY_ACCESS_LOG": "true"}) as svc:
            svc.req("GET", "/health")
            r = svc.req("GET", '/api/gallery?type=image&x="q"\\', headers={"apikey": "key-never-logged-71"})
            self.assertEqual(r.status, 200)
            for raw in (b"GET /api/gallery/\xc3\xa9?a=%22 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                        b"GET /a\x7fb HTTP/1.1\r\nHost: x\r\n\r\n"):  # refused: DEL in the target
                with socket.create_connection(("127.0.0.1", svc.port), timeout=5) as sock:
                    sock.sendall(raw)
                    read_until_closed(sock, 5)
            pattern = r'access 127\.0\.0\.1:\d+ "(.*)" (\d+) (\d+) \d+\.\d{3}ms'
            lines = []
            deadline = time.time() + 5
            while time.time() < deadline and len(lines) < 5:
                lines = [re.fullmatch(pattern, l) for l in svc.log_lines() if l.startswith("access ")]
                time.sleep(0.02)
            self.assertTrue(all(lines), svc.log())
            # Each line is written after its answer, so lines of different connections may come
            # in either order.
            got = sorted((m.group(1), int(m.group(2)), int(m.group(3))) for m in lines)
            health = len(b'{"status":"ok"}\n')
            self.assertEqual(got, sorted([
                ("GET /health", 200, health),  # the harness's readiness probe
                ("GET /health", 200, health),
                ('GET /api/gallery?type=image&x=\\"q\\"\\\\', 200, len(r.body)),
                ("GET /api/gallery/\\xc3\\xa9?a=%22", 404, len(b'{"error":"gallery item not found","status":404}\n')),
                ("-", 400, len(b"400 Bad Request")),
            ]))
            self.assertNotIn("key-never-logged-71", svc.log())

    def test_off_by_default(self):
        with Service() as svc:
            svc.req("GET", "/health")
            self.assertFalse([l for l in svc.log_lines() if l.startswith("access ")])


class StartupTest(unittest.TestCase):
    def run_binary(self, *args):
        return subprocess.run([BINARY, *args], capture_output=True, text=True, timeout=10, stdin=subprocess.DEVNULL)

    def test_version_and_help(self):
        v = self.run_binary("--version")
        self.assertEqual(v.returncode, 0)
        self.assertRegex(v.stdout, r"^gallery-api \d+\.\d+\.\d+\n$")
        h = self.run_binary("--help")
        self.assertEqual(h.returncode, 0)
        for name, default in [("GALLERY_SERVER_ADDR", ":4000"), ("GALLERY_HEADER_TIMEOUT_SECONDS", "60"),
                              ("GALLERY_BODY_TIMEOUT_SECONDS", "60"), ("GALLERY_IDLE_TIMEOUT_SECONDS", "120"),
                              ("GALLERY_METRICS", "true"), ("GALLERY_ACCESS_LOG", "false"),
                              ("ARKIVE_ENABLED", "true")]:
            self.assertRegex(h.stdout, rf"(?m)^  {name}\n.*\(default: {re.escape(default)}\)$")
        self.assertEqual(self.run_binary("--bogus").returncode, 2)

    def test_warnings_and_the_port_line(self):
        svc = Service(env={"GALLERY_SERVER_ADDR": "127.0.0.1:0", "ARKIVE_ENABLED": "yes",
                           "GALLERY_IDLE_TIMEOUT_SECONDS": "soon"})
        svc.env["GALLERY_STORE_PATH"] = os.path.join(svc.tmp, "missing", "gallery.json")
        self.addCleanup(svc.stop)
        svc.start(wait_ready=False)
        port_line = re.compile(r"Listening on port (\d+) \(any free port was asked for\)")
        self.assertTrue(svc.wait_for_log(port_line.fullmatch), svc.log())
        lines = svc.log_lines()
        port = int(next(port_line.fullmatch(l) for l in lines if port_line.fullmatch(l)).group(1))
        self.assertEqual(request(port, "GET", "/health").status, 200)
        self.assertLess(lines.index("KELVO gallery API listening on 127.0.0.1:0"),
                        lines.index(f"Listening on port {port} (any free port was asked for)"))
        self.assertIn('Warning: ARKIVE_ENABLED="yes" is neither true nor false; the registry is off', lines)
        self.assertIn('Warning: GALLERY_IDLE_TIMEOUT_SECONDS="soon" is not a whole number of seconds '
                      'from 0 to 86400; using 120', lines)
        self.assertIn(f"Warning: gallery directory {svc.tmp}/missing does not exist: changes cannot be saved",
                      lines)

    def test_missing_libcurl_ends_the_start(self):
        libs = [os.path.realpath(p) for p in glob.glob("/usr/lib/*/libcurl.so.4")]
        if not libs or not shutil.which("unshare"):
            self.skipTest("no libcurl.so.4 or no unshare here")
        # A private mount namespace in which the library is an empty device: the loader cannot
        # map it, as when the package is missing.
        hide = " && ".join(f"mount --bind /dev/null {lib}" for lib in libs)
        svc = Service()
        self.addCleanup(svc.stop)
        probe = subprocess.run(["unshare", "-m", "sh", "-c", hide], capture_output=True, timeout=10)
        if probe.returncode != 0:
            self.skipTest("no private mount namespace here: " + probe.stderr.decode(errors="replace"))
        r = subprocess.run(["unshare", "-m", "sh", "-c", hide + ' && exec "$0"', BINARY], env=svc.env,
                           cwd=SOURCE_DIR, capture_output=True, text=True, timeout=10, stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 1, r.stderr)
        lines = [l[20:] for l in r.stderr.splitlines()]
        self.assertEqual(len(lines), 1, r.stderr)
        self.assertRegex(lines[0], r"^failed to initialise app: cannot load libcurl\.so\.4: .+ \(install libcurl4\)$")

    def test_no_warnings_for_good_settings(self):
        with Service(env={"ARKIVE_ENABLED": "false"}) as svc:
            self.assertFalse([l for l in svc.log_lines() if l.startswith("Warning")], svc.log())
            self.assertFalse([l for l in svc.log_lines() if l.startswith("Listening on port")])


if __name__ == "__main__":
    main()
