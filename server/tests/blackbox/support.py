"""Shared harness for the black-box tests: starts build/bin/gallery-api on a loopback port
against loopback fakes, sends requests, and reads the service's log lines.

Only loopback addresses are ever used: the Kelvo API, the registry node and the storage
endpoint point at 127.0.0.1 unless a test passes its own fake.
"""
import fcntl
import http.client
import http.server
import json
import os
import select
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import termios
import threading
import time
import unittest

import api_document

SOURCE_DIR = os.environ.get("GALLERY_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", "..", ".."))
BINARY = os.environ.get("GALLERY_API_BIN") or os.path.join(SOURCE_DIR, "build", "bin", "gallery-api")
# A loopback port nothing listens on: calls to it fail at once with "connection refused".
DEAD_URL = "http://127.0.0.1:9"
# Every answer from a running service is checked against docs/openapi.yaml (api_document.py);
# GALLERY_API_CHECK=0 turns that off.
CHECK_ANSWERS = os.environ.get("GALLERY_API_CHECK", "1") != "0"
_service_ports = set()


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
        answer = Response(r.status, r.getheaders(), r.read())
    finally:
        conn.close()
    if CHECK_ANSWERS and port in _service_ports:
        api_document.document().check(method, path, headers, answer.status, answer.headers, answer.body)
    return answer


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
    answer = b"".join(chunks)
    if CHECK_ANSWERS and port in _service_ports:
        api_document.check_raw(data, answer)
    return answer


def publish_burst_then_kill(service, body, workers=4, per_worker=50, seconds=2, answered_before_kill=20):
    """Publishes from `workers` keep-alive connections (job ids "burst-<worker>-<n>", the body
    from body(job, n)) and SIGKILLs the service once `answered_before_kill` publishes have been
    answered 200, or after `seconds`. Returns the job ids answered 200, in the order seen."""
    answered, problems, lock = [], [], threading.Lock()

    def burst(worker):
        conn = http.client.HTTPConnection("127.0.0.1", service.port, timeout=5)
        deadline = time.time() + seconds
        for n in range(per_worker):
            if time.time() > deadline:
                break
            job = f"burst-{worker}-{n}"
            try:
                conn.request("POST", "/api/gallery", body=json.dumps(body(job, n)))
                r = conn.getresponse()
                data = r.read()
            except OSError:
                break  # the kill ends every connection
            if CHECK_ANSWERS:
                try:
                    api_document.document().check("POST", "/api/gallery", {}, r.status, r.getheaders(), data)
                except AssertionError as err:
                    with lock:
                        problems.append(err)
            if r.status == 200:
                with lock:
                    answered.append(job)
        conn.close()

    threads = [threading.Thread(target=burst, args=(w,)) for w in range(workers)]
    for t in threads:
        t.start()
    deadline = time.time() + seconds
    while time.time() < deadline:
        with lock:
            if len(answered) >= answered_before_kill:
                break
        time.sleep(0.002)
    service.kill()
    for t in threads:
        t.join(10)
    with lock:
        if problems:
            raise problems[0]
        return list(answered)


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
        self._drainer = None

    def command(self):
        """The command line that starts the service; a subclass may wrap it."""
        return [BINARY]

    def start(self, wait_ready=True):
        _service_ports.add(self.port)
        self.proc = subprocess.Popen(self.command(), env=self.env, cwd=SOURCE_DIR, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self._drainer = threading.Thread(target=self._drain, daemon=True)
        self._drainer.start()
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
        # Each read and the lines it completes are taken under the lock, so log_lines() can tell
        # when nothing written so far is still on its way (see _settle).
        fd = self.proc.stderr.fileno()
        partial = b""
        try:
            while True:
                select.select([fd], [], [])
                with self._lock:
                    chunk = os.read(fd, 65536)
                    if not chunk:
                        break
                    *whole, partial = (partial + chunk).split(b"\n")
                    self._lines.extend(l.decode("utf-8", "replace") for l in whole)
        except (OSError, ValueError):  # closed under us by stop()
            pass
        if partial:
            with self._lock:
                self._lines.append(partial.decode("utf-8", "replace"))

    def _settle(self, timeout=2):
        """Waits until every byte the service has written to its log so far has been taken in.
        The service logs before it answers, so after a response this makes the log complete up
        to that response; without it a line could still sit in the pipe."""
        deadline = time.time() + timeout
        while True:
            with self._lock:
                try:
                    pending = struct.unpack("i", fcntl.ioctl(self.proc.stderr.fileno(), termios.FIONREAD,
                                                             b"\0\0\0\0"))[0]
                except (OSError, ValueError, AttributeError):
                    pending = 0  # the pipe is closed: everything was taken in
                if pending == 0 or time.time() >= deadline:
                    return list(self._lines)
            time.sleep(0.005)

    def log_lines(self):
        """Log lines without their date and time prefix, up to everything written so far."""
        return [l[20:] if len(l) >= 20 and l[4] == "/" else l for l in self.raw_log()]

    def raw_log(self):
        if self.proc is None:
            return []
        return self._settle()

    def log(self):
        return "\n".join(self.raw_log())

    def wait_for_log(self, predicate, timeout=5):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if any(predicate(l) for l in self.log_lines()):
                return True
            time.sleep(0.02)
        return False

    def wait_for_log_count(self, line, count, timeout=5):
        """Waits until exactly `line` has been logged `count` times; False if it falls short
        by the deadline or overshoots."""
        deadline = time.time() + timeout
        while True:
            seen = self.log_lines().count(line)
            if seen >= count or time.time() >= deadline:
                return seen == count
            time.sleep(0.02)

    def wait_exit(self, timeout=10):
        code = self.proc.wait(timeout=timeout)
        self._finish_drain()
        return code

    def _finish_drain(self):
        """After the process has ended: takes its last log lines and closes the pipe."""
        if self._drainer is not None:
            self._drainer.join(timeout=5)
            self._drainer = None
        if self.proc and self.proc.stderr and not self.proc.stderr.closed:
            self.proc.stderr.close()

    def pid(self):
        return self.proc.pid

    def threads(self):
        """The number of threads of the running service, from /proc."""
        with open(f"/proc/{self.pid()}/status") as f:
            for line in f:
                if line.startswith("Threads:"):
                    return int(line.split()[1])
        raise AssertionError("no thread count in /proc")

    def kill(self):
        """Ends the service at once (SIGKILL), keeping its files for a restart."""
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(timeout=10)
        self._finish_drain()

    def req(self, method, path, headers=None, body=None, timeout=30):
        return request(self.port, method, path, headers, body, timeout)

    def stop(self):
        self.kill()
        _service_ports.discard(self.port)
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


class RawUpstream:
    """A loopback peer that misbehaves below HTTP. It reads each request (head, then a body of
    Content-Length bytes) and then acts as `behaviour` says, a name or a callable
    `behaviour(request_bytes)` giving a name. `answer` is the proper answer in bytes, or a
    callable `answer(request_bytes)` giving them.

        "answer"     sends the answer whole and closes
        "reset"      sends the first `reset_at` bytes of the answer (half when None, all but the
                     last -n when negative), then resets the connection (RST)
        "stall"      sends nothing and holds the connection until the peer leaves
        "drip"       sends the answer one byte every `drip_interval` seconds, then closes
        "drip-fast"  the same every `fast_interval` seconds
        "garbage"    sends bytes that are not HTTP and closes
        "huge"       answers 200 with a body of `huge_bytes` bytes of JSON-looking text
        "endless"    answers 200 with a chunked body that never ends, until the peer leaves
        "endless-head"  sends a status line and header lines without end, until the peer leaves
        "close"      closes before sending anything
        "half"       sends a status line and half a header, then closes

    Every connection is recorded in `connections` as a dict: "request" (bytes), "accepted"
    (time.monotonic()), "closed_by_peer" (when the peer closed or reset it, or None) and
    "sent" (bytes written)."""

    GARBAGE = b"\x00\xff\xfeSSH-2.0-not-http\r\n\x1b[31m\xc3\x28 binary \x80\x81\r\n\r\n"

    def __init__(self, behaviour="stall", answer=b"", drip_interval=0.2, huge_bytes=32 << 20):
        self.behaviour = behaviour
        self.answer = answer
        self.reset_at = None
        self.drip_interval = drip_interval
        self.fast_interval = 0.005
        self.huge_bytes = huge_bytes
        self.connections = []
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(128)
        self.port = self.sock.getsockname()[1]
        self.url = f"http://127.0.0.1:{self.port}"

    def __enter__(self):
        threading.Thread(target=self._accept, daemon=True).start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self.sock.close()

    def wait_connections(self, n, timeout=5):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self._lock:
                if len(self.connections) >= n:
                    return True
            time.sleep(0.01)
        return False

    def _accept(self):
        while not self._stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    @staticmethod
    def _read_request(conn):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(65536)
            if not chunk:
                return data
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        while len(body) < length:
            chunk = conn.recv(65536)
            if not chunk:
                break
            body += chunk
        return head + b"\r\n\r\n" + body

    @staticmethod
    def _peer_left(conn, timeout):
        """Waits up to `timeout` for the peer to close; True when it did."""
        ready, _, _ = select.select([conn], [], [], timeout)
        if not ready:
            return False
        try:
            return conn.recv(65536) == b""
        except OSError:
            return True

    def _serve(self, conn):
        record = {"request": b"", "accepted": time.monotonic(), "closed_by_peer": None, "sent": 0}
        with self._lock:
            self.connections.append(record)
        try:
            with conn:
                request = record["request"] = self._read_request(conn)
                behaviour = self.behaviour(request) if callable(self.behaviour) else self.behaviour
                answer = self.answer(request) if callable(self.answer) else self.answer
                self._act(conn, behaviour, answer, record)
        except OSError:
            if record["closed_by_peer"] is None:
                record["closed_by_peer"] = time.monotonic()

    @staticmethod
    def _send(conn, data, record):
        conn.sendall(data)
        record["sent"] += len(data)

    def _hold(self, conn, record):
        while not self._stop.is_set():
            if self._peer_left(conn, 0.05):
                record["closed_by_peer"] = time.monotonic()
                return

    def _drip(self, conn, answer, interval, record):
        for i in range(len(answer)):
            if self._stop.is_set():
                return
            if self._peer_left(conn, interval):
                record["closed_by_peer"] = time.monotonic()
                return
            self._send(conn, answer[i:i + 1], record)

    def _act(self, conn, behaviour, answer, record):
        if behaviour == "answer":
            self._send(conn, answer, record)
        elif behaviour == "reset":
            cut = len(answer) // 2 if self.reset_at is None else self.reset_at
            self._send(conn, answer[:cut], record)
            time.sleep(0.05)
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        elif behaviour == "stall":
            self._hold(conn, record)
        elif behaviour == "drip":
            self._drip(conn, answer, self.drip_interval, record)
        elif behaviour == "drip-fast":
            self._drip(conn, answer, self.fast_interval, record)
        elif behaviour == "garbage":
            self._send(conn, self.GARBAGE, record)
        elif behaviour == "huge":
            self._send(conn, b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                       % self.huge_bytes, record)
            start = b'[{"name":"'  # a string that the body ends inside
            self._send(conn, start[:self.huge_bytes], record)
            left = self.huge_bytes - len(start)
            while left > 0:
                self._send(conn, b"x" * min(left, 1 << 20), record)
                left -= 1 << 20
        elif behaviour == "endless":
            self._send(conn, b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                       b"Transfer-Encoding: chunked\r\n\r\n", record)
            chunk = b"100000\r\n" + b"z" * 0x100000 + b"\r\n"
            while not self._stop.is_set():
                self._send(conn, chunk, record)
        elif behaviour == "endless-head":
            self._send(conn, b"HTTP/1.1 200 OK\r\n", record)
            line = b"X-Padding: " + b"p" * 1000 + b"\r\n"
            while not self._stop.is_set():
                self._send(conn, line, record)
        elif behaviour == "close":
            pass
        elif behaviour == "half":
            self._send(conn, b"HTTP/1.1 200 OK\r\nContent-Le", record)
        else:
            raise AssertionError(f"unknown behaviour {behaviour!r}")


def main():
    unittest.main(verbosity=2)
