#!/usr/bin/env python3
"""Load scenario for GET /health, quiet and while many idle keep-alive connections are held.

    python3 bench/health_load.py [--bin build/bin/gallery-api] [--duration 5] [--idle 2000]

Starts the service on a loopback port (registry off, Kelvo API on a closed loopback port, a
temporary gallery), then:
  1. wrk -t2 -c64 on /health: requests per second, p50/p99 latency; the service's RSS and threads;
  2. opens --idle keep-alive connections, each answered once and then held open; reports how many
     were held, RSS and threads while they are held, and wrk's figures again meanwhile;
  3. closes them and reports RSS and threads afterwards.
Everything stays on 127.0.0.1 and is bounded in count and time.
"""
import argparse
import os
import re
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def proc_status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return int(fields["VmRSS"].split()[0]), int(fields["Threads"])


def wait_ready(port, proc, timeout=15):
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    deadline = time.time() + timeout
    while time.time() < deadline:
        if proc.poll() is not None:
            sys.exit(f"service exited with {proc.returncode}")
        try:
            with opener.open(f"http://127.0.0.1:{port}/health", timeout=1) as r:
                if r.status == 200:
                    return
        except OSError:
            time.sleep(0.02)
    sys.exit("service did not answer /health in time")


def to_ms(value, unit):
    return float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]


def run_wrk(port, duration, connections):
    out = subprocess.run(["wrk", "-t2", f"-c{connections}", f"-d{duration}s", "--latency", "--timeout", "5s",
                          f"http://127.0.0.1:{port}/health"], capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p50 = re.search(r"50%\s+([\d.]+)(us|ms|s)", out)
    p99 = re.search(r"99%\s+([\d.]+)(us|ms|s)", out)
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return {"rps": rps, "p50_ms": to_ms(*p50.groups()), "p99_ms": to_ms(*p99.groups()),
            "non2xx": int(errors.group(1)) if errors else 0}


def hold_idle(port, count, budget_s=60):
    """Opens up to `count` connections, each answered once; returns the open sockets."""
    held = []
    request = b"GET /health HTTP/1.1\r\nHost: bench\r\n\r\n"
    deadline = time.time() + budget_s
    failures = 0
    while len(held) < count and time.time() < deadline and failures < 5:
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            s.sendall(request)
            data = b""
            while not data.endswith(b'{"status":"ok"}\n'):
                chunk = s.recv(4096)
                if not chunk:
                    raise OSError("closed")
                data += chunk
            held.append(s)
            failures = 0
        except OSError:
            failures += 1
    return held


def line(label, wrk=None, rss=None, threads=None):
    parts = [f"{label:22}"]
    if wrk:
        parts.append(f"{wrk['rps']:>9.0f} req/s  p50 {wrk['p50_ms']:6.2f} ms  p99 {wrk['p99_ms']:6.2f} ms")
        if wrk["non2xx"]:
            parts.append(f"non-2xx {wrk['non2xx']}")
    if rss is not None:
        parts.append(f"rss {rss / 1024:6.1f} MB  threads {threads}")
    print("  ".join(parts), flush=True)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--bin", default=os.path.join(ROOT, "build", "bin", "gallery-api"))
    p.add_argument("--duration", type=int, default=5, help="seconds per wrk run (at most 60)")
    p.add_argument("--connections", type=int, default=64, help="wrk connections")
    p.add_argument("--idle", type=int, default=2000, help="idle keep-alive connections to hold (at most 20000)")
    args = p.parse_args()
    args.duration = max(1, min(args.duration, 60))
    args.idle = max(0, min(args.idle, 20000))
    if not shutil.which("wrk"):
        sys.exit("wrk is not installed (Debian package wrk)")

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, args.idle + 256)), hard))

    tmp = tempfile.mkdtemp(prefix="health-bench-")
    port = free_port()
    env = {k: v for k, v in os.environ.items() if not k.startswith(("AWS_", "SHARED_AWS_", "KELVO_", "ARKIVE_"))}
    env.update({"GALLERY_SERVER_ADDR": f"127.0.0.1:{port}", "ARKIVE_ENABLED": "false",
                "KELVO_API_URL": "http://127.0.0.1:9/api/v2", "ARKIVE_RPC_URL": "http://127.0.0.1:9",
                "R2_TRANSIENT_ACCOUNT": "http://127.0.0.1:9",
                "GALLERY_STORE_PATH": os.path.join(tmp, "gallery.json")})
    proc = subprocess.Popen([args.bin], env=env, cwd=ROOT, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    held = []
    try:
        wait_ready(port, proc)
        time.sleep(0.3)
        rss, threads = proc_status(proc.pid)
        line("idle at start", rss=rss, threads=threads)

        quiet = run_wrk(port, args.duration, args.connections)
        rss, threads = proc_status(proc.pid)
        line("quiet", quiet, rss, threads)

        if args.idle:
            held = hold_idle(port, args.idle)
            rss, threads = proc_status(proc.pid)
            line(f"{len(held)} idle held", rss=rss, threads=threads)
            busy = run_wrk(port, args.duration, args.connections)
            rss, threads = proc_status(proc.pid)
            line(f"while {len(held)} held", busy, rss, threads)
            for s in held:
                s.close()
            held = []
            time.sleep(1.5)
            rss, threads = proc_status(proc.pid)
            line("after closing", rss=rss, threads=threads)
    finally:
        for s in held:
            s.close()
        proc.kill()
        proc.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
