#!/usr/bin/env python3
"""Gallery load figures: wrk against a locally started service holding a generated 500-item
gallery, on loopback only and for a bounded time.

Scenarios (each run for --duration seconds with --connections connections):
  list25      GET /api/gallery?limit=25
  list100     GET /api/gallery?limit=100&offset=200
  item        GET /api/gallery/{id}
  publish     POST /api/gallery, every request a new job id (the gallery stays at 500 items)
  mixed       list25 measured while 4 other connections keep publishing (not in the default set)

For each: requests per second, p50 and p99 latency, and the server's CPU time per request (user
plus system time of the server process over the run, divided by the requests wrk completed).
With --baseline the same scenarios also run against the Go yardstick of bench/anchors/baseline/main.go
(standard-library Go server, built with the local Go toolchain) and the ratios are printed.

By default the server is pinned to CPU 0 and wrk to CPU 1 (when there are two or more), so that
load generator and server do not take each other's time and CPU per request is comparable.

  python3 bench/gallery_load.py [--duration 10] [--connections 32] [--baseline]
"""
import argparse
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")

POST_SCRIPT = r"""
local threads = 0
function setup(thread)
  threads = threads + 1
  thread:set("tid", threads)
end
local counter = 0
local prefix = "bench"
function init(args)
  prefix = args[1] .. "-" .. tostring(os.time()) .. "-" .. tostring(tid)
end
function request()
  counter = counter + 1
  local body = '{"jobId":"' .. prefix .. '-' .. counter .. '","modelId":"flux-dev","modelName":"Flux Dev",' ..
    '"prompt":"a lighthouse on a cliff at dusk, volumetric light, highly detailed","type":"image",' ..
    '"isPublic":true,"walletAddress":"0x52908400098527886E0F7030069857D2E4169EE7"}'
  return wrk.format("POST", "/api/gallery", {["Content-Type"] = "application/json"}, body)
end
"""


def gallery_items(n=500):
    items = []
    for i in range(n):
        item = {"jobId": f"0b1d2c3e-{i:04d}-4c2a-9f00-{i:012d}", "modelId": "flux-dev",
                "modelName": "FLUX.1 [dev]",
                "prompt": "a lighthouse on a cliff at dusk, volumetric light, <highly detailed> & sharp, 35mm",
                "type": "video" if i % 7 == 0 else "image", "isNsfw": i % 11 == 0,
                "isPublic": i % 10 != 9, "walletAddress": f"0x{i:040x}",
                "createdAt": 1741356309123 - i * 1000}
        if i % 2 == 0:
            item["negativePrompt"] = "blurry, low quality"
        if i % 3 == 0:
            item["generationIds"] = [f"gen-{i}-a", f"gen-{i}-b"]
            item["mediaUrls"] = [f"https://media.example/{i}/a.webp", f"https://media.example/{i}/b.webp"]
        items.append(item)
    return items


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS  # utime + stime


def wait_ready(url, proc, timeout=15):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if proc.poll() is not None:
            sys.exit(f"server exited with status {proc.returncode}")
        try:
            with urllib.request.urlopen(url, timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    sys.exit(f"server did not answer {url}")


def pinned(cmd, cpu):
    if cpu is None or not shutil.which("taskset"):
        return cmd
    return ["taskset", "-c", str(cpu)] + cmd


def to_ms(value, unit):
    return float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]


def run_wrk(url, args, script, wrk_cpu):
    cmd = ["wrk", "--latency", "-t", str(args.threads), "-c", str(args.connections),
           "-d", f"{args.duration}s", "--timeout", "5s"]
    if script:
        cmd += ["-s", script, url, "--", "run"]
    else:
        cmd.append(url)
    out = subprocess.run(pinned(cmd, wrk_cpu), capture_output=True, text=True, timeout=args.duration + 60).stdout
    total = int(re.search(r"(\d+) requests in", out).group(1))
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    lat = {m.group(1): to_ms(m.group(2), m.group(3))
           for m in re.finditer(r"^\s+(50|99)%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)}
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return {"requests": total, "rps": rps, "p50_ms": lat.get("50"), "p99_ms": lat.get("99"),
            "non2xx": int(errors.group(1)) if errors else 0}


def run_scenarios(name, cmd, env, port, args, tmp, server_cpu, wrk_cpu):
    proc = subprocess.Popen(pinned(cmd, server_cpu), env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    base = f"http://127.0.0.1:{port}"
    results = {}
    try:
        wait_ready(base + "/api/gallery?limit=1", proc)
        item_id = gallery_items(1)[0]["jobId"]
        post_script = os.path.join(tmp, "post.lua")
        with open(post_script, "w") as f:
            f.write(POST_SCRIPT)
        scenarios = {
            "list25": (base + "/api/gallery?limit=25", None),
            "list100": (base + "/api/gallery?limit=100&offset=200", None),
            "item": (base + "/api/gallery/" + item_id, None),
            "publish": (base + "/api/gallery", post_script),
        }
        for scenario in args.scenarios:
            background = None
            if scenario == "mixed":
                # Reads measured while a few connections keep publishing: reads must not wait
                # for the disk writes.
                url, script = scenarios["list25"]
                bg_cmd = ["wrk", "-t", "1", "-c", "4", "-d", f"{args.duration + 1}s", "-s", post_script,
                          base + "/api/gallery", "--", "mixed"]
                background = subprocess.Popen(pinned(bg_cmd, wrk_cpu), stdout=subprocess.DEVNULL)
                time.sleep(0.5)
            else:
                url, script = scenarios[scenario]
            before = cpu_seconds(proc.pid)
            r = run_wrk(url, args, script, wrk_cpu)
            if background:
                background.wait(timeout=args.duration + 30)
            r["cpu_us_per_req"] = (cpu_seconds(proc.pid) - before) * 1e6 / max(r["requests"], 1)
            results[scenario] = r
            print(f"{name:9} {scenario:8} {r['rps']:>10.0f} req/s  p50 {r['p50_ms'] or 0:7.2f} ms  "
                  f"p99 {r['p99_ms'] or 0:7.2f} ms  cpu {r['cpu_us_per_req']:7.1f} us/req  "
                  f"non-2xx {r['non2xx']}", flush=True)
    finally:
        proc.kill()
        proc.wait()
    return results


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--bin", default=os.path.join(ROOT, "build", "bin", "gallery-api"))
    p.add_argument("--duration", type=int, default=10, help="seconds per scenario (at most 60)")
    p.add_argument("--connections", type=int, default=32)
    p.add_argument("--threads", type=int, default=1, help="wrk threads")
    p.add_argument("--scenarios", default="list25,list100,item,publish")
    p.add_argument("--baseline", action="store_true", help="also run the Go reference server")
    p.add_argument("--no-pin", action="store_true", help="do not pin server and wrk to CPUs")
    p.add_argument("--json", help="write the figures to this file")
    p.add_argument("--service-env", action="append", default=[], metavar="NAME=VALUE",
                   help="a setting for the service (repeatable), e.g. GALLERY_RATE_LIMITS=reads=1000000/s:1000000")
    args = p.parse_args()
    args.duration = max(1, min(args.duration, 60))
    args.scenarios = args.scenarios.split(",")
    if not shutil.which("wrk"):
        sys.exit("wrk is not installed (scripts/setup.sh installs it)")
    server_cpu, wrk_cpu = (None, None) if args.no_pin or os.cpu_count() < 2 else (0, 1)

    tmp = tempfile.mkdtemp(prefix="gallery-bench-")
    try:
        figures = {}
        gallery = json.dumps(gallery_items(), indent=2)
        path = os.path.join(tmp, "gallery.json")
        with open(path, "w") as f:
            f.write(gallery)
        port = free_port()
        env = {k: v for k, v in os.environ.items() if not k.startswith(("GALLERY_", "KELVO_", "ARKIVE_", "AWS_", "R2_"))}
        env.update({"GALLERY_SERVER_ADDR": f"127.0.0.1:{port}", "GALLERY_STORE_PATH": path,
                    "KELVO_API_URL": "http://127.0.0.1:9/api/v2", "ARKIVE_ENABLED": "false",
                    "ARKIVE_RPC_URL": "http://127.0.0.1:9", "R2_TRANSIENT_ACCOUNT": "http://127.0.0.1:9"})
        env.update(setting.split("=", 1) for setting in args.service_env)
        figures["service"] = run_scenarios("service", [args.bin], env, port, args, tmp, server_cpu, wrk_cpu)

        if args.baseline:
            exe = os.path.join(tmp, "baseline")
            subprocess.run(["go", "build", "-o", exe, os.path.join(ROOT, "bench", "anchors", "baseline", "main.go")],
                           check=True, env=dict(os.environ, GO111MODULE="off"))
            with open(path, "w") as f:
                f.write(gallery)
            port = free_port()
            # The yardstick reads the service's own variables for its address and gallery file.
            go_env = dict(env, GALLERY_SERVER_ADDR=f"127.0.0.1:{port}")
            figures["baseline"] = run_scenarios("baseline", [exe], go_env, port, args, tmp, server_cpu, wrk_cpu)
            print()
            for s in args.scenarios:
                ours, ref = figures["service"][s], figures["baseline"][s]
                print(f"{s:8} rate x{ours['rps'] / ref['rps']:.2f}  "
                      f"cpu/req x{ours['cpu_us_per_req'] / max(ref['cpu_us_per_req'], 1e-9):.2f}")
        if args.json:
            with open(args.json, "w") as f:
                json.dump(figures, f, indent=2)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
