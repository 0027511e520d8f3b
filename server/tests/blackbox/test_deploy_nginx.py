"""deploy/nginx-gallery-api.conf in front of the real service, on loopback: a real nginx (Debian's
nginx-light) started with a temporary prefix and configuration made from the site file (only its
ports, certificate paths and upstream address are changed), TLS with a throwaway self-signed
certificate made by openssl here. Checks TLS termination, that the service's answers pass
unchanged (they are checked against the API document too), CORS preflights, keep-alive to the
upstream, bodies up to the service's limit, and nginx's own answers in the service's shape."""
import http.client
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import api_document  # noqa: E402
from support import SOURCE_DIR, Service, free_port, main  # noqa: E402

SITE = os.path.join(SOURCE_DIR, "deploy", "nginx-gallery-api.conf")
NGINX = shutil.which("nginx") or "/usr/sbin/nginx"


def site_for_test(port_tls, port_plain, upstream_port, cert, key):
    """The site file with its deployment values replaced by the test's; each replacement must
    hit, so the test follows the file."""
    with open(SITE, encoding="utf-8") as f:
        text = f.read()
    for pattern, repl in (
        (r"listen 443 ssl;", f"listen 127.0.0.1:{port_tls} ssl;"),
        (r"\n\s*listen \[::\]:443 ssl;", ""),
        (r"listen 80;", f"listen 127.0.0.1:{port_plain};"),
        (r"\n\s*listen \[::\]:80;", ""),
        (r"ssl_certificate /etc/ssl/certs/gallery\.example\.org\.pem;", f"ssl_certificate {cert};"),
        (r"ssl_certificate_key /etc/ssl/private/gallery\.example\.org\.key;", f"ssl_certificate_key {key};"),
        (r"server 127\.0\.0\.1:4000;", f"server 127.0.0.1:{upstream_port};"),
    ):
        text, n = re.subn(pattern, repl, text)
        if n != 1:
            raise AssertionError(f"{SITE}: expected one match of {pattern!r}, found {n}")
    return text


def established_to(port):
    """Local ports of ESTABLISHED IPv4 TCP connections whose remote end is 127.0.0.1:`port`."""
    out = set()
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            local, remote, state = fields[1], fields[2], fields[3]
            if state == "01" and remote == f"0100007F:{port:04X}":
                out.add(int(local.split(":")[1], 16))
    return out


class Nginx(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.exists(NGINX):
            raise AssertionError("nginx is not installed: run scripts/setup.sh (it installs nginx-light)")
        cls.tmp = tempfile.mkdtemp(prefix="gallery-nginx-")
        os.chmod(cls.tmp, 0o755)  # nginx workers may run as another user
        cls.cert = os.path.join(cls.tmp, "cert.pem")
        cls.key = os.path.join(cls.tmp, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                        "-subj", "/CN=gallery.test", "-addext", "subjectAltName=IP:127.0.0.1,DNS:gallery.test",
                        "-keyout", cls.key, "-out", cls.cert], check=True, capture_output=True)
        # Gallery writes limited (no other case here writes), nginx on loopback trusted: the site's
        # X-Forwarded-For line is what tells visitors apart.
        cls.s = Service(env={"GALLERY_RATE_LIMITS": "writes=2/h:2", "GALLERY_TRUSTED_PROXIES": "127.0.0.1"}).start()
        cls.tls_port, cls.plain_port = free_port(), free_port()
        with open(os.path.join(cls.tmp, "site.conf"), "w", encoding="utf-8") as f:
            f.write(site_for_test(cls.tls_port, cls.plain_port, cls.s.port, cls.cert, cls.key))
        user = "user root;\n" if os.geteuid() == 0 else ""
        conf = os.path.join(cls.tmp, "nginx.conf")
        with open(conf, "w", encoding="utf-8") as f:
            f.write(f"""{user}worker_processes 1;
error_log {cls.tmp}/error.log warn;
pid {cls.tmp}/nginx.pid;
events {{ worker_connections 256; }}
http {{
    default_type application/octet-stream;
    access_log off;
    client_body_temp_path {cls.tmp}/body;
    proxy_temp_path {cls.tmp}/proxy;
    fastcgi_temp_path {cls.tmp}/fastcgi;
    uwsgi_temp_path {cls.tmp}/uwsgi;
    scgi_temp_path {cls.tmp}/scgi;
    include {cls.tmp}/site.conf;
}}
""")
        test = subprocess.run([NGINX, "-t", "-p", cls.tmp, "-c", conf], capture_output=True, text=True)
        if test.returncode != 0:
            cls.s.stop()
            raise AssertionError("nginx -t refused the site: " + test.stderr)
        cls.nginx = subprocess.Popen([NGINX, "-p", cls.tmp, "-c", conf, "-g", "daemon off;"],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
        deadline = time.time() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", cls.tls_port), timeout=1).close()
                break
            except OSError:
                if time.time() > deadline or cls.nginx.poll() is not None:
                    cls.tearDownClass()
                    raise AssertionError("nginx did not start")
                time.sleep(0.05)
        cls.tls = ssl.create_default_context(cafile=cls.cert)

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "nginx", None) and cls.nginx.poll() is None:
            cls.nginx.send_signal(signal.SIGQUIT)  # graceful stop
            try:
                cls.nginx.wait(10)
            except subprocess.TimeoutExpired:
                cls.nginx.kill()
                cls.nginx.wait()
        cls.s.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def connect(self):
        return http.client.HTTPSConnection("127.0.0.1", self.tls_port, context=self.tls, timeout=30)

    def exchange(self, conn, method, path, headers=None, body=None, check=True):
        conn.request(method, path, body=body, headers=headers or {})
        r = conn.getresponse()
        data = r.read()
        if check:
            api_document.document().check(method, path, headers or {}, r.status, r.getheaders(), data)
        return r, data

    def test_visitors_are_told_apart_through_the_site(self):
        def deletes(source, forged, n):
            statuses = []
            for i in range(n):
                conn = http.client.HTTPSConnection("127.0.0.1", self.tls_port, context=self.tls, timeout=30,
                                                   source_address=(source, 0))
                try:
                    headers = {"X-Forwarded-For": f"198.51.100.{i}"} if forged else {}
                    r, _ = self.exchange(conn, "DELETE", "/api/gallery/nope", headers)
                    statuses.append(r.status)
                    if r.status == 429:
                        self.assertEqual(r.getheader("RateLimit-Policy"), '"writes";q=2;w=3600')
                finally:
                    conn.close()
            return [s == 429 for s in statuses]

        # What a visitor writes in X-Forwarded-For itself is left of what nginx appends: a new
        # value each time does not make it a new client.
        self.assertEqual(deletes("127.0.0.9", True, 4), [False, False, True, True])
        # Another visitor through the same nginx has its own allowance.
        self.assertEqual(deletes("127.0.0.10", False, 2), [False, False])

    def test_answers_pass_through_tls_unchanged(self):
        conn = self.connect()
        try:
            for method, path, status, body in (
                ("GET", "/health", 200, b'{"status":"ok"}\n'),
                ("GET", "/api/gallery/nope", 404, b'{"error":"gallery item not found","status":404}\n'),
                ("GET", "/nowhere", 404, b"404 page not found\n"),
                ("PUT", "/api/gallery/x", 405, b""),
            ):
                with self.subTest(method=method, path=path):
                    direct = self.s.req(method, path)
                    r, data = self.exchange(conn, method, path)
                    self.assertEqual((r.status, data), (status, body))
                    self.assertEqual((direct.status, direct.body), (r.status, data))
                    self.assertEqual(r.getheader("Content-Type"), direct.header("Content-Type"))
            self.assertEqual(conn.sock.version() in ("TLSv1.2", "TLSv1.3"), True)
        finally:
            conn.close()

    def test_plain_http_redirects_to_https(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.plain_port, timeout=10)
        conn.request("GET", "/api/gallery?limit=2", headers={"Host": "gallery.test"})
        r = conn.getresponse()
        r.read()
        conn.close()
        self.assertEqual(r.status, 301)
        self.assertEqual(r.getheader("Location"), "https://gallery.test/api/gallery?limit=2")

    def test_cors_preflight_reaches_the_service(self):
        conn = self.connect()
        try:
            headers = {"Origin": "https://front.example", "Access-Control-Request-Method": "delete",
                       "Access-Control-Request-Headers": "content-type, x-wallet-address"}
            r, data = self.exchange(conn, "OPTIONS", "/api/gallery/abc", headers)
            self.assertEqual((r.status, data), (200, b""))
            self.assertEqual(r.getheader("Access-Control-Allow-Methods"), "DELETE")
            self.assertEqual(r.getheader("Access-Control-Allow-Headers"), "Content-Type, X-Wallet-Address")
            self.assertEqual(r.getheader("Access-Control-Allow-Origin"), "*")
            # An actual request from a browser keeps its CORS headers through the proxy.
            r, _ = self.exchange(conn, "GET", "/health", {"Origin": "https://front.example"})
            self.assertEqual(r.getheader("Access-Control-Allow-Credentials"), "true")
        finally:
            conn.close()

    def test_upstream_connection_is_kept_alive(self):
        # New client connections each time: only nginx's own pool can carry the requests on
        # one upstream connection.
        seen = []
        for _ in range(15):
            conn = self.connect()
            try:
                r, _ = self.exchange(conn, "GET", "/health")
                self.assertEqual(r.status, 200)
            finally:
                conn.close()
            seen.append(established_to(self.s.port))
        self.assertEqual(len(seen[-1]), 1, seen)
        self.assertEqual(seen[0], seen[-1], "nginx opened a new upstream connection per request")

    def test_bodies_up_to_the_service_limit(self):
        conn = self.connect()
        try:
            # 3 MiB of source image: over nginx's default 1 MiB, under the jobs route's limit, so
            # the service itself answers (unknown model) after reading the whole body.
            image = "A" * (3 << 20)
            body = json.dumps({"modelId": "no such model", "prompt": "p", "sourceImage": image})
            r, data = self.exchange(conn, "POST", "/api/jobs", {"Content-Type": "application/json"}, body)
            self.assertEqual((r.status, json.loads(data)),
                             (400, {"error": "unknown model: no such model", "status": 400}))
        finally:
            conn.close()
        # Over the largest limit of any route: nginx refuses on the declared length, in the
        # service's error shape.
        conn = self.connect()
        try:
            conn.putrequest("POST", "/api/jobs")
            conn.putheader("Content-Type", "application/json")
            conn.putheader("Content-Length", str((32 << 20) + 1))
            conn.endheaders()
            r = conn.getresponse()
            data = r.read()
            api_document.document().check("POST", "/api/jobs", {}, r.status, r.getheaders(), data)
            self.assertEqual((r.status, data), (413, b'{"error":"request body too large","status":413}\n'))
        finally:
            conn.close()


if __name__ == "__main__":
    main()
