"""Shared harness for the black-box tests: starts build/bin/gallery-api on a loopback port
against loopback fakes, sends requests, and reads the service's log lines.

Only loopback addresses are ever used: the Kelvo API, the registry node and the storage
endpoint point at 127.0.0.1 unless a test passes its own fake.
"""
import http.client
import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

SOURCE_DIR = os.environ.get("GALLERY_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", "..", ".."))
BINARY = os.environ.get("GALLERY_API_BIN") or os.path.join(SOURCE_DIR, "build", "bin", "gallery-api")
# A loopback port nothing listens on: calls to it fail at once with "connection refused".
DEAD_URL = "http://127.0.0.1:9"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # list of (name, value) in order
        self.body = body

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def header_all(self, name):
        return [v for k, v in self.headers if k.lower() == name.lower()]

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return f"<{self.status} {self.headers} {self.body[:300]!r}>"


def request(port, method, path, headers=None, body=None, timeout=30):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
        if isinstance(body, str):
            body = body.encode()
        conn.request(method, path, body=body, headers=headers or {})
        r = conn.getresponse()
        return Response(r.status, r.getheaders(), r.read())
    finally:
        conn.close()


def raw_exchange(port, data, timeout=5):
    """Sends raw bytes and reads until the server closes or the timeout passes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        chunks = []
        try:
            while True:
                b = s.recv(65536)
                if not b:
                    break
                chunks.append(b)
        except socket.timeout:
            pass
        return b"".join(chunks)


class Service:
    """The real binary on 127.0.0.1:<free port>, with its own temporary working files."""

    def __init__(self, env=None, presets=None, gallery=None, kelvo_url=None, arkive_url=None,
                 start_timeout=15):
        self.tmp = tempfile.mkdtemp(prefix="gallery-bb-")
        self.port = free_port()
        self.gallery_path = os.path.join(self.tmp, "gallery.json")
        e = {k: v for k, v in os.environ.items()
             if not k.startswith(("GALLERY_", "KELVO_", "ARKIVE_", "AWS_", "SHARED_AWS_", "R2_", "MODEL_"))}
        e.update({
            "GALLERY_SERVER_ADDR": f"127.0.0.1:{self.port}",
            "KELVO_API_URL": kelvo_url or DEAD_URL + "/api/v2",
            "ARKIVE_ENABLED": "true" if arkive_url else "false",
            "ARKIVE_RPC_URL": arkive_url or DEAD_URL,
            "R2_TRANSIENT_ACCOUNT": DEAD_URL,
            "GALLERY_STORE_PATH": self.gallery_path,
        })
        if presets is not None:
            path = os.path.join(self.tmp, "presets.json")
            with open(path, "w", encoding="utf-8") as f:
                f.write(presets if isinstance(presets, str) else json.dumps(presets))
            e["MODEL_PRESETS_PATH"] = path
        if gallery is not None:
            with open(self.gallery_path, "w", encoding="utf-8") as f:
                f.write(gallery if isinstance(gallery, str) else json.dumps(gallery, indent=2))
        e.update(env or {})
        self.env = e
        self.start_timeout = start_timeout
        self.proc = None
        self._lines = []
        self._lock = threading.Lock()

    def start(self, wait_ready=True):
        self.proc = subprocess.Popen([BINARY], env=self.env, cwd=SOURCE_DIR, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        threading.Thread(target=self._drain, daemon=True).start()
        if wait_ready:
            deadline = time.time() + self.start_timeout
            while time.time() < deadline:
                if self.proc.poll() is not None:
                    raise AssertionError(f"service exited with {self.proc.returncode}: {self.log()}")
                try:
                    if request(self.port, "GET", "/health", timeout=2).status == 200:
                        return self
                except OSError:
                    pass
                time.sleep(0.02)
            raise AssertionError("service did not answer /health in time: " + self.log())
        return self

    def _drain(self):
        for raw in iter(self.proc.stderr.readline, b""):
            with self._lock:
                self._lines.append(raw.decode("utf-8", "replace").rstrip("\n"))

    def log_lines(self):
        """Log lines without their date and time prefix."""
        with self._lock:
            return [l[20:] if len(l) >= 20 and l[4] == "/" else l for l in self._lines]

    def raw_log(self):
        with self._lock:
            return list(self._lines)

    def log(self):
        return "\n".join(self.raw_log())

    def wait_for_log(self, predicate, timeout=5):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if any(predicate(l) for l in self.log_lines()):
                return True
            time.sleep(0.02)
        return False

    def wait_exit(self, timeout=10):
        try:
            return self.proc.wait(timeout=timeout)
        finally:
            time.sleep(0.05)  # let the drain thread take the last lines

    def req(self, method, path, headers=None, body=None, timeout=30):
        return request(self.port, method, path, headers, body, timeout)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(timeout=10)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


class FakeUpstream:
    """A loopback HTTP server whose answers come from `route(method, path, headers, body)`,
    which returns (status, headers_dict, body_bytes_or_str) or None to drop the connection.
    Every request is recorded in `requests` as a dict."""

    def __init__(self, route):
        self.route = route
        self.requests = []
        outer = self

        class H(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def _do(self):
                n = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(n) if n else b""
                rec = {"method": self.command, "path": self.path, "headers": dict(self.headers.items()),
                       "header_list": list(self.headers.items()), "body": body}
                outer.requests.append(rec)
                res = outer.route(self.command, self.path, rec["headers"], body)
                if res is None:
                    self.close_connection = True
                    return
                status, headers, payload = res
                if isinstance(payload, str):
                    payload = payload.encode()
                try:
                    self.send_response(status)
                    for k, v in (headers or {}).items():
                        self.send_header(k, v)
                    self.send_header("Content-Length", str(len(payload)))
                    self.end_headers()
                    self.wfile.write(payload)
                except (BrokenPipeError, ConnectionResetError):
                    pass

            do_GET = do_POST = do_PUT = do_DELETE = _do

            def log_message(self, *a):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"

    def __enter__(self):
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()


def main():
    unittest.main(verbosity=2)
