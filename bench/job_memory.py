#!/usr/bin/env python3
"""What large job requests cost the service's memory, and whether it is handed back.

    python3 bench/job_memory.py [--bin build/bin/gallery-api] [--waves 6] [--per-wave 6]
                                [--image-mib 15] [--stall 3] [--settle 10]

Starts the real binary on a loopback port with a loopback fake of the Kelvo API that holds every
job submission for --stall seconds before it accepts it. Then sends --waves waves of --per-wave
concurrent POST /api/jobs, each carrying a source image and a mask of --image-mib MiB (base64
text, the shape a front end sends), waiting for a wave's answers before the next. Reports the
quiet RSS, the peak (VmHWM), the RSS after each wave and --settle seconds after the last answer.
Only 127.0.0.1; bounded by the figures above (about waves x stall seconds).
"""
import argparse
import base64
import json
import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "server", "tests", "blackbox"))
sys.path.insert(0, os.path.join(ROOT, "tools", "devstack"))
import support  # noqa: E402
from bounds_probe import mem  # noqa: E402
from support import FakeUpstream, Service  # noqa: E402

PRESETS = [{"id": "FLUX.1-dev", "displayName": "Flux", "type": "image", "description": "d"}]
MiB = 1 << 20


def job_body(image_mib):
    raw = os.urandom(image_mib * MiB * 3 // 4)
    image = "data:image/png;base64," + base64.b64encode(raw).decode()
    return json.dumps({"modelId": "FLUX.1-dev", "prompt": "a lighthouse at dusk",
                       "sourceImage": image, "sourceMask": image, "sourceProcessing": "inpainting"}).encode()


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--bin", default=os.path.join(ROOT, "build", "bin", "gallery-api"))
    p.add_argument("--waves", type=int, default=6)
    p.add_argument("--per-wave", type=int, default=6)
    p.add_argument("--image-mib", type=int, default=15)
    p.add_argument("--stall", type=float, default=3.0)
    p.add_argument("--settle", type=float, default=10.0)
    p.add_argument("--env", action="append", default=[], help="KEY=value for the service (repeatable)")
    args = p.parse_args()
    support.BINARY = args.bin

    counter = [0]

    def route(method, path, headers, body):
        time.sleep(args.stall)
        counter[0] += 1
        return 202, {"Content-Type": "application/json"}, json.dumps({"id": f"job-{counter[0]}"})

    body = job_body(args.image_mib)
    print(f"# job request body {len(body) / MiB:.1f} MiB; {args.waves} waves of {args.per_wave}; "
          f"upstream holds each for {args.stall} s")
    with FakeUpstream(route) as kelvo:
        env = {"KELVO_API_KEY": "bench-key-000000"}
        env.update(dict(kv.split("=", 1) for kv in args.env))
        s = Service(env=env, presets=PRESETS, kelvo_url=kelvo.url + "/api/v2")
        s.start()
        try:
            time.sleep(1)
            quiet = mem(s.proc.pid)["VmRSS"]
            print(f"quiet RSS {quiet / MiB:.1f} MiB")
            for wave in range(args.waves):
                statuses = []

                def one():
                    r = support.request(s.port, "POST", "/api/jobs", body=body,
                                        headers={"Content-Type": "application/json"}, timeout=120)
                    statuses.append(r.status)

                threads = [threading.Thread(target=one) for _ in range(args.per_wave)]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
                kelvo.requests.clear()  # the fake keeps bodies; this bench is about the service
                m = mem(s.proc.pid)
                print(f"wave {wave + 1}: answers {sorted(set(statuses))}, RSS {m['VmRSS'] / MiB:.1f} MiB, "
                      f"peak so far {m['VmHWM'] / MiB:.1f} MiB")
            time.sleep(args.settle)
            m = mem(s.proc.pid)
            print(f"peak {m['VmHWM'] / MiB:.1f} MiB = quiet + {(m['VmHWM'] - quiet) / MiB:.1f} MiB "
                  f"({(m['VmHWM'] - quiet) / (args.per_wave * len(body)):.2f}x the bodies of one wave)")
            print(f"{args.settle:.0f} s after the last answer: RSS {m['VmRSS'] / MiB:.1f} MiB "
                  f"(quiet + {(m['VmRSS'] - quiet) / MiB:.1f} MiB)")
        finally:
            s.stop()


if __name__ == "__main__":
    main()
