#!/usr/bin/env python3
"""Probes, from outside, how much one client or upstream can make the service hold.

    python3 bench/bounds_probe.py [--bin build/bin/gallery-api]

Each case starts the real binary on a loopback port (with loopback fakes for the Kelvo API and
the registry), sends what an attacker would, and reports what came back and what the service's
memory (VmRSS / VmHWM from /proc) and log did. Everything stays on 127.0.0.1, every case is
bounded in size and time (the largest body is 60 MB, the longest case about 10 s).
"""
import argparse
import json
import os
import socket
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "server", "tests", "blackbox"))
sys.path.insert(0, os.path.join(ROOT, "tools", "devstack"))
import support  # noqa: E402
from support import FakeUpstream, Service  # noqa: E402
import chain_sim  # noqa: E402

PRESETS = [{"id": "FLUX.1-dev", "displayName": "Flux", "type": "image", "description": "d"}]
MB = 1000 * 1000
MiB = 1 << 20


def mem(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            if k in ("VmRSS", "VmHWM"):
                out[k] = int(v.split()[0]) << 10
    return out


def fmt_bytes(n):
    return f"{n / MiB:.1f} MiB"


def send_body(port, path, head_length, body, read_timeout=30):
    """Sends a head declaring head_length bytes, then `body` (bytes or an iterator of chunks) as
    long as the service takes it; returns (answer, bytes sent, seconds)."""
    start = time.time()
    sent = 0
    with socket.create_connection(("127.0.0.1", port), timeout=read_timeout) as c:
        c.sendall(b"POST %s HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % (path.encode(), head_length))
        try:
            for chunk in body:
                c.sendall(chunk)
                sent += len(chunk)
        except (BrokenPipeError, ConnectionResetError):
            pass
        answer = b""
        try:
            while True:
                b = c.recv(65536)
                if not b:
                    break
                answer += b
                if b"\r\n\r\n" in answer:
                    head, _, rest = answer.partition(b"\r\n\r\n")
                    length = [int(l.split(b":")[1]) for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")]
                    if length and len(rest) >= length[0]:
                        break
        except (socket.timeout, ConnectionResetError):
            pass
    return answer, sent, time.time() - start


def chunks(total, piece=MiB, fill=b"1,"):
    block = (fill * (piece // len(fill) + 1))[:piece]
    left = total
    while left > 0:
        yield block[:min(piece, left)]
        left -= piece


def array_body(size):
    """A JSON object of `size` bytes whose bulk is an array in a member no record has."""
    head, tail = b'{"junk":[', b'1],"modelId":"FLUX.1-dev","prompt":"p"}'
    n = (size - len(head) - len(tail)) // 2
    return head + b"1," * n + tail


def status_line(answer):
    return answer.split(b"\r\n", 1)[0].decode(errors="replace")


def case_large_bodies(args, report):
    with Service(presets=PRESETS) as s:
        base = mem(s.pid())["VmRSS"]
        answer, sent, took = send_body(s.port, "/api/gallery", 60 * MB, chunks(60 * MB))
        after = mem(s.pid())
        report("60 MB body to POST /api/gallery", f"{status_line(answer)}; {fmt_bytes(sent)} taken before the answer "
               f"({took:.2f} s); RSS {fmt_bytes(base)} -> {fmt_bytes(after['VmRSS'])}, peak {fmt_bytes(after['VmHWM'])}")
        answer, sent, took = send_body(s.port, "/api/jobs", 60 * MB, chunks(60 * MB))
        after = mem(s.pid())
        report("60 MB body to POST /api/jobs", f"{status_line(answer)}; {fmt_bytes(sent)} taken before the answer "
               f"({took:.2f} s); peak {fmt_bytes(after['VmHWM'])}")
        body = array_body(30 * MB)
        before = mem(s.pid())
        answer, sent, took = send_body(s.port, "/api/jobs", len(body), [body[i:i + MiB] for i in range(0, len(body), MiB)])
        after = mem(s.pid())
        growth = after["VmHWM"] - before["VmRSS"]
        report("30 MB body (a 15-million-element array in an unknown member) to POST /api/jobs",
               f"{status_line(answer)} in {took:.2f} s; peak memory above the start {fmt_bytes(growth)} = "
               f"{growth / len(body):.2f}x the body")
        r = s.req("POST", "/api/gallery", body={"jobId": "big", "prompt": "x" * (10 * MB)})
        report("publish with a 10 MB prompt", f"{r.status} {r.body.decode().strip()}")
        r = s.req("POST", "/api/gallery", body={"jobId": "p4097", "prompt": "x" * 4097})
        report("publish with a prompt of 4,097 bytes", f"{r.status} {r.body.decode().strip()}")
        r = s.req("POST", "/api/jobs", body={"modelId": "FLUX.1-dev", "prompt": "p", "params": {"seed": "1" * (5 * MB)}})
        report("job request with a 5 MB seed", f"{r.status} {r.body.decode().strip()[:120]}")
        start = time.time()
        answer = support.raw_exchange(s.port, b"POST /api/gallery HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked"
                                              b"\r\n\r\n5\nhello\n0\n\n", timeout=5)
        report("chunked body framed with bare line feeds", f"{status_line(answer)} after {time.time() - start:.3f} s")
        wallet = "0xab\n2026/01/01 00:00:00 Gallery: deleted job X\x1b[2K\x00"
        s.req("POST", "/api/gallery", body={"jobId": "forge", "prompt": "p", "walletAddress": wallet})
        raw = s.raw_log()
        controls = sum(1 for line in raw for ch in line if ord(ch) < 0x20 or ord(ch) == 0x7f)
        forged = sum(1 for line in raw if line[20:].startswith("Gallery: deleted job X"))
        report("publish whose walletAddress holds a line feed, ESC and NUL",
               f"{forged} forged lines; {controls} raw control characters in {len(raw)} log lines")


def case_upstream_error(args, report):
    error = ("<&>\n" * (15 * MB)).encode()  # 60 MB

    def route(method, path, headers, body):
        return 500, {"Content-Type": "text/plain"}, error
    with FakeUpstream(route) as kelvo, Service(presets=PRESETS, kelvo_url=kelvo.url + "/api/v2") as s:
        base = mem(s.pid())["VmRSS"]
        r = s.req("POST", "/api/jobs", body={"modelId": "FLUX.1-dev", "prompt": "p", "apiKey": "k"}, timeout=60)
        lines = s.raw_log()
        longest = max(len(l.encode()) for l in lines)
        after = mem(s.pid())
        report("Kelvo API answers job creation with a 60 MB error",
               f"{r.status}, answer body {len(r.body)} bytes; longest log line {longest} bytes; "
               f"RSS {fmt_bytes(base)} -> {fmt_bytes(after['VmRSS'])}, peak {fmt_bytes(after['VmHWM'])}")
        results = []

        def one():
            results.append(s.req("GET", "/api/jobs/j1", timeout=60).status)
        threads = [threading.Thread(target=one) for _ in range(20)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        report("20 job status calls at once against the 60 MB error", f"statuses {sorted(set(results))}; "
               f"peak {fmt_bytes(mem(s.pid())['VmHWM'])}")


def case_media(args, report):
    status = {"id": "m1", "done": True, "finished": 1,
              "generations": [{"id": f"g{n}", "img": f"https://cdn.example/g{n}.webp"} for n in range(3)]}

    def route(method, path, headers, body):
        return 200, {"Content-Type": "application/json"}, json.dumps(status)
    with FakeUpstream(route) as kelvo, Service(presets=PRESETS, kelvo_url=kelvo.url + "/api/v2") as s:
        s.req("POST", "/api/gallery", body={"jobId": "m1", "prompt": "p"})
        s.req("GET", "/api/gallery/m1/media")
        before = os.stat(s.gallery_path)
        for _ in range(20):
            s.req("GET", "/api/gallery/m1/media")
        after = os.stat(s.gallery_path)
        same = (before.st_ino, before.st_mtime_ns) == (after.st_ino, after.st_mtime_ns)
        report("20 media GETs that change nothing", "gallery file untouched" if same else "gallery file rewritten")


def case_registry(args, report):
    def no_stats(method, path, headers, body):
        return 200, {"Content-Type": "application/json"}, "[]"
    with chain_sim.ChainSim() as node, FakeUpstream(no_stats) as kelvo, \
            Service(presets=PRESETS, kelvo_url=kelvo.url, arkive_url=node.url) as s:
        statuses = []
        threads = [threading.Thread(target=lambda: statuses.append(s.req("GET", "/api/models", timeout=60).status))
                   for _ in range(100)]
        start = time.time()
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        walks = len([q for q in node.requests if q[1] == "getModelCount"])
        report("100 model lists at once, cold registry cache",
               f"{statuses.count(200)} answered 200 in {time.time() - start:.1f} s; {walks} walk(s), "
               f"{len(node.requests)} JSON-RPC calls")


def stalled_bodies(port, count, length, send):
    socks = []
    for _ in range(count):
        c = socket.create_connection(("127.0.0.1", port), timeout=30)
        c.sendall(b"POST /api/jobs HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % length)
        try:
            for chunk in chunks(send):
                c.sendall(chunk)
        except OSError:
            pass
        socks.append(c)
    return socks


def case_held_connections(args, report):
    with Service(presets=PRESETS) as s:
        start = mem(s.pid())["VmRSS"]
        socks = stalled_bodies(s.port, 20, 32 * MiB, 30 * MiB)
        time.sleep(1)
        during = mem(s.pid())
        open_ = sum(1 for c in socks if not support_closed(c))
        for c in socks:
            c.close()
        time.sleep(1.5)
        after = mem(s.pid())["VmRSS"]
        report("20 connections declaring 32 MiB to POST /api/jobs, sending 30 MiB and stalling",
               f"{open_} of 20 still open; RSS {fmt_bytes(start)} -> {fmt_bytes(during['VmRSS'])} (peak "
               f"{fmt_bytes(during['VmHWM'])}, budget 256 MiB); {fmt_bytes(after)} after they closed")
    with Service(presets=PRESETS) as s:
        start = mem(s.pid())["VmRSS"]
        heads = []
        pad = b"a" * (1000 * 1000)
        for _ in range(2000):
            c = socket.create_connection(("127.0.0.1", s.port), timeout=30)
            c.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nX-Pad: " + pad)
            heads.append(c)
        time.sleep(1)
        during = mem(s.pid())
        ok = s.req("GET", "/health", timeout=5).status
        for c in heads:
            c.close()
        time.sleep(1.5)
        after = mem(s.pid())["VmRSS"]
        report("2,000 connections holding 1 MB of unfinished head each",
               f"RSS {fmt_bytes(start)} -> {fmt_bytes(during['VmRSS'])} (peak {fmt_bytes(during['VmHWM'])}); "
               f"/health {ok} meanwhile; {fmt_bytes(after)} after they closed")


def support_closed(c):
    c.setblocking(False)
    try:
        return c.recv(1) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True
    finally:
        c.setblocking(True)


class FewDescriptors(Service):
    def command(self):
        return ["prlimit", "--nofile=16384:16384", "--"] + super().command()


def case_half_heads(args, report):
    with FewDescriptors(presets=PRESETS) as s:
        heads = []
        for _ in range(19000):
            try:
                c = socket.create_connection(("127.0.0.1", s.port), timeout=5)
                c.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nX-Half: ")
            except OSError:
                break
            heads.append(c)
        start = time.time()
        statuses = [s.req("GET", "/health", timeout=5).status for _ in range(10)]
        took = (time.time() - start) / 10
        warnings = [l for l in s.log_lines() if l.startswith("http: descriptors running short")]
        for c in heads:
            c.close()
        report(f"{len(heads)} half-sent heads against a descriptor limit of 16,384",
               f"/health {sorted(set(statuses))} ({took * 1000:.1f} ms each); {len(warnings)} warning line(s)")


def case_stale_tmp(args, report):
    s = Service(gallery=[{"jobId": "kept", "prompt": "p", "createdAt": 1}])
    try:
        with open(s.gallery_path + ".tmp", "w") as f:
            f.write("[")
        s.start()
        report("start-up with a stale gallery.json.tmp",
               f"tmp {'left' if os.path.exists(s.gallery_path + '.tmp') else 'removed'}, "
               f"gallery item {s.req('GET', '/api/gallery/kept').status}")
    finally:
        s.stop()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bin", default=os.path.join(ROOT, "build", "bin", "gallery-api"))
    args = p.parse_args()
    support.BINARY = os.path.abspath(args.bin)
    rows = []

    def report(case, result):
        rows.append((case, result))
        print(f"| {case} | {result} |", flush=True)
    print("| case | result |\n|---|---|")
    cases = (case_large_bodies, case_upstream_error, case_media, case_registry, case_stale_tmp,
             case_held_connections, case_half_heads)
    for case in cases:
        case(args, report)


if __name__ == "__main__":
    main()
