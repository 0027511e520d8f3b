#!/usr/bin/env python3
"""The gallery on PostgreSQL against the gallery file, on loopback only and bounded in time.

  1. reads and publishes (the scenarios of gallery_load.py: list25, list100, item, publish) on
     the file store and on the PostgreSQL store, both holding the same 500 items;
  2. cross-replica visibility: two replicas on one database; an item is published on one and
     the other is polled until it answers the item; p50 and p99 of that delay;
  3. one million items (GALLERY_MAX_ITEMS=1000000, pages read from the database): p50/p99 of
     the first page and of one item by id.

A throwaway PostgreSQL cluster (fsync on) is started in a temporary folder and removed at the
end (server/tests/blackbox/pgcluster.py).

  python3 bench/gallery_db.py [--duration 5] [--visibility 300] [--million 1000000] [--json out]
"""
import argparse
import http.client
import json
import os
import random
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "server", "tests", "blackbox"))
import gallery_load  # noqa: E402
from pgcluster import PgCluster  # noqa: E402


def base_env(port, **extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("GALLERY_", "KELVO_", "ARKIVE_", "AWS_", "R2_"))}
    env.update({"GALLERY_SERVER_ADDR": f"127.0.0.1:{port}", "KELVO_API_URL": "http://127.0.0.1:9/api/v2",
                "ARKIVE_ENABLED": "false", "ARKIVE_RPC_URL": "http://127.0.0.1:9",
                "R2_TRANSIENT_ACCOUNT": "http://127.0.0.1:9"})
    env.update(extra)
    return env


def pct(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))]


class Replica:
    def __init__(self, binary, env, port):
        import subprocess
        self.proc = subprocess.Popen([binary], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        self.port = port
        gallery_load.wait_ready(f"http://127.0.0.1:{port}/health", self.proc, timeout=60)
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)

    def req(self, method, path, body=None):
        self.conn.request(method, path, body=body)
        r = self.conn.getresponse()
        return r.status, r.read()

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def visibility(binary, url, n):
    pa, pb = gallery_load.free_port(), gallery_load.free_port()
    a = Replica(binary, base_env(pa, GALLERY_DATABASE_URL=url), pa)
    b = Replica(binary, base_env(pb, GALLERY_DATABASE_URL=url), pb)
    delays = []
    try:
        for i in range(n):
            job = f"vis-{i}-{random.random()}"
            status, _ = a.req("POST", "/api/gallery", json.dumps({"jobId": job, "prompt": "p", "isPublic": True}))
            assert status == 200
            t0 = time.perf_counter()
            while b.req("GET", "/api/gallery/" + job)[0] != 200:
                if time.perf_counter() - t0 > 5:
                    raise RuntimeError("not visible after 5 s")
            delays.append((time.perf_counter() - t0) * 1000)
    finally:
        a.stop()
        b.stop()
    return {"n": n, "p50_ms": statistics.median(delays), "p99_ms": pct(delays, 0.99), "max_ms": max(delays)}


def million(binary, pg, count, samples):
    url = pg.new_database()
    db = url.rsplit("/", 1)[1]
    port = gallery_load.free_port()
    env = base_env(port, GALLERY_DATABASE_URL=url, GALLERY_MAX_ITEMS=str(count))
    Replica(binary, env, port).stop()  # creates the schema
    t0 = time.time()
    pg.psql(f"""
INSERT INTO gallery_items (job_id, type, is_public, wallet_key, item)
SELECT 'm' || g, CASE WHEN g % 5 = 0 THEN 'video' ELSE 'image' END, g % 3 <> 0, '0xw' || (g % 1000),
  format('{{"jobId":"m%s","modelId":"flux-dev","modelName":"Flux Dev","prompt":"a prompt of some length %s",'
         '"type":"%s","isNsfw":false,"isPublic":%s,"walletAddress":"0xw%s","createdAt":%s}}',
         g, g, CASE WHEN g % 5 = 0 THEN 'video' ELSE 'image' END, CASE WHEN g % 3 <> 0 THEN 'true' ELSE 'false' END,
         g % 1000, 1741356309000 + g)
FROM generate_series(1, {count}) g;
INSERT INTO gallery_counts (kind, n)
SELECT 'all', count(*) FROM gallery_items
UNION ALL SELECT 'public', count(*) FROM gallery_items WHERE is_public
UNION ALL SELECT 'public:' || type, count(*) FROM gallery_items WHERE is_public GROUP BY type
ON CONFLICT (kind) DO UPDATE SET n = EXCLUDED.n;
ANALYZE gallery_items;""", db=db)
    print(f"million: {count} rows loaded in {time.time() - t0:.0f} s", flush=True)
    r = Replica(binary, env, port)
    out = {"items": count}
    try:
        for name, paths in (("first_page", ["/api/gallery?limit=25"] * samples),
                            ("video_page", ["/api/gallery?type=video&limit=25"] * samples),
                            ("item", [f"/api/gallery/m{random.randint(1, count)}" for _ in range(samples)]),
                            ("wallet", [f"/api/gallery/wallet/0xw{random.randint(0, 999)}?limit=25"
                                        for _ in range(samples)])):
            times = []
            for p in paths:
                t0 = time.perf_counter()
                status, body = r.req("GET", p)
                times.append((time.perf_counter() - t0) * 1000)
                assert status == 200, (p, status, body[:200])
            out[name] = {"p50_ms": statistics.median(times), "p99_ms": pct(times, 0.99)}
            print(f"million: {name:10} p50 {out[name]['p50_ms']:.2f} ms  p99 {out[name]['p99_ms']:.2f} ms",
                  flush=True)
    finally:
        r.stop()
    return out


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--bin", default=os.path.join(HERE, "..", "build", "bin", "gallery-api"))
    p.add_argument("--duration", type=int, default=5)
    p.add_argument("--connections", type=int, default=32)
    p.add_argument("--threads", type=int, default=1)
    p.add_argument("--scenarios", default="list25,list100,item,publish")
    p.add_argument("--visibility", type=int, default=300, help="publishes timed across replicas")
    p.add_argument("--million", type=int, default=1000000, help="items for the large gallery (0: skip)")
    p.add_argument("--samples", type=int, default=2000)
    p.add_argument("--no-pin", action="store_true")
    p.add_argument("--json")
    args = p.parse_args()
    args.duration = max(1, min(args.duration, 60))
    args.scenarios = args.scenarios.split(",")
    server_cpu, wrk_cpu = (None, None) if args.no_pin or os.cpu_count() < 2 else (0, 1)
    figures = {}
    tmp = tempfile.mkdtemp(prefix="gallery-dbbench-")
    with PgCluster(durable=True) as pg:
        try:
            path = os.path.join(tmp, "gallery.json")
            gallery = json.dumps(gallery_load.gallery_items(), indent=2)
            for name in ("file", "postgres"):
                with open(path, "w") as f:
                    f.write(gallery)
                port = gallery_load.free_port()
                env = base_env(port, GALLERY_STORE_PATH=path)
                if name == "postgres":
                    env["GALLERY_DATABASE_URL"] = pg.new_database()  # imports the same 500 items
                figures[name] = gallery_load.run_scenarios(name, [args.bin], env, port, args, tmp, server_cpu,
                                                           wrk_cpu)
            for s in args.scenarios:
                print(f"{s:8} postgres/file rate x{figures['postgres'][s]['rps'] / figures['file'][s]['rps']:.2f}")
            if args.visibility:
                figures["visibility"] = visibility(args.bin, pg.new_database(), args.visibility)
                v = figures["visibility"]
                print(f"visibility: p50 {v['p50_ms']:.2f} ms  p99 {v['p99_ms']:.2f} ms  max {v['max_ms']:.2f} ms")
            if args.million:
                figures["million"] = million(args.bin, pg, args.million, args.samples)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(figures, f, indent=2)


if __name__ == "__main__":
    main()
