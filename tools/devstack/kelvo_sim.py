#!/usr/bin/env python3
"""A loopback stand-in for the Kelvo API: model statistics, job submission and job status, with
media it generates and serves itself.

Calls (under the base path /api/v2, so KELVO_API_URL is http://127.0.0.1:<port>/api/v2):

    GET  /api/v2/status/models          per-model statistics; names differ from the preset ids
                                        in case, separators and aliases, numbers come as JSON
                                        numbers or as quoted numbers, some models are offline
                                        and one busy model is named by no preset
    POST /api/v2/generate/async         a job (the JSON payload); 202 {"id","message","kudos"};
                                        401 without an apikey header, 400 for a bad payload
    GET  /api/v2/generate/status/<id>   the job, one step further on every poll: queued
                                        (queue_position, wait_time), processing, then done with
                                        its generations; 404 for an unknown id

Media: GET /media/<job>/<n>.png (a small PNG drawn from the job's prompt) and
GET /media/<job>/<n>.gif (a short animated GIF, standing in for a video clip: no encoder for a
real video format fits in the standard library). Image results rotate through the forms the
Kelvo API uses, from one result and one job to the next: a link, raw base64 in `image`, and a
data URL in `img`.

Object storage: GET /r2/<bucket>/<generation id>.webp (or .mp4) answers presigned links, checked
as an S3-compatible store checks them (AWS Signature Version 4 in the query, region "auto",
service "s3", the host header signed, the payload unsigned), with the devstack's own key pair
STORAGE_KEY_ID / STORAGE_SECRET. A link whose signature, key id, scope or expiry is wrong answers
403 with an S3-style XML error; a key that names no generation of a job here answers 404
NoSuchKey. Keys are generation ids as the status answers list them ("<job id prefix>-<n>"), so
the service's media endpoint, once it has stored a job's generation ids, hands out links that a
browser opens. Use R2_TRANSIENT_ACCOUNT=http://127.0.0.1:<port>/r2 with that key pair.

Misbehaviour for tests (set with --mode or at run time through the control endpoint):

    normal      everything answered properly
    slow        every API answer waits `stall_seconds` first
    error       every API call answers 503 "simulated outage"
    malformed   every API answer is cut-off JSON
    huge        the statistics answer is padded to `huge_mb` MiB of valid JSON
    reject      job submissions answer 401

Control endpoint (loopback, outside the API path):

    GET  /_sim/state     {"mode", "stall_seconds", "huge_mb", "polls_to_finish", "jobs", "requests",
                          "stalled", "calls"}: "stalled" counts the API calls held by the slow mode
                          now, "calls" the API calls received so far by "METHOD /path"
    POST /_sim/control   {"mode": "slow", "stall_seconds": 20, "huge_mb": 8, "polls_to_finish": 3}
                         {"release": true} lets every call held now go on at once (set the mode
                         back first when no call after them should be held)

Use it from Python:

    import kelvo_sim
    sim = kelvo_sim.start()              # ephemeral port on 127.0.0.1
    env["KELVO_API_URL"] = sim.url       # http://127.0.0.1:<port>/api/v2
    sim.mode = "error"
    sim.stop()

or standalone:  python3 tools/devstack/kelvo_sim.py --port 4101 [--mode NAME]
"""

import argparse
import base64
import datetime
import hashlib
import hmac
import json
import re
import struct
import threading
import time
import uuid
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, quote

MODES = ("normal", "slow", "error", "malformed", "huge", "reject")
API = "/api/v2"
# The local object store's one key pair: not a secret, it opens nothing but this simulator.
STORAGE_KEY_ID = "devstack-access-key"
STORAGE_SECRET = "devstack-secret-key"


def default_models():
    """Statistics as the Kelvo API reports them. The names are deliberately not the preset ids:
    they differ in case ("juggernaut xl"), separators ("Stable-Diffusion") or are aliases
    ("sdxl", "flux1-dev", "wan2_2_t2v_14b", "icbinp"). Some numbers are quoted."""
    return [
        {"name": "sdxl", "count": 3, "queued": 2, "jobs": 2, "eta": 14, "performance": 1.8, "type": "image"},
        {"name": "flux1-dev", "count": "2", "queued": "5", "jobs": "5", "eta": "48.5", "performance": "0.9",
         "type": "image"},
        {"name": "flux1_krea_dev", "count": 1, "queued": 0, "jobs": 0, "eta": 0, "performance": 0.8, "type": "image"},
        {"name": "flux_kontext_dev_basic", "count": 0, "queued": 0, "jobs": 0, "eta": 0, "type": "image"},
        {"name": "flux.1-schnell", "count": 4, "queued": "1", "jobs": 1, "eta": "3", "performance": 6.5,
         "type": "image"},
        {"name": "chroma_final", "count": "1", "queued": "1", "jobs": "1", "eta": "60", "type": "image"},
        {"name": "icbinp xl", "count": 0, "queued": 0, "jobs": 0, "eta": 0, "type": "image"},
        {"name": "juggernaut xl", "count": 2, "queued": 0, "jobs": 0, "eta": 9.5, "performance": 2.1,
         "type": "image"},
        {"name": "animagine xl", "count": "1", "queued": "0", "jobs": "0", "eta": "12", "type": "image"},
        {"name": "DREAMSHAPER XL", "count": 1, "queued": 3, "jobs": 3, "eta": 40, "type": "image"},
        {"name": "Stable-Diffusion", "count": 2, "queued": 0, "jobs": 0, "eta": 4, "performance": 9.2,
         "type": "image"},
        {"name": "stable_diffusion_2_1", "count": "0", "queued": "0", "jobs": "0", "eta": "0", "type": "image"},
        {"name": "deliberate", "count": 1, "queued": 0, "jobs": 0, "eta": 5, "type": "image"},
        {"name": "Realistic Vision", "count": 2, "queued": "3", "jobs": 3, "eta": "21.5", "type": "image"},
        {"name": "anything v3", "count": 0, "queued": 0, "jobs": 0, "eta": 0, "type": "image"},
        {"name": "icbinp", "count": 1, "queued": 0, "jobs": 0, "eta": 6, "type": "image"},
        {"name": "movie diffusion", "count": 0, "queued": 0, "jobs": 0, "eta": 0, "type": "image"},
        {"name": "wan2_2_t2v_14b", "count": 2, "queued": 1, "jobs": 1, "eta": 180, "type": "video"},
        {"name": "wan2_2_t2v_14b_hq", "count": 0, "queued": 3, "jobs": 3, "eta": 0, "type": "video"},
        {"name": "WAN2.2-TI2V-5B", "count": "1", "queued": "0", "jobs": "0", "eta": "95", "type": "video"},
        {"name": "ltx-video", "count": 1, "queued": 0, "jobs": 0, "eta": 90, "type": "video"},
        # Busy, but no preset names it: the service logs it and shows nothing for it.
        {"name": "AlbedoBase XL (SDXL)", "count": 5, "queued": "12", "jobs": 12, "eta": "33.3", "type": "image"},
    ]


# --------------------------------------------------------------------------------------------
# Media drawn from a seed: a PNG still and an animated GIF

def _colour(seed, shift):
    digest = hashlib.sha256(f"{seed}/{shift}".encode()).digest()
    return digest[0], digest[1], digest[2]


def make_png(seed, width=96, height=96):
    """A diagonal gradient between two colours picked by the seed."""
    a, b = _colour(seed, 0), _colour(seed, 1)
    rows = []
    for y in range(height):
        row = bytearray([0])  # filter type: none
        for x in range(width):
            t = (x + y) / (width + height - 2)
            row += bytes(int(a[i] + (b[i] - a[i]) * t) for i in range(3))
        rows.append(bytes(row))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(b"".join(rows)))
            + chunk(b"IEND", b""))


def _lzw_uncompressed(pixels):
    """GIF image data without real compression: 8-bit codes written as 9-bit codes, with a clear
    code often enough that the decoder's table never grows past 9 bits."""
    clear, end = 256, 257
    codes = []
    for i in range(0, len(pixels), 250):
        codes.append(clear)
        codes.extend(pixels[i:i + 250])
    codes.append(end)
    out, acc, bits = bytearray(), 0, 0
    for code in codes:
        acc |= code << bits
        bits += 9
        while bits >= 8:
            out.append(acc & 0xFF)
            acc >>= 8
            bits -= 8
    if bits:
        out.append(acc & 0xFF)
    blocks = bytearray([8])  # minimum code size
    for i in range(0, len(out), 255):
        part = out[i:i + 255]
        blocks += bytes([len(part)]) + part
    return bytes(blocks + b"\x00")


def make_gif(seed, width=80, height=48, frames=8):
    """A looping clip: a bar of the seed's colour sweeping over a background."""
    bg, fg = _colour(seed, 0), _colour(seed, 1)
    palette = bytes(bg) + bytes(fg) + bytes(3 * 254)
    data = bytearray(b"GIF89a" + struct.pack("<HHBBB", width, height, 0xF7, 0, 0) + palette)
    data += b"\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00"  # loop for ever
    bar = max(4, width // 6)
    for f in range(frames):
        left = (width - bar) * f // max(1, frames - 1)
        pixels = bytes(1 if left <= x < left + bar else 0 for _ in range(height) for x in range(width))
        data += b"\x21\xF9\x04\x00" + struct.pack("<H", 12) + b"\x00\x00"  # 0.12 s per frame
        data += b"\x2C" + struct.pack("<HHHHB", 0, 0, width, height, 0)
        data += _lzw_uncompressed(pixels)
    return bytes(data + b"\x3B")


# --------------------------------------------------------------------------------------------
# Jobs

class Job:
    def __init__(self, job_id, payload, serial=0):
        params = payload.get("params") if isinstance(payload.get("params"), dict) else {}
        kind = str(payload.get("source_processing") or "")
        self.id = job_id
        self.video = str(payload.get("media_type") or "") == "video" or kind.endswith("video")
        try:
            self.count = min(4, max(1, int(params.get("n", 1))))
        except (TypeError, ValueError):
            self.count = 1
        self.seed = str(params.get("seed") or int(uuid.UUID(job_id).int % 4_000_000_000))
        self.model = (payload.get("models") or ["?"])[0]
        self.serial = serial  # the job's number at this simulator: rotates the result forms
        self.polls = 0

    def generation(self, n, media_url):
        gid = f"{self.id[:8]}-{n}"
        seed = f"{self.seed}-{n}"
        common = {"id": gid, "worker_id": "sim-worker-1", "worker_name": "devstack simulator", "state": "ok",
                  "model": self.model}
        if self.video:
            # Seeds come as text or as numbers, as the Kelvo API sends them.
            numeric = self.seed.isdigit() and n % 2 == 0
            return {**common, "seed": int(self.seed) + n if numeric else seed, "mime": "image/gif",
                    "video": f"{media_url}/{self.id}/{n}.gif"}
        png = make_png(seed)
        form = (self.serial + n) % 3
        if form == 0:  # a link the simulator serves
            link = f"{media_url}/{self.id}/{n}.png"
            return {**common, "seed": seed, "mime": "image/png", "img": link, "img_url": link}
        if form == 1:  # raw base64 in `image`
            return {**common, "seed": n, "mime": "image/png", "image": base64.b64encode(png).decode()}
        return {**common, "seed": n * 1000003, "mime": "image/png",
                "img": "data:image/png;base64," + base64.b64encode(png).decode()}

    def status(self, polls_to_finish, media_url):
        """Advances the job by one poll and describes it."""
        self.polls += 1
        step, last = self.polls, max(1, polls_to_finish)
        answer = {"id": self.id, "done": False, "faulted": False, "processing": 0, "finished": 0,
                  "waiting": 0, "queue_position": 0, "wait_time": 0, "generations": []}
        queued_polls = last // 2  # the first half of the polls in the queue, then processing
        if step >= last:
            answer.update(done=True, finished=self.count, message="done",
                          generations=[self.generation(n, media_url) for n in range(self.count)])
        elif step <= queued_polls:
            left = queued_polls - step + 1
            answer.update(waiting=self.count, queue_position=left, wait_time=round(6.5 * left + 2.5, 1))
        else:
            answer.update(processing=self.count, wait_time=2.5)
        return answer


# --------------------------------------------------------------------------------------------
# Server

class KelvoSim:
    """The simulated API. `mode`, `stall_seconds`, `huge_mb`, `polls_to_finish` and `models` may
    be changed while it runs; `requests` lists (method, path, apikey present) of API calls."""

    def __init__(self, port=0, mode="normal", stall_seconds=20.0, huge_mb=8, polls_to_finish=4, models=None):
        if mode not in MODES:
            raise ValueError(f"unknown mode {mode!r}")
        self.port = port
        self.mode = mode
        self.stall_seconds = stall_seconds
        self.huge_mb = huge_mb
        self.polls_to_finish = polls_to_finish
        self.models = default_models() if models is None else list(models)
        self.jobs = {}
        self.requests = []
        self._lock = threading.Lock()
        self._stopping = threading.Event()
        # Calls held by the slow mode wait on this until their time is up, a release or the stop.
        self._stall = threading.Condition()
        self._releases = 0
        self.stalled = 0
        self._server = None

    @property
    def root(self):
        return f"http://127.0.0.1:{self.port}"

    @property
    def url(self):
        """The base URL for KELVO_API_URL."""
        return self.root + API

    def start(self):
        sim = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def _serve(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                status, ctype, data = sim.answer(self.command, self.path, self.headers, body)
                try:
                    self.send_response(status)
                    self.send_header("Content-Type", ctype)
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    if self.command != "HEAD":
                        self.wfile.write(data)
                except (BrokenPipeError, ConnectionResetError):
                    self.close_connection = True

            do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = _serve  # noqa: N815

            def log_message(self, *args):
                pass

        # Loopback only: this is a test double, never a public endpoint.
        self._server = ThreadingHTTPServer(("127.0.0.1", self.port), Handler)
        self._server.daemon_threads = True
        self.port = self._server.server_address[1]
        threading.Thread(target=self._server.serve_forever, daemon=True).start()
        return self

    def stop(self):
        self._stopping.set()
        with self._stall:
            self._stall.notify_all()
        if self._server:
            self._server.shutdown()
            self._server.server_close()
            self._server = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # -- answers -------------------------------------------------------------------------------

    def answer(self, method, path, headers, body):
        """(status, content type, body bytes) for one request."""
        path, _, query = path.partition("?")
        if path.startswith("/_sim/"):
            return self._control(method, path, body)
        if path.startswith("/media/"):
            return self._media(method, path)
        if path.startswith("/r2/"):
            return self._storage(method, path, query, headers)
        if not path.startswith(API + "/"):
            return _json(404, {"message": "not found"})

        with self._lock:
            self.requests.append((method, path, bool(headers.get("apikey"))))
        mode = self.mode
        if mode == "slow":
            self._hold()
        if mode == "error":
            return 503, "text/plain", b"simulated outage"
        if mode == "malformed":
            return 200, "application/json", b'[{"name": "sdxl", "count": '

        route = path[len(API):]
        if route == "/status/models" and method == "GET":
            return self._stats(mode == "huge")
        if route == "/generate/async" and method == "POST":
            return self._submit(headers, body, mode == "reject")
        if route.startswith("/generate/status/") and method == "GET":
            return self._status(route[len("/generate/status/"):])
        return _json(404, {"message": "not found"})

    def _hold(self):
        end = time.monotonic() + self.stall_seconds
        with self._stall:
            self.stalled += 1
            releases = self._releases
            while not self._stopping.is_set() and releases == self._releases:
                left = end - time.monotonic()
                if left <= 0:
                    break
                self._stall.wait(left)
            self.stalled -= 1

    def _stats(self, huge):
        models = list(self.models)
        if huge:
            target = int(self.huge_mb * (1 << 20))
            filler, n = [], 0
            size = len(json.dumps(models))
            while size < target:
                entry = {"name": f"padding-model-{n:07d}", "count": 0, "queued": 0, "eta": 0,
                         "type": "image", "note": "x" * 200}
                filler.append(entry)
                size += len(json.dumps(entry)) + 2
                n += 1
            models += filler
        return _json(200, models)

    def _submit(self, headers, body, reject):
        if reject or not headers.get("apikey"):
            return _json(401, {"message": "No API key provided" if not headers.get("apikey") else
                               "Invalid API key", "rc": "InvalidAPIKey"})
        try:
            payload = json.loads(body)
        except ValueError:
            return _json(400, {"message": "Input payload validation failed", "errors": {"body": "not JSON"}})
        if not isinstance(payload, dict) or not str(payload.get("prompt") or "").strip():
            return _json(400, {"message": "Input payload validation failed", "errors": {"prompt": "required"}})
        with self._lock:
            job = Job(str(uuid.uuid4()), payload, serial=len(self.jobs))
            self.jobs[job.id] = job
        return _json(202, {"id": job.id, "message": "Job queued on the devstack simulator",
                           "kudos": 10 * job.count})

    def _status(self, job_id):
        with self._lock:
            job = self.jobs.get(job_id)
            if job is None:
                return _json(404, {"message": f"Job {job_id} not found", "rc": "RequestNotFound"})
            return _json(200, job.status(self.polls_to_finish, self.root + "/media"))

    def _media(self, method, path):
        m = re.fullmatch(r"/media/([0-9a-f-]{36})/(\d+)\.(png|gif)", path)
        with self._lock:
            job = self.jobs.get(m.group(1)) if m else None
        if job is None or method not in ("GET", "HEAD") or int(m.group(2)) >= job.count:
            return 404, "text/plain", b"no such media"
        seed = f"{job.seed}-{m.group(2)}"
        if m.group(3) == "gif":
            return 200, "image/gif", make_gif(seed)
        return 200, "image/png", make_png(seed)

    def _storage(self, method, path, query, headers):
        """A presigned GET of one object, checked as an S3-compatible store checks it."""
        if method not in ("GET", "HEAD"):
            return _s3_error(405, "MethodNotAllowed", "only presigned GET is served")
        params = parse_qsl(query, keep_blank_values=True)
        given = dict(params)
        needed = ("X-Amz-Algorithm", "X-Amz-Credential", "X-Amz-Date", "X-Amz-Expires",
                  "X-Amz-SignedHeaders", "X-Amz-Signature")
        if any(k not in given for k in needed) or given["X-Amz-Algorithm"] != "AWS4-HMAC-SHA256":
            return _s3_error(403, "AccessDenied", "not a presigned link")
        key_id, _, scope = given["X-Amz-Credential"].partition("/")
        day = given["X-Amz-Date"][:8]
        if key_id != STORAGE_KEY_ID:
            return _s3_error(403, "InvalidAccessKeyId", "unknown access key id")
        if scope != f"{day}/auto/s3/aws4_request" or given["X-Amz-SignedHeaders"] != "host":
            return _s3_error(403, "AuthorizationQueryParametersError", "bad credential scope")
        try:
            signed_at = datetime.datetime.strptime(given["X-Amz-Date"], "%Y%m%dT%H%M%SZ").replace(
                tzinfo=datetime.timezone.utc)
            expires = int(given["X-Amz-Expires"])
        except ValueError:
            return _s3_error(403, "AuthorizationQueryParametersError", "bad date or expiry")
        now = datetime.datetime.now(datetime.timezone.utc)
        if not 1 <= expires <= 604800 or now > signed_at + datetime.timedelta(seconds=expires):
            return _s3_error(403, "AccessDenied", "Request has expired")
        canonical_query = "&".join(sorted(
            f"{quote(k, safe='-_.~')}={quote(v, safe='-_.~')}" for k, v in params if k != "X-Amz-Signature"))
        canonical = "\n".join([method, path, canonical_query, f"host:{headers.get('Host', '')}", "",
                               "host", "UNSIGNED-PAYLOAD"])
        to_sign = "\n".join(["AWS4-HMAC-SHA256", given["X-Amz-Date"], scope,
                             hashlib.sha256(canonical.encode()).hexdigest()])
        k = ("AWS4" + STORAGE_SECRET).encode()
        for part in (day, "auto", "s3", "aws4_request"):
            k = hmac.new(k, part.encode(), hashlib.sha256).digest()
        expected = hmac.new(k, to_sign.encode(), hashlib.sha256).hexdigest()
        if not hmac.compare_digest(expected, given["X-Amz-Signature"]):
            return _s3_error(403, "SignatureDoesNotMatch", "the signature does not match")
        m = re.fullmatch(r"/r2/[^/]+/([0-9a-f]{8})-(\d+)\.(webp|mp4)", path)
        job = None
        if m:
            with self._lock:
                job = next((j for j in self.jobs.values() if j.id.startswith(m.group(1))), None)
        if job is None or int(m.group(2)) >= job.count:
            return _s3_error(404, "NoSuchKey", "The specified key does not exist.")
        seed = f"{job.seed}-{m.group(2)}"
        # Stand-ins as in /media/: a GIF for a video key, a PNG for an image key.
        if m.group(3) == "mp4":
            return 200, "image/gif", make_gif(seed)
        return 200, "image/png", make_png(seed)

    def _control(self, method, path, body):
        if path == "/_sim/state" and method == "GET":
            return _json(200, self.state())
        if path == "/_sim/control" and method == "POST":
            try:
                change = json.loads(body or b"{}")
                if "mode" in change and change["mode"] not in MODES:
                    raise ValueError(f"unknown mode {change['mode']!r}")
                for key in ("mode", "stall_seconds", "huge_mb", "polls_to_finish"):
                    if key in change:
                        setattr(self, key, change[key])
            except (ValueError, TypeError, AttributeError) as err:
                return _json(400, {"message": str(err)})
            if change.get("release"):
                with self._stall:
                    self._releases += 1
                    self._stall.notify_all()
            return _json(200, self.state())
        return _json(404, {"message": "not found"})

    def state(self):
        with self._stall:
            stalled = self.stalled
        with self._lock:
            calls = {}
            for method, path, _ in self.requests:
                calls[f"{method} {path}"] = calls.get(f"{method} {path}", 0) + 1
            return {"mode": self.mode, "stall_seconds": self.stall_seconds, "huge_mb": self.huge_mb,
                    "polls_to_finish": self.polls_to_finish, "jobs": len(self.jobs),
                    "requests": len(self.requests), "stalled": stalled, "calls": calls}


def _json(status, value):
    return status, "application/json", json.dumps(value).encode()


def _s3_error(status, code, message):
    body = (f'<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>{code}</Code>'
            f"<Message>{message}</Message></Error>")
    return status, "application/xml", body.encode()


def start(port=0, **kwargs):
    """Starts a simulator on 127.0.0.1:`port` (0 picks a free port) and returns it."""
    return KelvoSim(port=port, **kwargs).start()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--port", type=int, default=4101, help="loopback port (0: any free one)")
    parser.add_argument("--mode", choices=MODES, default="normal")
    parser.add_argument("--stall-seconds", type=float, default=20.0, help="delay of the slow mode")
    parser.add_argument("--huge-mb", type=float, default=8, help="statistics size in the huge mode")
    parser.add_argument("--polls-to-finish", type=int, default=4, help="status polls until a job is done")
    args = parser.parse_args()
    sim = start(args.port, mode=args.mode, stall_seconds=args.stall_seconds, huge_mb=args.huge_mb,
                polls_to_finish=args.polls_to_finish)
    print(f"kelvo simulator on {sim.url} (mode {sim.mode}, control at {sim.root}/_sim/state)", flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass
    finally:
        sim.stop()


if __name__ == "__main__":
    main()
