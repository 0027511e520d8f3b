#!/usr/bin/env python3
"""Slow request heads: many connections that send their head one byte at a time, against the
header time limit, while /health is probed.

    python3 bench/slow_headers.py [--bin build/bin/gallery-api] [--conns 2000] [--limit 3]

Starts the service on a loopback port (registry off, upstreams on a closed loopback port, a
temporary gallery) with GALLERY_HEADER_TIMEOUT_SECONDS=--limit, then:
  1. probes GET /health on one keep-alive connection every 2 ms for 2 s (quiet figures);
  2. opens --conns connections, each sending one byte of a never-ending head every --interval
     seconds (in --slices groups taking turns, or all at once with --slices 1), and probes
     /health the same way meanwhile, from a separate process;
  3. reports when the service closed the slow connections (seconds after each one's connect:
     min, median, max; how many got a 408 first; how many were still open at the end) and the
     probe latencies (p50, p99, max) of both stages;
  4. scrapes /metrics 200 times and reports the time spent in its handler, from the service's own
     latency histogram of that route.
Everything stays on 127.0.0.1 and is bounded: at most 10,000 connections, 60 s in all.
"""
import argparse
import multiprocessing
import os
import selectors
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def probe(port, seconds, out):
    """GET /health every 2 ms on one keep-alive connection; sends the latencies in ms."""
    request = b"GET /health HTTP/1.1\r\nHost: bench\r\n\r\n"
    latencies = []
    sock = socket.create_connection(("127.0.0.1", port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        started = time.perf_counter()
        sock.sendall(request)
        got = b""
        while not got.endswith(b'{"status":"ok"}\n'):
            chunk = sock.recv(4096)
            if not chunk:
                raise SystemExit("probe connection closed")
            got += chunk
        latencies.append((time.perf_counter() - started) * 1000)
        time.sleep(0.002)
    sock.close()
    out.send(latencies)


def run_probe(port, seconds):
    parent, child = multiprocessing.Pipe()
    p = multiprocessing.Process(target=probe, args=(port, seconds, child))
    p.start()
    return p, parent


def percentiles(values):
    v = sorted(values)
    if not v:
        return "no samples"
    pick = lambda q: v[min(len(v) - 1, int(q * len(v)))]
    return f"p50 {pick(0.5):.3f} ms, p99 {pick(0.99):.3f} ms, max {v[-1]:.3f} ms ({len(v)} probes)"


def scrape_time(port, scrapes=200):
    """Scrapes /metrics repeatedly, then reads the service's own histogram of that route."""
    request = b"GET /metrics HTTP/1.1\r\nHost: bench\r\n\r\n"
    with socket.create_connection(("127.0.0.1", port)) as sock:
        text = ""
        for _ in range(scrapes + 1):
            sock.sendall(request)
            got = b""
            while b"\r\n\r\n" not in got:
                got += sock.recv(65536)
            head, _, body = got.partition(b"\r\n\r\n")
            length = int(next(l.split(b":")[1] for l in head.split(b"\r\n") if l.lower().startswith(b"content-length")))
            while len(body) < length:
                body += sock.recv(65536)
            text = body.decode()
    series = 'gallery_http_request_duration_seconds_{}{{route="/metrics",method="GET"}} '
    total = float(next(l for l in text.splitlines() if l.startswith(series.format("sum"))).split()[-1])
    count = float(next(l for l in text.splitlines() if l.startswith(series.format("count"))).split()[-1])
    under_1ms = next(l for l in text.splitlines()
                     if l.startswith('gallery_http_request_duration_seconds_bucket{route="/metrics",method="GET",le="0.001"}'))
    return (f"mean {total / count * 1000:.3f} ms over {int(count)} scrapes, "
            f"{int(float(under_1ms.split()[-1]))} of them under 1 ms, {len(text)} bytes each")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(ROOT, "build", "bin", "gallery-api"))
    ap.add_argument("--conns", type=int, default=2000)
    ap.add_argument("--limit", type=int, default=3, help="GALLERY_HEADER_TIMEOUT_SECONDS")
    ap.add_argument("--interval", type=float, default=0.5, help="seconds between two bytes of a slow head")
    ap.add_argument("--slices", type=int, default=10, help="groups taking turns within an interval (1: all at once)")
    args = ap.parse_args()
    args.conns = max(1, min(args.conns, 10000))
    args.limit = max(1, min(args.limit, 20))
    args.slices = max(1, min(args.slices, 100))

    tmp = tempfile.mkdtemp(prefix="gallery-bench-")
    port = free_port()
    env = {k: v for k, v in os.environ.items() if not k.startswith(("AWS_", "SHARED_AWS_", "KELVO_", "ARKIVE_"))}
    env.update({"GALLERY_SERVER_ADDR": f"127.0.0.1:{port}", "ARKIVE_ENABLED": "false",
                "KELVO_API_URL": "http://127.0.0.1:9/api/v2", "ARKIVE_RPC_URL": "http://127.0.0.1:9",
                "R2_TRANSIENT_ACCOUNT": "http://127.0.0.1:9", "GALLERY_STORE_PATH": os.path.join(tmp, "g.json"),
                "GALLERY_HEADER_TIMEOUT_SECONDS": str(args.limit)})
    proc = subprocess.Popen([args.bin], env=env, cwd=ROOT, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.time() + 15
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if time.time() > deadline or proc.poll() is not None:
                    sys.exit("service did not start")
                time.sleep(0.05)

        p, pipe = run_probe(port, 2)
        quiet = pipe.recv()
        p.join()

        stage = args.limit + 4
        p, pipe = run_probe(port, stage)
        sel = selectors.DefaultSelector()
        conns = {}  # socket -> [connected at, closed at, got 408]
        opened_by = time.monotonic() + 10
        for _ in range(args.conns):
            if time.monotonic() > opened_by:
                break
            s = socket.create_connection(("127.0.0.1", port))
            s.setblocking(False)
            s.send(b"G")
            conns[s] = [time.monotonic(), None, False]
            sel.register(s, selectors.EVENT_READ)
        head = b"ET /health HTTP/1.1\r\nX-Slow: " + b"a" * 10000
        sent = {s: 0 for s in conns}
        # The connections take turns in --slices groups, so that their bytes are spread over the
        # interval as those of independent clients would be; --slices 1 sends them all at once.
        groups = [list(conns)[i::args.slices] for i in range(args.slices)]
        turn = 0
        step = args.interval / args.slices
        next_byte = time.monotonic() + step
        end = time.monotonic() + stage
        while time.monotonic() < end and any(c[1] is None for c in conns.values()):
            for key, _ in sel.select(timeout=max(0.0, min(next_byte, end) - time.monotonic())):
                s = key.fileobj
                try:
                    data = s.recv(4096)
                except (ConnectionResetError, BlockingIOError):
                    data = b""
                if data.startswith(b"HTTP/1.1 408"):
                    conns[s][2] = True
                if not data:
                    conns[s][1] = time.monotonic()
                    sel.unregister(s)
            if time.monotonic() >= next_byte:
                next_byte += step
                group = groups[turn % args.slices]
                turn += 1
                for s in group:
                    c = conns[s]
                    if c[1] is None:
                        try:
                            s.send(head[sent[s]:sent[s] + 1])
                            sent[s] += 1
                        except (BrokenPipeError, ConnectionResetError, BlockingIOError):
                            pass
        loaded = pipe.recv()
        p.join()
        closed = sorted(c[1] - c[0] for c in conns.values() if c[1] is not None)
        still_open = sum(1 for c in conns.values() if c[1] is None)
        for s in conns:
            s.close()
        print(f"slow heads: {len(conns)} connections, one byte every {args.interval} s in {args.slices} turns, "
              f"header limit {args.limit} s")
        if closed:
            print(f"  closed after: min {closed[0]:.2f} s, median {closed[len(closed) // 2]:.2f} s, "
                  f"max {closed[-1]:.2f} s; {sum(1 for c in conns.values() if c[2])} answered 408; "
                  f"{still_open} still open")
        print(f"  /health quiet:       {percentiles(quiet)}")
        print(f"  /health during them: {percentiles(loaded)}")
        print(f"  GET /metrics, time in the handler: {scrape_time(port)}")
    finally:
        proc.terminate()
        proc.wait(10)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
