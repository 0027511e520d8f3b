#!/usr/bin/env python3
"""Performance anchors for the gallery service (side-by-side, one run, ratios).

    SERVER_BIN=/path/to/service python3 bench/anchors/bench.py
    python3 bench/anchors/bench.py --self-test          # Go baseline in the service slot
    python3 bench/anchors/bench.py --quick --self-test  # fast smoke run (~3 min)

Servers, all on loopback with their own temp dirs:
  service  SERVER_BIN (or, with --self-test, a second Go baseline process)
  go       baseline/main.go, built here offline (standard library only)
  nginx    nginx-light as an unprivileged foreground process, static 16-byte /health
  upstream a second nginx (static files) as the fast Kelvo API of the job_status and
           models scenarios; service and go both call it

See README.md beside this file for what every figure means. It is run by hand, not
by a test runner; it takes about
8.5 minutes with the defaults and never talks to anything but 127.0.0.1.
"""
import argparse
import hashlib
import json
import os
import random
import resource
import selectors
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # leave no __pycache__ beside this file
sys.path.insert(0, HERE)
import harness  # noqa: E402  (fake_kelvo for the slow-upstream scenario)

CLK = os.sysconf("SC_CLK_TCK")
PAGE_KB = os.sysconf("SC_PAGE_SIZE") // 1024
NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
WRK = shutil.which("wrk") or "/usr/bin/wrk"
GO = shutil.which("go") or "/usr/bin/go"


def log(*a):
    print(*a, flush=True)


def free_port():
    return harness.free_port()


def median(xs):
    xs = [x for x in xs if x is not None]
    return statistics.median(xs) if xs else None


def pct(sorted_xs, p):
    """Nearest-rank percentile of an ascending list."""
    if not sorted_xs:
        return None
    k = max(0, min(len(sorted_xs) - 1, int(-(-p * len(sorted_xs) // 100)) - 1))
    return sorted_xs[k]


def fmt(x, nd=2):
    if x is None:
        return "n/a"
    if isinstance(x, float):
        return f"{x:.{nd}f}"
    return str(x)


# ---------------------------------------------------------------------------
# gallery data
# ---------------------------------------------------------------------------
SUBJECTS = [
    "a lone lighthouse keeper standing on a basalt cliff", "an astronaut tending a greenhouse on Mars",
    "a red fox curled up in fresh snow", "a cyberpunk street market at night", "a cozy café terrace in Montmartre",
    "an ancient library carved into a mountain", "a koi pond under falling cherry blossoms",
    "a steampunk airship docking at a floating city", "a portrait of an elderly fisherman with a weathered face",
    "a bioluminescent jellyfish drifting through a dark ocean", "a knight resting beside a moss-covered ruin",
    "a tiny robot watering a sunflower", "a desert caravan crossing dunes at dusk", "a glass teapot with blooming tea",
    "a wolf howling at an aurora", "a Victorian greenhouse full of orchids", "a samurai walking through bamboo rain",
    "a city skyline reflected in a puddle", "a hot-air balloon festival over Cappadocia", "a snowy alpine village",
]
STYLES = [
    "highly detailed", "cinematic lighting", "volumetric fog", "golden hour", "shot on 35mm film",
    "octane render", "unreal engine 5", "studio ghibli inspired", "oil painting on canvas", "watercolor wash",
    "ultra realistic", "8k resolution", "sharp focus", "depth of field", "bokeh background", "dramatic rim light",
    "soft pastel palette", "art nouveau ornaments", "isometric view",
    "wide-angle lens", "macro photography", "trending on artstation", "concept art", "hyperrealistic skin texture",
    "award-winning composition", "intricate filigree", "matte painting", "muted earth tones", "soft shadows",
]
# phrases with characters that need escaping or are non-ASCII; about one prompt in four gets one
RARE = ["black & white photography", "ray tracing & global illumination", "neon \"open\" sign glowing",
        "naïve folk-art style", "Ōkami-style ink brushwork", "moody — almost noir", "<lora:detail:0.6>"]
NEGATIVES = [
    "blurry, low quality, distorted, watermark, text, signature",
    "lowres, bad anatomy, bad hands, extra fingers, missing fingers, cropped, worst quality",
    "ugly, deformed, noisy, jpeg artifacts, oversaturated",
    "nsfw, nude, gore, disfigured, poorly drawn face, mutation, extra limbs",
]
MODELS = [
    ("flux.1-dev", "FLUX.1 Dev", "image"), ("juggernaut-xl", "Juggernaut XL", "image"),
    ("sdxl-turbo", "SDXL Turbo", "image"), ("flux.1-kontext-dev", "FLUX.1 Kontext Dev", "image"),
    ("wan2.2-t2v-a14b", "WAN 2.2 Text-to-Video", "video"), ("wan2.2-i2v-a14b", "WAN 2.2 Image-to-Video", "video"),
    ("ltx-video", "LTX Video", "video"),
]


def _uuid(rng):
    h = "%032x" % rng.getrandbits(128)
    return f"{h[:8]}-{h[8:12]}-4{h[13:16]}-a{h[17:20]}-{h[20:32]}"


def _prompt(rng):
    target = rng.randint(200, 400)
    parts = [rng.choice(SUBJECTS)]
    while len(", ".join(parts).encode()) < target:
        parts.append(rng.choice(STYLES))
    if rng.random() < 0.25:
        parts.insert(rng.randint(1, len(parts)), rng.choice(RARE))
    p = ", ".join(parts)
    while len(p.encode()) > 400:
        p = p.rsplit(" ", 1)[0].rstrip(",")
    while len(p.encode()) < 200:
        p += ", fine detail"
    return p


def _media_url(rng, gid, video):
    ext = "mp4" if video else "webp"
    sig = "%064x" % rng.getrandbits(256)
    return (f"https://media.example.invalid/tessel-permanent/{gid}.{ext}?X-Amz-Algorithm=AWS4-HMAC-SHA256"
            f"&X-Amz-Credential=EXAMPLEKEY%2F20251201%2Fauto%2Fs3%2Faws4_request&X-Amz-Date=20251201T120000Z"
            f"&X-Amz-Expires=3600&X-Amz-SignedHeaders=host&X-Amz-Signature={sig}")


def make_gallery(seed=20251201, n=500, n_public=400):
    rng = random.Random(seed)
    wallets = ["0x" + "%040x" % rng.getrandbits(160) for _ in range(40)]
    wallets = [w if i % 3 else "0x" + "".join(c.upper() if rng.random() < .5 else c for c in w[2:])
               for i, w in enumerate(wallets)]
    private = set(rng.sample(range(n), n - n_public))
    t = 1764590400000  # 2025-12-01T12:00:00Z, newest first from here
    items = []
    for i in range(n):
        mid, mname, mtype = rng.choice(MODELS)
        it = {"jobId": _uuid(rng), "modelId": mid, "modelName": mname, "prompt": _prompt(rng)}
        if rng.random() < 0.6:
            it["negativePrompt"] = rng.choice(NEGATIVES)
        it["type"] = mtype
        it["isNsfw"] = rng.random() < 0.05
        it["isPublic"] = i not in private
        if rng.random() < 0.7:
            it["walletAddress"] = rng.choice(wallets)
        it["createdAt"] = t
        t -= rng.randint(30_000, 7_200_000)
        if rng.random() < 0.4:
            gids = [_uuid(rng) for _ in range(1 if mtype == "video" else rng.randint(1, 2))]
            it["generationIds"] = gids
            if rng.random() < 0.75:
                it["mediaUrls"] = [_media_url(rng, g, mtype == "video") for g in gids]
        items.append(it)
    return items


def encode_gallery_file(items):
    """The gallery file form: indented by two blanks, ': ', no final line feed,
    non-ASCII as is, and "<", ">", "&", U+2028, U+2029 escaped as \\u003c etc."""
    s = json.dumps(items, indent=2, ensure_ascii=False)
    for ch, esc in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                    ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        s = s.replace(ch, esc)
    return s.encode("utf-8")


POST_ITEM = {
    "modelId": "flux.1-dev", "modelName": "FLUX.1 Dev",
    "prompt": ("a weathered stone bridge over a misty river at dawn, willow branches, soft diffuse light, "
               "highly detailed, cinematic composition, shot on 35mm film, muted earth tones, gentle fog, "
               "a heron standing in the shallows, ripples catching the first light, 8k resolution, sharp focus"),
    "negativePrompt": "blurry, low quality, distorted, watermark, text, signature",
    "type": "image", "isNsfw": False, "isPublic": True,
    "walletAddress": "0x8ba1f109551bd432803012645ac136ddd64dba72",
}


# ---------------------------------------------------------------------------
# fast upstream answers (Kelvo API) for the job_status and models scenarios
# ---------------------------------------------------------------------------
def default_presets():
    """The service's shipped presets file: beside the working directory (the project's root) or above
    the binary named by SERVER_BIN (<root>/build/bin/<binary>)."""
    rel = os.path.join("server", "config", "model_presets.json")
    bin_ = os.environ.get("SERVER_BIN", "")
    for root in (os.getcwd(), os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(bin_))))
                 if bin_ else None):
        if root and os.path.isfile(os.path.join(root, rel)):
            return os.path.join(root, rel)
    return os.path.join(os.getcwd(), rel)


DEFAULT_PRESETS = default_presets()
UPSTREAM_JOB_ID = "5b1f0e1c-7d2a-4c3e-9f80-2a6b3c4d5e6f"


def _presigned(gid, sig):
    return (f"https://media.example.invalid/tessel-transient/{gid}.webp?X-Amz-Algorithm=AWS4-HMAC-SHA256"
            f"&X-Amz-Credential=EXAMPLEKEY%2F20251201%2Fauto%2Fs3%2Faws4_request&X-Amz-Date=20251201T120000Z"
            f"&X-Amz-Expires=1800&X-Amz-SignedHeaders=host&X-Amz-Signature={sig}")


# a finished job with two image generations: links with "&" (escaped in the view),
# one seed as a string and one as a number (the view writes 3150112083 as "3.150112083e+09"),
# one link in "img" and one in "img_url", and members that the client ignores
UPSTREAM_JOB_STATUS = json.dumps({
    "finished": 2, "processing": 0, "restarted": 0, "waiting": 0, "done": True, "faulted": False,
    "wait_time": 0, "queue_position": 0, "kudos": 24.0, "is_possible": True,
    "generations": [
        {"worker_id": "0f6c2a54-3b1e-4d8f-a2c7-91e0b5d3f4a6", "worker_name": "gpu-node-07 (RTX 4090)",
         "model": "FLUX.1-dev", "state": "ok",
         "img": _presigned("c3d9a0e2-61f4-4b7a-8e15-2f0d4c6b8a91", "9f" * 32),
         "seed": "2813307521", "id": "c3d9a0e2-61f4-4b7a-8e15-2f0d4c6b8a91", "censored": False,
         "gen_metadata": [], "mime": "image/webp"},
        {"worker_id": "7a1e9c3d-5b2f-4e8a-b6d4-0c9f2e1a3b57", "worker_name": "gpu-node-12 (A100)",
         "model": "FLUX.1-dev", "state": "ok", "img": "",
         "img_url": _presigned("e8b4f1a7-2c6d-4a93-b0e5-7d1c3f9a2b64", "4e" * 32),
         "seed": 3150112083, "id": "e8b4f1a7-2c6d-4a93-b0e5-7d1c3f9a2b64", "censored": False,
         "gen_metadata": [{"type": "batch_index", "value": "1"}], "mime": "image/webp"},
    ],
    "shared": False, "id": UPSTREAM_JOB_ID, "message": "",
}).encode()

# live statistics: 20 entries under Kelvo names, matched to the shipped presets
# exactly, by letter case, through the alias table and with separators ignored, plus names
# that match no preset; numbers as JSON numbers and as quoted numbers. Six entries are busy
# (workers or queue above 0), so every GET /api/models writes six "Kelvo API: ..." log lines.
# (name, count, queued, eta, type)
UPSTREAM_STATS = [
    ("wan2_2_ti2v_5b", "2", 1, "45.5", "video"), ("wan2.2-t2v-14b", 0, 0, 0, "video"),
    ("WAN2.2-T2V-A14B-HQ", 0, 0, 0, "video"), ("ltx-video", 0, 0, 0, "video"),
    ("flux1-dev", 5, 12, 30.25, "image"), ("krea", 0, 0, 0, "image"),
    ("flux_kontext_dev_basic", "0", "0", "0", "image"), ("flux.1-schnell", 4, 0, 3.5, "image"),
    ("chroma_final", 0, 0, None, "image"), ("SDXL", 6, 3, 8.75, "image"),
    ("ICBINP XL", 0, 2, 0, "image"), ("juggernaut xl", 0, 0, 0, "image"),
    ("AnimagineXL", 0, 0, 0, "image"), ("stable_diffusion", 9, 1, 6, "image"),
    ("stable-diffusion-2.1", 0.9, 0, 0, "image"), ("Deliberate", "0", 0, "0", "image"),
    ("realistic vision", 0, 0, 0, "image"), ("icbinp", 0, 0, 0, "image"),
    ("Epic Diffusion", 0, 0, 0, "image"), ("Pony Diffusion V6 XL", 0, 0, 0, "image"),
]
UPSTREAM_MODELS = json.dumps([
    {"performance": round(1000.0 * (i + 1) / 7, 1), "queued": q, "jobs": float(i % 4), "eta": eta,
     "type": typ, "name": name, "count": count}
    for i, (name, count, q, eta, typ) in enumerate(UPSTREAM_STATS)]).encode()


def load_presets(path):
    """Bytes of the presets file given to both servers in the upstream scenarios."""
    try:
        with open(path, "rb") as f:
            raw = f.read()
        if not isinstance(json.loads(raw), list):
            raise ValueError("not a JSON array")
        return path, raw
    except (OSError, ValueError) as e:
        log(f"# presets file {path} unusable ({e}); the models scenario lists no presets")
        return None, b"[]"


# ---------------------------------------------------------------------------
# /proc figures
# ---------------------------------------------------------------------------
def _stat_fields(pid):
    with open(f"/proc/{pid}/stat", "rb") as f:
        s = f.read()
    return s[s.rfind(b")") + 2:].split()


def tree_pids(pid):
    kids = {}
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                ppid = int(_stat_fields(d)[1])
            except (OSError, IndexError, ValueError):
                continue
            kids.setdefault(ppid, []).append(int(d))
    out, i = [pid], 0
    while i < len(out):
        out.extend(kids.get(out[i], []))
        i += 1
    return out


def tree_stats(pids):
    """(rss_kb, threads, cpu_ticks) summed over the given processes."""
    rss = thr = cpu = 0
    for p in pids:
        try:
            f = _stat_fields(p)
        except OSError:
            continue
        cpu += int(f[11]) + int(f[12])
        thr += int(f[17])
        rss += int(f[21]) * PAGE_KB
    return rss, thr, cpu


# ---------------------------------------------------------------------------
# raw HTTP/1.1 client (keep-alive, Content-Length or chunked)
# ---------------------------------------------------------------------------
class RawConn:
    def __init__(self, port, timeout=2.0):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = bytearray()

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def _fill(self):
        d = self.sock.recv(262144)
        if not d:
            raise ConnectionError("connection closed by server")
        self.buf += d

    def _line(self):
        while True:
            i = self.buf.find(b"\r\n")
            if i >= 0:
                ln = bytes(self.buf[:i])
                del self.buf[:i + 2]
                return ln
            self._fill()

    def request(self, method, path, body=None):
        head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        if body is not None:
            head += f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
        self.sock.sendall(head.encode() + b"\r\n" + (body or b""))
        return self.read_response(method)

    def read_response(self, method="GET"):
        while True:
            i = self.buf.find(b"\r\n\r\n")
            if i >= 0:
                break
            self._fill()
        head = bytes(self.buf[:i]).decode("latin-1").split("\r\n")
        del self.buf[:i + 4]
        status = int(head[0].split()[1])
        hdrs = []
        for ln in head[1:]:
            k, _, v = ln.partition(":")
            hdrs.append((k.strip(), v.strip()))
        h = {k.lower(): v for k, v in hdrs}
        if method == "HEAD" or status in (204, 304) or status < 200:
            return status, hdrs, b""
        if "chunked" in h.get("transfer-encoding", "").lower():
            body = bytearray()
            while True:
                size = int(self._line().split(b";")[0], 16)
                if size == 0:
                    while self._line() != b"":
                        pass
                    return status, hdrs, bytes(body)
                while len(self.buf) < size + 2:
                    self._fill()
                body += self.buf[:size]
                del self.buf[:size + 2]
        if "content-length" in h:
            n = int(h["content-length"])
            while len(self.buf) < n:
                self._fill()
            body = bytes(self.buf[:n])
            del self.buf[:n]
            return status, hdrs, body
        try:  # read to close
            while True:
                self._fill()
        except ConnectionError:
            pass
        body = bytes(self.buf)
        self.buf.clear()
        return status, hdrs, body


def one_request(port, method, path, body=None, timeout=5.0):
    c = RawConn(port, timeout)
    try:
        return c.request(method, path, body)
    finally:
        c.close()


def probe_latency(port, path, n, timeout=2.0, max_fail=3, budget_s=20.0):
    """n sequential requests on one keep-alive connection; latency in ms."""
    lat, fails, conn = [], 0, None
    t_end = time.monotonic() + budget_s
    for _ in range(n):
        if time.monotonic() > t_end:
            break
        try:
            if conn is None:
                conn = RawConn(port, timeout)
            t0 = time.perf_counter()
            st, _, _ = conn.request("GET", path)
            lat.append((time.perf_counter() - t0) * 1000.0)
            if st != 200:
                fails += 1
        except (OSError, ValueError, IndexError):
            fails += 1
            if conn:
                conn.close()
            conn = None
            if fails >= max_fail:
                break
    if conn:
        conn.close()
    lat.sort()
    return {"n": len(lat), "fails": fails, "p50_ms": pct(lat, 50), "p99_ms": pct(lat, 99),
            "max_ms": lat[-1] if lat else None}


def probe(port, path, n, batches):
    """`batches` probe_latency runs of n requests; medians of the per-batch p50 and p99
    (one stray stall on this shared machine then moves the figure less)."""
    bs = [probe_latency(port, path, n) for _ in range(max(1, batches))]
    return {"n": sum(b["n"] for b in bs), "fails": sum(b["fails"] for b in bs),
            "p50_ms": median([b["p50_ms"] for b in bs]), "p99_ms": median([b["p99_ms"] for b in bs]),
            "max_ms": max((b["max_ms"] for b in bs if b["max_ms"] is not None), default=None),
            "batches": bs}


# ---------------------------------------------------------------------------
# server processes
# ---------------------------------------------------------------------------
class Srv:
    """One server process in its own temp dir; stderr to a file (not a pipe)."""

    def __init__(self, name, kind, binary, root, gallery_bytes=None, kelvo_url=None, nginx_workers=2,
                 presets_bytes=None, upstream_files=None):
        self.name, self.kind, self.binary = name, kind, binary
        self.dir = tempfile.mkdtemp(prefix=f"{name}-", dir=root)
        self.port = free_port()
        self.proc = None
        self.pids = None
        self.errf = None
        if kind in ("nginx", "upstream"):
            os.chmod(self.dir, 0o777)
            self.conf = os.path.join(self.dir, "nginx.conf")
            if kind == "upstream":  # static files under www/, e.g. www/api/v2/status/models
                for rel, data in (upstream_files or {}).items():
                    fp = os.path.join(self.dir, "www", rel)
                    os.makedirs(os.path.dirname(fp), exist_ok=True)
                    with open(fp, "wb") as f:
                        f.write(data)
                    os.chmod(fp, 0o644)
                for dp, _, _ in os.walk(os.path.join(self.dir, "www")):
                    os.chmod(dp, 0o755)
            with open(self.conf, "w") as f:
                f.write((UPSTREAM_CONF if kind == "upstream" else NGINX_CONF).format(
                    d=self.dir, port=self.port, workers=nginx_workers))
            self.argv = [NGINX, "-p", self.dir + "/", "-c", self.conf, "-e", os.path.join(self.dir, "error.log")]
            if os.geteuid() == 0:
                self.argv = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"] + self.argv
            self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        else:
            self.gallery_path = os.path.join(self.dir, "gallery.json")
            if gallery_bytes is not None:
                with open(self.gallery_path, "wb") as f:
                    f.write(gallery_bytes)
            presets = os.path.join(self.dir, "presets.json")
            with open(presets, "wb") as f:
                f.write(presets_bytes if presets_bytes is not None else b"[]")
            self.argv = [binary]
            # same environment rules as harness.py: loopback only
            self.env = {
                "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                "TZ": os.environ.get("TZ", "UTC"),
                "GALLERY_SERVER_ADDR": f"127.0.0.1:{self.port}",
                "KELVO_API_URL": kelvo_url or "http://127.0.0.1:9/api/v2",
                "ARKIVE_ENABLED": "false",
                "ARKIVE_RPC_URL": "http://127.0.0.1:9",
                "R2_TRANSIENT_ACCOUNT": "http://127.0.0.1:9",
                "MODEL_PRESETS_PATH": presets,
                "GALLERY_STORE_PATH": self.gallery_path,
            }

    def start(self, timeout=15.0):
        """Start and wait for the first 200 on GET /health; returns seconds taken."""
        self.errf = open(os.path.join(self.dir, "stderr.log"), "ab")
        t0 = time.perf_counter()
        self.proc = subprocess.Popen(self.argv, cwd=self.dir, env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=self.errf, stderr=self.errf, start_new_session=True)
        deadline = t0 + timeout
        while time.perf_counter() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"{self.name} exited with {self.proc.returncode}: {self.stderr_tail()}")
            try:
                st, _, _ = one_request(self.port, "GET", "/health", timeout=1.0)
                if st == 200:
                    dt = time.perf_counter() - t0
                    self.pids = None
                    return dt
            except (OSError, ValueError, IndexError):
                pass
            time.sleep(0.001)
        raise RuntimeError(f"{self.name}: no 200 on /health within {timeout}s: {self.stderr_tail()}")

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def stats(self):
        if not self.alive():
            return None, None, None
        if self.pids is None or self.kind in ("nginx", "upstream"):
            self.pids = tree_pids(self.proc.pid)
        return tree_stats(self.pids)

    def stderr_tail(self, n=600):
        try:
            with open(os.path.join(self.dir, "stderr.log"), "rb") as f:
                return f.read()[-n:].decode("utf-8", "replace")
        except OSError:
            return ""

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=5)
        if self.errf:
            self.errf.close()
            self.errf = None


NGINX_CONF = """daemon off;
master_process on;
worker_processes {workers};
pid {d}/nginx.pid;
error_log {d}/error.log warn;
worker_rlimit_nofile 8192;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  server_tokens off;
  keepalive_requests 1000000;
  client_body_temp_path {d}/body;
  proxy_temp_path {d}/proxy;
  fastcgi_temp_path {d}/fastcgi;
  uwsgi_temp_path {d}/uwsgi;
  scgi_temp_path {d}/scgi;
  server {{
    listen 127.0.0.1:{port};
    location = /health {{ default_type application/json; return 200 '{{"status":"ok"}}\\n'; }}
    location / {{ return 404; }}
  }}
}}
"""

# the fast Kelvo API of the job_status and models scenarios: static files under www/, served
# as application/json on keep-alive connections (open_file_cache keeps them open); /health only
# for Srv.start()
UPSTREAM_CONF = """daemon off;
master_process on;
worker_processes {workers};
pid {d}/nginx.pid;
error_log {d}/error.log warn;
worker_rlimit_nofile 8192;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  server_tokens off;
  keepalive_requests 1000000;
  keepalive_timeout 300s;
  sendfile on;
  tcp_nodelay on;
  etag off;
  open_file_cache max=64 inactive=600s;
  open_file_cache_valid 600s;
  default_type application/json;
  client_body_temp_path {d}/body;
  proxy_temp_path {d}/proxy;
  fastcgi_temp_path {d}/fastcgi;
  uwsgi_temp_path {d}/uwsgi;
  scgi_temp_path {d}/scgi;
  server {{
    listen 127.0.0.1:{port} backlog=1024;
    root {d}/www;
    location = /health {{ return 200 '{{"status":"ok"}}\\n'; }}
    location ^~ /api/v2/generate/status/ {{ try_files /api/v2/generate/status.json =404; }}
    location = /api/v2/status/models {{ }}
    location / {{ return 404; }}
  }}
}}
"""


# ratios reported: the service against each yardstick, and (with --control) a second Go
# baseline process against the first, which shows the noise of the day in the same run
PAIRS = [("service", "go"), ("service", "nginx"), ("go2", "go")]
# one letter per server in published job ids, so every server's gallery file has the same size
CODE = {"service": "S", "go": "G", "go2": "C", "nginx": "N"}


def build_go_baseline(root):
    src = os.path.join(HERE, "baseline", "main.go")
    with open(src, "rb") as f:
        h = hashlib.sha256(f.read()).hexdigest()[:16]
    out_dir = os.path.join(tempfile.gettempdir(), f"perf-baseline-{h}")
    out = os.path.join(out_dir, "baseline")
    if os.path.exists(out):
        return out
    os.makedirs(out_dir, exist_ok=True)
    env = dict(os.environ, GO111MODULE="off", GOPROXY="off", GOFLAGS="", CGO_ENABLED="0")
    r = subprocess.run([GO, "build", "-o", out + ".tmp", src], env=env, capture_output=True, text=True,
                       timeout=600)
    if r.returncode != 0:
        raise RuntimeError("go build failed:\n" + r.stdout + r.stderr)
    os.replace(out + ".tmp", out)
    return out


# ---------------------------------------------------------------------------
# wrk
# ---------------------------------------------------------------------------
LUA_DONE = r"""
function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "WRKJSON {\"requests\":%d,\"duration_us\":%d,\"bytes\":%d,\"connect\":%d,\"read\":%d,\"write\":%d," ..
    "\"status\":%d,\"timeout\":%d,\"p50_us\":%d,\"p90_us\":%d,\"p99_us\":%d,\"max_us\":%d}\n",
    summary.requests, summary.duration, summary.bytes, e.connect, e.read, e.write, e.status, e.timeout,
    latency:percentile(50), latency:percentile(90), latency:percentile(99), latency.max))
end
"""


def lua_post_script():
    pre = '{"jobId":"'
    rest = json.dumps(POST_ITEM, ensure_ascii=False, separators=(",", ":"))
    post = '",' + rest[1:]
    return (
        "local nthreads = 0\n"
        "function setup(thread) nthreads = nthreads + 1; thread:set(\"tid\", nthreads) end\n"
        "function init(args) prefix = args[1] or \"bench\"; counter = 0; "
        "hdrs = {[\"Content-Type\"] = \"application/json\"} end\n"
        f"PRE = [==[{pre}]==]\nPOST = [==[{post}]==]\n"
        "function request()\n"
        "  counter = counter + 1\n"
        "  local body = PRE .. prefix .. \"-t\" .. tostring(tid) .. \"-\" .. tostring(counter) .. POST\n"
        "  return wrk.format(\"POST\", \"/api/gallery\", hdrs, body)\n"
        "end\n" + LUA_DONE)


def wait_quiet(srv, max_s=8.0):
    """Wait until the server uses (almost) no CPU: under 2 ticks per 0.2 s, bounded."""
    t_end = time.monotonic() + max_s
    prev = srv.stats()[2]
    while prev is not None and time.monotonic() < t_end:
        time.sleep(0.2)
        cur = srv.stats()[2]
        if cur is None or cur - prev < 2:
            return
        prev = cur


def run_wrk(srv, path, script, args, a, duration):
    """One wrk run against srv while sampling its RSS/threads; returns a dict."""
    cmd = [WRK, f"-t{a.threads}", f"-c{a.connections}", f"-d{duration}s", "--timeout", "5s", "-s", script,
           f"http://127.0.0.1:{srv.port}{path}"]
    if args:
        cmd += ["--"] + list(args)
    s0 = srv.stats()
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    samples = []
    t_end = time.monotonic() + duration + 30
    time.sleep(min(0.5, duration / 4))
    while p.poll() is None and time.monotonic() < t_end:
        st = srv.stats()
        if st[0] is not None:
            samples.append(st)
        time.sleep(0.5)
    if p.poll() is None:
        p.kill()
    out, err = p.communicate()
    s1 = srv.stats()
    wait_quiet(srv)  # requests still queued in the server when wrk stopped must not spill into the next round
    res = None
    for ln in out.splitlines():
        if ln.startswith("WRKJSON "):
            res = json.loads(ln[8:])
    if res is None:
        return {"error": f"wrk gave no result: {err.strip()[:300]} {out.strip()[-300:]}"}
    secs = res["duration_us"] / 1e6
    res["rps"] = res["requests"] / secs if secs > 0 else 0.0
    res["non2xx_or_err"] = res["status"] + res["connect"] + res["read"] + res["write"] + res["timeout"]
    if s0[2] is not None and s1[2] is not None and res["requests"]:
        res["cpu_us_per_req"] = (s1[2] - s0[2]) / CLK * 1e6 / res["requests"]
    else:
        res["cpu_us_per_req"] = None
    res["rss_kb_max"] = max((x[0] for x in samples), default=None)
    res["threads_max"] = max((x[1] for x in samples), default=None)
    res["alive"] = srv.alive()
    return res


# ---------------------------------------------------------------------------
# scenarios
# ---------------------------------------------------------------------------
class Bench:
    def __init__(self, a):
        self.a = a
        self.results = {"meta": {}, "startup": {}, "scenarios": {}, "idle_conns": {}, "slow_upstream": {},
                         "ratios": {}, "notes": []}
        self.root = tempfile.mkdtemp(prefix="perf-bench-")
        os.chmod(self.root, 0o755)
        self.servers = {}
        self.srv_kw = {}  # extra Srv arguments of the servers started by ensure_alive (upstream scenarios)
        self.upstream = None

    def note(self, msg):
        log("NOTE: " + msg)
        self.results["notes"].append(msg)

    def new_srv(self, name, **kw):
        kind = "nginx" if name == "nginx" else "app"
        binary = {"service": self.service_bin, "go": self.go_bin, "go2": self.go_bin}.get(name)
        gb = None if kind == "nginx" else self.gallery_bytes
        return Srv(name, kind, binary, self.root, gallery_bytes=gb, **kw)

    def ensure_alive(self, name):
        s = self.servers.get(name)
        if s and s.alive():
            return s
        if s:
            self.note(f"{name} had exited (code {s.proc.returncode}); restarted with a fresh gallery copy. "
                      f"stderr tail: {s.stderr_tail(300)!r}")
        s = self.new_srv(name, **self.srv_kw)
        s.start()
        self.servers[name] = s
        return s

    # -- setup ------------------------------------------------------------
    def prepare(self):
        a = self.a
        self.go_bin = build_go_baseline(self.root)
        if a.self_test:
            self.service_bin = self.go_bin
        else:
            self.service_bin = a.server_bin or os.environ.get("SERVER_BIN", "")
            if not self.service_bin or not os.path.exists(self.service_bin):
                sys.exit("SERVER_BIN is not set or does not exist (use --self-test to run without it)")
        self.have_nginx = os.path.exists(NGINX) and not a.no_nginx
        self.presets_path, self.presets_bytes = load_presets(a.presets)
        self.items = make_gallery()
        self.gallery_bytes = encode_gallery_file(self.items)
        pub = [it for it in self.items if it["isPublic"]]
        self.item_id = pub[len(pub) // 2]["jobId"]
        m = self.results["meta"]
        m.update({
            "service_bin": self.service_bin, "self_test": a.self_test, "go_bin": self.go_bin,
            "nproc": os.cpu_count(), "loadavg_start": os.getloadavg(),
            "wrk": f"-t{a.threads} -c{a.connections} -d{a.duration}s x {a.rounds} rounds, warm-up {a.warmup}s",
            "gallery_items": len(self.items), "gallery_public": len(pub),
            "gallery_file_bytes": len(self.gallery_bytes),
            "prompt_bytes_min_max": [min(len(i["prompt"].encode()) for i in self.items),
                                     max(len(i["prompt"].encode()) for i in self.items)],
            "item_id": self.item_id, "tmp": self.root,
            "presets": self.presets_path, "presets_count": len(json.loads(self.presets_bytes)),
            "upstream_job_status_bytes": len(UPSTREAM_JOB_STATUS), "upstream_models_bytes": len(UPSTREAM_MODELS),
        })
        log(f"# perf bench  service={self.service_bin}{'  (SELF-TEST: Go baseline in the service slot)' if a.self_test else ''}")
        log(f"# go={self.go_bin}  nginx={'yes' if self.have_nginx else 'no'}  nproc={os.cpu_count()}  "
            f"loadavg={os.getloadavg()}")
        log(f"# gallery: {len(self.items)} items, {len(pub)} public, file {len(self.gallery_bytes)} bytes, "
            f"prompts {m['prompt_bytes_min_max'][0]}-{m['prompt_bytes_min_max'][1]} bytes; item id {self.item_id}")
        log(f"# presets for job_status/models: {m['presets_count']} from {self.presets_path}; fast upstream answers "
            f"{m['upstream_job_status_bytes']} B (status) and {m['upstream_models_bytes']} B "
            f"({len(UPSTREAM_STATS)} statistics entries)")
        log(f"# wrk {m['wrk']}; temp dir {self.root}")

    def names(self, with_nginx, control=None):
        n = ["service", "go"]
        if (self.a.control if control is None else control):
            n.append("go2")
        if with_nginx and self.have_nginx:
            n.append("nginx")
        return n

    # -- start-up time and idle RSS --------------------------------------------
    def startup(self):
        a = self.a
        names = self.names(True, control=False)
        res = {n: {"startup_ms": [], "idle_rss_kb": [], "idle_threads": []} for n in names}
        log(f"\n== start-up: {a.startup_trials} fresh starts each, time to first 200 on /health; "
            f"idle RSS/threads {a.settle}s later ==")
        for t in range(a.startup_trials):
            order = names[t % len(names):] + names[:t % len(names)]
            for n in order:
                s = self.new_srv(n)
                try:
                    dt = s.start()
                    one_request(s.port, "GET", "/health")
                    time.sleep(a.settle)
                    rss, thr, _ = s.stats()
                    res[n]["startup_ms"].append(dt * 1000)
                    res[n]["idle_rss_kb"].append(rss)
                    res[n]["idle_threads"].append(thr)
                except Exception as e:  # noqa: BLE001
                    self.note(f"start-up trial of {n} failed: {e}")
                finally:
                    s.stop()
        for n in names:
            r = res[n]
            r["startup_ms_median"] = median(r["startup_ms"])
            r["idle_rss_kb_median"] = median(r["idle_rss_kb"])
            r["idle_threads_median"] = median(r["idle_threads"])
            log(f"  {n:8s} start-up ms median {fmt(r['startup_ms_median'])} "
                f"(all {[round(x, 1) for x in r['startup_ms']]}); idle RSS kB median "
                f"{fmt(r['idle_rss_kb_median'], 0)}; threads {fmt(r['idle_threads_median'], 0)}")
        self.results["startup"] = res

    # -- throughput scenarios ---------------------------------------------------
    def verify(self, scen, path, method, names):
        """Fetch the scenario's request once from each server; compare status and body."""
        got = {}
        for n in names:
            s = self.ensure_alive(n)
            try:
                if method == "POST":
                    body = json.dumps(dict({"jobId": f"verify-{CODE[n]}-{os.getpid()}"}, **POST_ITEM),
                                      ensure_ascii=False).encode()
                    st, hd, b = one_request(s.port, "POST", path, body)
                else:
                    st, hd, b = one_request(s.port, "GET", path)
                got[n] = (st, b, dict((k.lower(), v) for k, v in hd))
            except Exception as e:  # noqa: BLE001
                got[n] = (None, repr(e).encode(), {})
        ref = got.get("go")
        if ref and ref[0] != 200:
            self.note(f"{scen}: go answered {ref[0]} (not 200): {ref[1][:200]!r}")
        info = {}
        for n, (st, b, hd) in got.items():
            info[n] = {"status": st, "bytes": len(b), "content_type": hd.get("content-type"),
                       "identical_to_go": (st, b) == (ref[0], ref[1])}
            if ref and (st, b) != (ref[0], ref[1]):
                i = next((k for k in range(min(len(b), len(ref[1]))) if b[k] != ref[1][k]),
                         min(len(b), len(ref[1])))
                self.note(f"{scen}: {n} answer differs from go (status {st} vs {ref[0]}, {len(b)} vs "
                          f"{len(ref[1])} bytes, first difference at byte {i}: {b[max(0, i - 40):i + 40]!r} vs "
                          f"{ref[1][max(0, i - 40):i + 40]!r})")
        return info

    def scenario(self, scen, path, names, post=False):
        a = self.a
        log(f"\n== {scen}: {'POST' if post else 'GET'} {path}  servers {names} ==")
        info = self.verify(scen, path, "POST" if post else "GET", names)
        log("  answers: " + "; ".join(f"{n} {v['status']} {v['bytes']}B "
                                      f"{'same as go' if v['identical_to_go'] else 'DIFFERS from go'}"
                                      for n, v in info.items()))
        script = os.path.join(self.root, "post.lua" if post else "get.lua")
        rounds = {n: [] for n in names}
        tag = "%04x" % random.getrandbits(16)
        prefill = {}
        if post:
            prefill = self.prefill(names, tag)
        # warm-up (not recorded)
        for n in names:
            s = self.ensure_alive(n)
            run_wrk(s, path, script, [f"w{tag}{CODE[n]}"] if post else [], a, a.warmup)
        for r in range(a.rounds):
            order = names[r % len(names):] + names[:r % len(names)]
            for n in order:
                s = self.ensure_alive(n)
                res = run_wrk(s, path, script, [f"r{r:02d}{tag}{CODE[n]}"] if post else [], a, a.duration)
                res["round"] = r
                rounds[n].append(res)
                if "error" in res:
                    self.note(f"{scen} round {r} {n}: {res['error']}")
                    continue
                flag = "" if res["non2xx_or_err"] == 0 else f"  !! {res['non2xx_or_err']} non-2xx/errors"
                if not res["alive"]:
                    flag += "  !! server died"
                log(f"  round {r} {n:8s} {res['rps']:10.0f} req/s  p50 {res['p50_us'] / 1000:7.2f} ms  "
                    f"p99 {res['p99_us'] / 1000:7.2f} ms  cpu {fmt(res['cpu_us_per_req'], 1)} us/req  "
                    f"rss {fmt(res['rss_kb_max'])} kB  thr {fmt(res['threads_max'])}{flag}")
        out = {"path": path, "method": "POST" if post else "GET", "answers": info, "rounds": rounds,
               "prefill": prefill}
        ok = {n: [x for x in rounds[n] if "error" not in x] for n in names}
        summ = {}
        for n in names:
            xs = ok[n]
            summ[n] = {
                "rps": median([x["rps"] for x in xs]),
                "p50_ms": median([x["p50_us"] / 1000 for x in xs]),
                "p99_ms": median([x["p99_us"] / 1000 for x in xs]),
                "cpu_us_per_req": median([x["cpu_us_per_req"] for x in xs]),
                "rss_kb_max": max((x["rss_kb_max"] for x in xs if x["rss_kb_max"]), default=None),
                "threads_max": max((x["threads_max"] for x in xs if x["threads_max"]), default=None),
                "non2xx_or_err": sum(x["non2xx_or_err"] for x in xs),
            }
        out["median"] = summ
        # per-round ratios service/other (rounds are paired by index)
        ratios = {}
        for one, other in PAIRS:
            if one not in names or other not in names:
                continue
            per = []
            cpu = []
            for rs, ro in zip(rounds[one], rounds[other]):
                if "error" in rs or "error" in ro or not ro["rps"]:
                    per.append(None)
                    cpu.append(None)
                    continue
                per.append(rs["rps"] / ro["rps"])
                cpu.append(rs["cpu_us_per_req"] / ro["cpu_us_per_req"]
                           if rs["cpu_us_per_req"] and ro["cpu_us_per_req"] else None)
            ratios[f"{one}/{other}"] = {"per_round": per, "median": median(per),
                                        "cpu_per_req_per_round": cpu, "cpu_per_req_median": median(cpu)}
            log(f"  {one}/{other} req/s per round: {[fmt(x) for x in per]} median {fmt(median(per))};"
                f" cpu/req per round: {[fmt(x) for x in cpu]} median {fmt(median(cpu))}")
        out["ratios"] = ratios
        if post:
            out["files"] = self.check_files(names)
        self.results["scenarios"][scen] = out

    def upstream_scenarios(self, plan):
        """job_status and models: fresh service/go instances (presets file, KELVO_API_URL at a
        second nginx that serves the Kelvo answers from static files), each request one outbound
        call on a pooled keep-alive connection. The long-lived servers are stopped by then."""
        files = {"api/v2/generate/status.json": UPSTREAM_JOB_STATUS, "api/v2/status/models": UPSTREAM_MODELS}
        up = Srv("upstream", "upstream", None, self.root, upstream_files=files)
        self.upstream = up
        saved = self.servers
        self.servers = {}
        self.srv_kw = {"kelvo_url": f"http://127.0.0.1:{up.port}/api/v2", "presets_bytes": self.presets_bytes}
        try:
            up.start()
            for upath, want in ((f"/api/v2/generate/status/{UPSTREAM_JOB_ID}", UPSTREAM_JOB_STATUS),
                                ("/api/v2/status/models", UPSTREAM_MODELS)):
                st, hd, body = one_request(up.port, "GET", upath)
                ct = dict((k.lower(), v) for k, v in hd).get("content-type")
                if (st, body, ct) != (200, want, "application/json"):
                    raise RuntimeError(f"upstream nginx answers {upath} with {st} {ct} {body[:100]!r}")
            log(f"\n# fast upstream: nginx on 127.0.0.1:{up.port} (KELVO_API_URL "
                f"{self.srv_kw['kelvo_url']}); {len(json.loads(self.presets_bytes))} presets")
            for key, path in plan:
                t0, c0 = time.monotonic(), up.stats()[2]
                self.scenario(key, path, self.names(False))
                c1, dt = up.stats()[2], time.monotonic() - t0
                if c0 is not None and c1 is not None:
                    share = (c1 - c0) / CLK / dt
                    self.results["scenarios"][key]["upstream_cpu_share"] = share
                    log(f"  upstream nginx used {share * 100:.0f} % of one core over the scenario "
                        f"(its CPU is not in any server's cpu us/req)")
        finally:
            for s in self.servers.values():
                s.stop()
            self.servers = saved
            self.srv_kw = {}
            up.stop()
            self.upstream = None

    def prefill(self, names, tag, count=500, budget_s=60.0):
        """Before the POST rounds, publish `count` items one by one on one connection, so every
        gallery holds only benchmark-sized items and each later POST rewrites a file of the same
        size (otherwise a faster server would reach the smaller steady-state file sooner)."""
        res = {}
        for n in names:
            s = self.ensure_alive(n)
            lat, t0, c = [], time.monotonic(), None
            try:
                c = RawConn(s.port, timeout=10)
                for i in range(count):
                    if time.monotonic() - t0 > budget_s:
                        self.note(f"pre-fill of {n} stopped after {i} POSTs ({budget_s:.0f}s budget)")
                        break
                    body = json.dumps(dict({"jobId": f"fill{tag}-{CODE[n]}-{i:04d}"}, **POST_ITEM),
                                      ensure_ascii=False).encode()
                    t1 = time.perf_counter()
                    st, _, _ = c.request("POST", "/api/gallery", body)
                    lat.append((time.perf_counter() - t1) * 1000)
                    if st != 200:
                        self.note(f"pre-fill POST to {n} answered {st}")
                        break
            except (OSError, ValueError, IndexError) as e:
                self.note(f"pre-fill of {n} failed: {e!r}")
            finally:
                if c:
                    c.close()
            wait_quiet(s)
            lat.sort()
            res[n] = {"posts": len(lat), "seconds": time.monotonic() - t0,
                      "p50_ms": pct(lat, 50), "p99_ms": pct(lat, 99)}
            log(f"  pre-filled {n} with {len(lat)} sequential POSTs in {res[n]['seconds']:.1f}s "
                f"(one at a time: p50 {fmt(res[n]['p50_ms'])} ms, p99 {fmt(res[n]['p99_ms'])} ms)")
        return res

    def check_files(self, names):
        """After the POST rounds: each gallery file holds 500 items in the indented form."""
        res = {}
        for n in names:
            s = self.servers[n]
            wait_quiet(s)
            try:
                raw, last, t_end = None, None, time.monotonic() + 10
                while time.monotonic() < t_end:  # wait for a file that stays put and parses
                    st = os.stat(s.gallery_path)
                    if last == (st.st_size, st.st_mtime_ns):
                        with open(s.gallery_path, "rb") as f:
                            raw = f.read()
                        try:
                            json.loads(raw)
                            break
                        except ValueError:
                            pass
                    last = (st.st_size, st.st_mtime_ns)
                    time.sleep(0.5)
                items = json.loads(raw)
                indented = raw.startswith(b'[\n  {\n    "jobId": ')
                first = items[0]["jobId"] if items else None
                res[n] = {"items": len(items), "indented": indented, "first": first, "bytes": len(raw),
                          "ends_without_newline": not raw.endswith(b"\n")}
                if len(items) != 500 or not indented or not (first or "").startswith("r"):
                    self.note(f"gallery file of {n} after POST rounds: {res[n]}")
            except Exception as e:  # noqa: BLE001
                res[n] = {"error": repr(e)}
                self.note(f"gallery file of {n} unreadable after POST rounds: {e!r}")
        log("  files after POST: " + "; ".join(
            f"{n} {v.get('items')} items indented={v.get('indented')} {v.get('bytes')}B" for n, v in res.items()))
        return res

    # -- 2,000 idle keep-alive connections -----------------------------------
    def idle_conns(self):
        a = self.a
        names = self.names(True, control=False)
        log(f"\n== idle connections: {a.idle_conns} keep-alive connections (one GET /health each, then held); "
            f"/health latency over {a.probe_batches} x {a.probes} requests on a separate connection ==")
        for n in names:
            s = self.ensure_alive(n)
            r = {}
            r["quiet"] = probe(s.port, "/health", a.probes, a.probe_batches)
            r["before"] = dict(zip(("rss_kb", "threads"), s.stats()[:2]))
            conns, answered, fails = [], 0, 0
            consec = 0
            t0 = time.monotonic()
            try:
                for _ in range(a.idle_conns):
                    if time.monotonic() - t0 > 40:
                        break
                    try:
                        c = RawConn(s.port, timeout=1.0)
                    except OSError:
                        fails += 1
                        consec += 1
                        if consec >= 5:
                            break
                        continue
                    conns.append(c)
                    try:
                        st, _, _ = c.request("GET", "/health")
                        if st == 200:
                            answered += 1
                            consec = 0
                        else:
                            fails += 1
                    except (OSError, ValueError, IndexError):
                        fails += 1
                        consec += 1
                        if consec >= 5:
                            break
                r["open_s"] = time.monotonic() - t0
                r["held"] = len(conns)
                r["answered"] = answered
                r["failed"] = fails
                time.sleep(0.5)
                r["held_stats"] = dict(zip(("rss_kb", "threads"), s.stats()[:2]))
                r["while_held"] = probe(s.port, "/health", a.probes, a.probe_batches)
            finally:
                for c in conns:
                    c.close()
            time.sleep(1.5)
            r["after_close"] = dict(zip(("rss_kb", "threads"), s.stats()[:2]))
            r["alive"] = s.alive()
            self.results["idle_conns"][n] = r
            log(f"  {n:8s} held {r['held']} ({r['answered']} answered, {r['failed']} failed) in {r['open_s']:.1f}s; "
                f"RSS kB {r['before']['rss_kb']} -> {r['held_stats']['rss_kb']} -> {r['after_close']['rss_kb']}; "
                f"threads {r['before']['threads']} -> {r['held_stats']['threads']} -> {r['after_close']['threads']}; "
                f"/health p50/p99 ms quiet {fmt(r['quiet']['p50_ms'], 3)}/{fmt(r['quiet']['p99_ms'], 3)} "
                f"held {fmt(r['while_held']['p50_ms'], 3)}/{fmt(r['while_held']['p99_ms'], 3)}"
                f"{'' if r['alive'] else '  !! server died'}")

    # -- slow upstream (service alone) ---------------------------------------
    def slow_upstream(self):
        a = self.a
        delay = a.upstream_delay
        log(f"\n== slow upstream (service alone): fake Kelvo answers /status/models after {delay}s; "
            f"{a.hang} concurrent GET /api/models ==")
        r = {"delay_s": delay, "hang": a.hang}
        fk = harness.fake_kelvo(stats=lambda req: (200, [], {}, delay))
        fk.httpd.socket.listen(1024)  # the harness default backlog (5) is too short for 200 at once
        with fk:
            s = self.new_srv("service", kelvo_url=fk.base + "/api/v2")
            try:
                s.start()
                probe_latency(s.port, "/health", 50)  # warm-up, not recorded
                probe_latency(s.port, "/api/gallery?limit=25", 50)
                r["quiet"] = {"health": probe(s.port, "/health", a.probes, a.probe_batches),
                              "gallery": probe(s.port, "/api/gallery?limit=25", a.probes, a.probe_batches)}
                r["quiet_stats"] = dict(zip(("rss_kb", "threads"), s.stats()[:2]))
                hang_res = []
                th = threading.Thread(target=hang_requests, daemon=True,
                                      args=(s.port, "/api/models", a.hang, delay + 8, hang_res))
                t0 = time.monotonic()
                th.start()
                while len(fk.requests) < a.hang and time.monotonic() - t0 < 8:
                    time.sleep(0.05)
                r["upstream_requests_seen"] = len(fk.requests)
                r["in_flight_after_s"] = time.monotonic() - t0
                r["during_stats"] = dict(zip(("rss_kb", "threads"), s.stats()[:2]))
                r["during"] = {"health": probe(s.port, "/health", a.probes, a.probe_batches),
                               "gallery": probe(s.port, "/api/gallery?limit=25", a.probes, a.probe_batches)}
                r["during_stats_2"] = dict(zip(("rss_kb", "threads"), s.stats()[:2]))
                r["during_elapsed_s"] = time.monotonic() - t0
                th.join(timeout=delay + 15)
                codes = {}
                times = sorted(t for st, t in hang_res if t is not None)
                for st, _ in hang_res:
                    codes[str(st)] = codes.get(str(st), 0) + 1
                r["answers"] = codes
                r["answer_s_p50"] = pct(times, 50)
                r["answer_s_max"] = times[-1] if times else None
                time.sleep(1.0)
                r["after_stats"] = dict(zip(("rss_kb", "threads"), s.stats()[:2]))
                r["alive"] = s.alive()
            except Exception as e:  # noqa: BLE001
                r["error"] = repr(e)
                self.note(f"slow upstream scenario failed: {e!r}")
            finally:
                s.stop()
        self.results["slow_upstream"] = r
        if "error" in r:
            return
        q, d = r["quiet"], r["during"]
        log(f"  upstream saw {r['upstream_requests_seen']} requests after {r['in_flight_after_s']:.1f}s; "
            f"answers {r['answers']} p50 {fmt(r['answer_s_p50'])}s max {fmt(r['answer_s_max'])}s "
            f"(the route's deadline is 15 s)")
        log(f"  /health p50/p99 ms quiet {fmt(q['health']['p50_ms'], 3)}/{fmt(q['health']['p99_ms'], 3)} "
            f"during {fmt(d['health']['p50_ms'], 3)}/{fmt(d['health']['p99_ms'], 3)} (fails {d['health']['fails']})")
        log(f"  /api/gallery?limit=25 p50/p99 ms quiet {fmt(q['gallery']['p50_ms'], 3)}/"
            f"{fmt(q['gallery']['p99_ms'], 3)} during {fmt(d['gallery']['p50_ms'], 3)}/"
            f"{fmt(d['gallery']['p99_ms'], 3)} (fails {d['gallery']['fails']})")
        log(f"  threads quiet {r['quiet_stats']['threads']} during {r['during_stats']['threads']}/"
            f"{r['during_stats_2']['threads']} after {r['after_stats']['threads']}; RSS kB quiet "
            f"{r['quiet_stats']['rss_kb']} during {r['during_stats_2']['rss_kb']} after {r['after_stats']['rss_kb']}")

    # -- report ---------------------------------------------------------------
    def report(self):
        R = self.results
        log("\n== table of medians (req/s and latency from wrk; cpu from /proc, server's own CPU time per request; "
            "rss/threads = max sampled during the rounds) ==")
        log(f"{'scenario':24s} {'server':8s} {'req/s':>10s} {'p50 ms':>8s} {'p99 ms':>8s} {'cpu us/req':>10s} "
            f"{'rss kB':>9s} {'threads':>7s} {'errors':>6s}  answer")
        for scen, out in R["scenarios"].items():
            for n, m in out["median"].items():
                ans = out["answers"].get(n, {})
                log(f"{scen:24s} {n:8s} {fmt(m['rps'], 0):>10s} {fmt(m['p50_ms']):>8s} {fmt(m['p99_ms']):>8s} "
                    f"{fmt(m['cpu_us_per_req'], 1):>10s} {fmt(m['rss_kb_max']):>9s} {fmt(m['threads_max']):>7s} "
                    f"{m['non2xx_or_err']:>6d}  {ans.get('status')} "
                    f"{'same' if ans.get('identical_to_go') else 'DIFF'}")
        if R["scenarios"]:
            log("\n== per-round ratios (round r of one server against round r of the other) ==")
            for scen, out in R["scenarios"].items():
                for pair, v in out["ratios"].items():
                    log(f"  {scen:24s} {pair:14s} req/s {' '.join(fmt(x) for x in v['per_round'])}")
                    log(f"  {'':24s} {'':14s} cpu/req {' '.join(fmt(x) for x in v['cpu_per_req_per_round'])}")
        st = R["startup"]
        if st:
            log("\n== start-up and idle (medians over fresh starts) ==")
            for n, v in st.items():
                log(f"  {n:8s} start-up {fmt(v['startup_ms_median'])} ms  idle RSS {fmt(v['idle_rss_kb_median'], 0)} kB"
                    f"  threads {fmt(v['idle_threads_median'], 0)}")
        if self.a.self_test:
            log("\n(self-test: the service slot runs the Go baseline, so every service/go ratio below shows "
                "this machine's noise around 1.00)")
        log("\n== ratios (service ÷ other, medians of per-round ratios from the same run) ==")
        lines = []

        def add(name, vals, flags=()):
            parts = [f"{k}={fmt(v)}" for k, v in vals.items() if v is not None]
            if flags:
                parts.append("flags=" + ",".join(flags))
            if parts:
                lines.append(f"ratio {name} " + " ".join(parts))

        def scen_flags(out):
            """Marks that make a scenario's ratios suspect: answers unlike Go's, errors, a dead server."""
            fl = []
            for n, v in out["answers"].items():
                if not v.get("identical_to_go"):
                    fl.append(f"{n}-answer-differs")
            for n, m in out["median"].items():
                if m["non2xx_or_err"]:
                    fl.append(f"{n}-errors-{m['non2xx_or_err']}")
                if any(not x.get("alive", True) for x in out["rounds"][n]):
                    fl.append(f"{n}-died")
            return fl
        for scen, out in R["scenarios"].items():
            add(scen, {k: v["median"] for k, v in out["ratios"].items()}, scen_flags(out))
            R["ratios"][scen] = {k: v["median"] for k, v in out["ratios"].items()}
        for scen, out in R["scenarios"].items():
            vals = {k: v["cpu_per_req_median"] for k, v in out["ratios"].items()}
            add(scen + "_cpu_per_req", vals)
            R["ratios"][scen + "_cpu_per_req"] = vals

        def ratio_of(get, src):
            out = {}
            for one, other in PAIRS:
                if one in src and other in src:
                    sv, ov = get(src[one]), get(src[other])
                    out[f"{one}/{other}"] = sv / ov if sv is not None and ov else None
            return out
        if st:
            for key, get in (("startup_ms", lambda v: v["startup_ms_median"]),
                             ("idle_rss", lambda v: v["idle_rss_kb_median"])):
                vals = ratio_of(get, st)
                add(key, vals)
                R["ratios"][key] = vals
        ic = R["idle_conns"]
        if ic:
            nconn = self.a.idle_conns
            for key, get in ((f"idle{nconn}_rss", lambda v: v["held_stats"]["rss_kb"]),
                             (f"idle{nconn}_health_p99", lambda v: v["while_held"]["p99_ms"])):
                vals = ratio_of(get, ic)
                add(key, vals)
                R["ratios"][key] = vals
        su = R["slow_upstream"]
        if su and "error" not in su:
            def dq(k):
                d, q = su["during"][k]["p99_ms"], su["quiet"][k]["p99_ms"]
                return d / q if d is not None and q else None
            vals = {"health_p99_during/quiet": dq("health"), "gallery_p99_during/quiet": dq("gallery")}
            lines.append("ratio slow_upstream " + " ".join(f"{k}={fmt(v)}" for k, v in vals.items()) +
                         f" answers={json.dumps(su['answers'], separators=(',', ':'))}"
                         f" answer_p50_s={fmt(su['answer_s_p50'])}"
                         f" threads_during={su['during_stats_2']['threads']}")
            R["ratios"]["slow_upstream"] = vals
        R["meta"]["loadavg_end"] = os.getloadavg()
        if R["notes"]:
            log("\nnotes:")
            for x in R["notes"]:
                log("  - " + x)
        log("")
        for ln in lines:
            log(ln)

    def cleanup(self):
        for s in self.servers.values():
            s.stop()
        if self.upstream:
            self.upstream.stop()
        if not self.a.keep_tmp:
            shutil.rmtree(self.root, ignore_errors=True)


def hang_requests(port, path, n, deadline_s, out):
    """Send n requests on n connections at once and wait for their answers (one thread)."""
    sel = selectors.DefaultSelector()
    t0 = time.monotonic()
    for i in range(n):
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=2)
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
            s.setblocking(False)
            sel.register(s, selectors.EVENT_READ, {"buf": bytearray(), "t": time.monotonic()})
        except OSError as e:
            out.append((f"connect-error:{type(e).__name__}", None))
    while sel.get_map() and time.monotonic() - t0 < deadline_s:
        for key, _ in sel.select(timeout=0.25):
            s, d = key.fileobj, key.data
            try:
                chunk = s.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                chunk = b""
            d["buf"] += chunk
            st = _complete_status(d["buf"], closed=not chunk)
            if st is not None:
                out.append((st, time.monotonic() - d["t"]))
                sel.unregister(s)
                s.close()
    for key in list(sel.get_map().values()):
        out.append(("no-answer", None))
        sel.unregister(key.fileobj)
        key.fileobj.close()


def _complete_status(buf, closed):
    i = buf.find(b"\r\n\r\n")
    if i < 0:
        return "closed" if closed else None
    head = bytes(buf[:i]).decode("latin-1").lower()
    try:
        status = int(head.split()[1])
    except (IndexError, ValueError):
        return "bad-response"
    body = len(buf) - i - 4
    for ln in head.split("\r\n")[1:]:
        k, _, v = ln.partition(":")
        if k.strip() == "content-length":
            return status if body >= int(v) else ("closed" if closed else None)
        if k.strip() == "transfer-encoding" and "chunked" in v:
            return status if buf.endswith(b"0\r\n\r\n") else ("closed" if closed else None)
    return status if closed else None


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--server-bin", help="service binary (default: env SERVER_BIN)")
    ap.add_argument("--self-test", action="store_true", help="run the Go baseline in the service slot")
    ap.add_argument("--quick", action="store_true", help="short rounds, for checking the script itself")
    ap.add_argument("--rounds", type=int, default=8)
    ap.add_argument("--duration", type=int, default=3, help="whole seconds per wrk round")
    ap.add_argument("--warmup", type=int, default=1, help="whole seconds of unrecorded wrk per server per scenario")
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--connections", type=int, default=64)
    ap.add_argument("--startup-trials", type=int, default=5)
    ap.add_argument("--settle", type=float, default=0.5, help="seconds after start-up before idle RSS")
    ap.add_argument("--idle-conns", type=int, default=2000)
    ap.add_argument("--probes", type=int, default=300, help="sequential requests per latency probe batch")
    ap.add_argument("--probe-batches", type=int, default=3, help="latency probe batches (medians are reported)")
    ap.add_argument("--hang", type=int, default=200, help="concurrent GET /api/models in the slow-upstream scenario")
    ap.add_argument("--upstream-delay", type=float, default=20.0)
    ap.add_argument("--only", default="startup,health,page25,page100,item,post,idle,job_status,models,slow",
                    help="comma list of parts to run")
    ap.add_argument("--presets", default=DEFAULT_PRESETS,
                    help="presets file of both servers in the job_status/models scenarios (default: the "
                         "service's shipped model_presets.json)")
    ap.add_argument("--no-nginx", action="store_true")
    ap.add_argument("--control", action="store_true",
                    help="add a second Go baseline (go2) to the throughput scenarios; go2/go shows the noise floor")
    ap.add_argument("--json", help="write all figures to this JSON file")
    ap.add_argument("--keep-tmp", action="store_true")
    a = ap.parse_args()
    if a.quick:
        a.rounds, a.duration, a.warmup, a.startup_trials = 2, 2, 1, 2
        a.idle_conns, a.probes, a.hang = min(a.idle_conns, 500), min(a.probes, 100), min(a.hang, 50)
    only = set(x.strip() for x in a.only.split(",") if x.strip())
    for tool in (WRK,):
        if not os.path.exists(tool):
            sys.exit(f"{tool} not found (apt-get install wrk)")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = min(hard, 65536) if hard != resource.RLIM_INFINITY else 65536
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    if resource.getrlimit(resource.RLIMIT_NOFILE)[0] < a.idle_conns + 200:
        a.idle_conns = resource.getrlimit(resource.RLIMIT_NOFILE)[0] - 200

    b = Bench(a)
    t_start = time.monotonic()
    try:
        b.prepare()
        with open(os.path.join(b.root, "get.lua"), "w") as f:
            f.write(LUA_DONE)
        with open(os.path.join(b.root, "post.lua"), "w") as f:
            f.write(lua_post_script())
        n_srv = sum(len(b.names(k == "health")) for k in ("health", "page25", "page100", "item", "post",
                                                          "job_status", "models") if k in only)
        est = n_srv * (a.warmup + a.rounds * a.duration + 0.3 * (a.rounds + 1))
        est += (len(b.names(True, False)) * a.startup_trials * (a.settle + 0.1) if "startup" in only else 0)
        est += (len(b.names(True, False)) * 6 if "idle" in only else 0)
        est += (a.upstream_delay if "slow" in only else 0)
        log(f"# estimated duration {est / 60:.1f} min")
        if "startup" in only:
            b.startup()
        try:
            for n in b.names(True):
                b.ensure_alive(n)
        except RuntimeError as e:
            log(f"cannot start the servers: {e}")
            sys.exit(2)
        time.sleep(1.0)
        b.results["meta"]["idle_long_lived"] = {n: dict(zip(("rss_kb", "threads"), s.stats()[:2]))
                                                for n, s in b.servers.items()}
        plan = [("health", "health", "/health", True, False),
                ("page25", "gallery_page25", "/api/gallery?limit=25", False, False),
                ("page100", "gallery_page100_off200", "/api/gallery?limit=100&offset=200", False, False),
                ("item", "gallery_item", f"/api/gallery/{b.item_id}", False, False),
                ("post", "gallery_post", "/api/gallery", False, True)]
        for key, scen, path, ngx, post in plan:
            if key in only:
                try:
                    b.scenario(scen, path, b.names(ngx), post=post)
                except Exception as e:  # noqa: BLE001
                    b.note(f"scenario {scen} failed: {e!r}")
        if "idle" in only:
            try:
                b.idle_conns()
            except Exception as e:  # noqa: BLE001
                b.note(f"idle connections scenario failed: {e!r}")
        for s in b.servers.values():
            s.stop()
        up_plan = [(k, p) for k, p in (("job_status", f"/api/jobs/{UPSTREAM_JOB_ID}"), ("models", "/api/models"))
                   if k in only]
        if up_plan:
            try:
                b.upstream_scenarios(up_plan)
            except Exception as e:  # noqa: BLE001
                b.note(f"upstream scenarios failed: {e!r}")
        if "slow" in only:
            b.slow_upstream()
        b.results["meta"]["elapsed_s"] = time.monotonic() - t_start
        b.report()
        log(f"\n# elapsed {time.monotonic() - t_start:.0f}s")
        if a.json:
            with open(a.json, "w") as f:
                json.dump(b.results, f, indent=1, default=str)
            log(f"# figures written to {a.json}")
    finally:
        b.cleanup()


if __name__ == "__main__":
    main()
