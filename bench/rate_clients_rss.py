"""Memory of the rate limiter's client table: the service with reads limited and 127.0.0.1 as a
trusted proxy, then `--clients` GET /api/gallery/nope requests from wrk, each naming a client
never seen before in X-Forwarded-For (10.x.y.z, then 11.x.y.z, ...). Prints the service's RSS
quiet, after the first 100,000 clients and at the end. Loopback only; bounded by --clients (at
most 2,000,000) and 300 s; the service is ended by its pid.

    python3 bench/rate_clients_rss.py --clients 1000000
"""
import argparse
import os
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))

LUA = """
counter = %d
request = function()
  counter = counter + 1
  local a = 10 + math.floor(counter / 16777216)
  local ip = a .. "." .. (math.floor(counter / 65536) %% 256) .. "." .. (math.floor(counter / 256) %% 256) .. "." .. (counter %% 256)
  return wrk.format("GET", "/api/gallery/nope", {["X-Forwarded-For"] = ip})
end
"""


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def run_wrk(port, start, count, tmp):
    script = os.path.join(tmp, f"x{start}.lua")
    with open(script, "w") as f:
        f.write(LUA % start)
    # One thread, so the counter in the script numbers every request once; -d bounds the time,
    # the requests are counted by the service's own metrics.
    subprocess.run(["wrk", "-t1", "-c16", f"-d{max(2, count // 8000)}s", "-s", script,
                    f"http://127.0.0.1:{port}/"], check=True, capture_output=True, timeout=300)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bin", default=os.path.join(ROOT, "build", "bin", "gallery-api"))
    p.add_argument("--clients", type=int, default=1000000)
    args = p.parse_args()
    clients = min(args.clients, 2000000)
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    tmp = tempfile.mkdtemp(prefix="rate-rss-")
    env = {k: v for k, v in os.environ.items() if not k.startswith(("GALLERY_", "KELVO_", "ARKIVE_", "AWS_", "R2_"))}
    env.update({"GALLERY_SERVER_ADDR": f"127.0.0.1:{port}", "GALLERY_STORE_PATH": os.path.join(tmp, "g.json"),
                "KELVO_API_URL": "http://127.0.0.1:9/api/v2", "ARKIVE_ENABLED": "false",
                "ARKIVE_RPC_URL": "http://127.0.0.1:9", "R2_TRANSIENT_ACCOUNT": "http://127.0.0.1:9",
                "GALLERY_RATE_LIMITS": "reads=600/min:100", "GALLERY_TRUSTED_PROXIES": "127.0.0.1"})
    proc = subprocess.Popen([args.bin], env=env, cwd=ROOT, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(200):
            try:
                urllib.request.urlopen(f"http://127.0.0.1:{port}/health", timeout=1)
                break
            except OSError:
                time.sleep(0.05)
        run_wrk(port, 0, 20000, tmp)  # warm: threads, buffers, a few clients
        quiet = rss_mb(proc.pid)
        print(f"quiet (after 20,000 warm-up requests): RSS {quiet:.1f} MB")
        sent = 0
        start = 10000000
        deadline = time.time() + 300
        while sent < clients and time.time() < deadline:
            run_wrk(port, start + sent, 100000, tmp)
            text = urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=5).read().decode()
            total = sum(float(l.split()[-1]) for l in text.splitlines()
                        if l.startswith('gallery_http_requests_total{route="/api/gallery/{id}"'))
            sent = int(total) - 20000
            print(f"~{sent:,} new clients: RSS {rss_mb(proc.pid):.1f} MB (+{rss_mb(proc.pid) - quiet:.1f})")
    finally:
        proc.kill()
        proc.wait()
        subprocess.run(["rm", "-rf", tmp])


if __name__ == "__main__":
    sys.exit(main())
