"""The model endpoints of the real binary against a loopback Kelvo API fake: view bytes, order,
statistics matching, busy-model log lines, upstream failures and the start-up of the catalogue."""
import json
import os
import sys
import tempfile
import threading
import time
import unittest
from urllib.parse import quote

sys.path.insert(0, os.path.dirname(__file__))
from support import DEAD_URL, SOURCE_DIR, FakeUpstream, Service, main  # noqa: E402

PRESETS = [
    {"id": "zeta-1", "displayName": "Zeta", "type": "image", "description": "Z <b> & co", "tags": ["a"],
     "samplers": ["euler"], "schedulers": [], "capabilities": ["txt2img"],
     "defaults": {"width": 1024, "height": 1024, "steps": 30, "cfgScale": 7, "sampler": "euler", "tiling": False},
     "limits": {"width": {"min": 512, "max": 2048, "step": 64}, "cfgScale": {"min": 1, "max": 15, "step": 0.5}}},
    {"id": "alpha", "displayName": "alpha", "type": "video", "description": "", "defaults": {}, "limits": None},
    {"id": "élan", "displayName": "Élan", "type": "image"},
    {"id": "t1", "displayName": "Twin"},
    {"id": "t2", "displayName": "Twin"},
    {"id": "with space", "displayName": "Spaced"},
]

STATS = [
    {"name": "ZETA_1", "count": "2", "queued": 3, "eta": 12.34, "type": "image", "performance": "1.0", "jobs": 5},
    {"name": "Alpha", "count": 0.9, "queued": "0", "eta": "5"},
    {"name": 'ghost "x"', "count": 1, "queued": "4", "eta": "2.25"},
    {"name": "queued-only", "count": 0, "queued": 2},
    {"name": "idle", "count": 0, "queued": 0, "eta": 100},
]

ZETA = ('{"id":"zeta-1","displayName":"Zeta","type":"image","description":"Z \\u003cb\\u003e \\u0026 co",'
        '"tags":["a"],"capabilities":["txt2img"],"samplers":["euler"],"schedulers":[],"status":"online",'
        '"onlineWorkers":2,"queueLength":3,"estimatedWaitSeconds":12.34,'
        '"defaults":{"width":1024,"height":1024,"steps":30,"cfgScale":7,"sampler":"euler"},'
        '"limits":{"width":{"min":512,"max":2048,"step":64},"cfgScale":{"min":1,"max":15,"step":0.5}},'
        '"onChain":false}')
ALPHA = ('{"id":"alpha","displayName":"alpha","type":"video","description":"","tags":null,"capabilities":null,'
         '"samplers":null,"schedulers":null,"status":"offline","onlineWorkers":0,"queueLength":0,'
         '"estimatedWaitSeconds":5,"defaults":{},"limits":{},"onChain":false}')


def offline(pid, name, typ=""):
    return ('{"id":%s,"displayName":%s,"type":"%s","description":"","tags":null,"capabilities":null,'
            '"samplers":null,"schedulers":null,"status":"offline","onlineWorkers":0,"queueLength":0,'
            '"estimatedWaitSeconds":0,"defaults":{},"limits":{},"onChain":false}'
            % (json.dumps(pid, ensure_ascii=False), json.dumps(name, ensure_ascii=False), typ))


def encode_uri_component(text):
    """What a browser's encodeURIComponent makes of `text`: UTF-8, every byte escaped but letters,
    digits and - _ . ! ~ * ' ( )."""
    return quote(text, safe="!~*'()")


def stats_route(body, status=200):
    def route(method, path, headers, payload):
        if method == "GET" and path == "/api/v2/status/models":
            return status, {"Content-Type": "application/json"}, body
        return 404, {}, "not found"
    return route


class Listing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fake = FakeUpstream(stats_route(json.dumps(STATS))).__enter__()
        cls.s = Service(presets=PRESETS, kelvo_url=cls.fake.url + "/api/v2",
                        env={"KELVO_API_KEY": "demo-secret"}).start()

    @classmethod
    def tearDownClass(cls):
        cls.s.stop()
        cls.fake.__exit__(None, None, None)

    def test_list_bytes_order_and_busy_lines(self):
        before = len(self.fake.requests)
        r = self.s.req("GET", "/api/models")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.header("Content-Type"), "application/json")
        body = r.body.decode()
        # Byte order of display names: upper case before lower case before non-ASCII; equal
        # names sit next to each other in either order.
        twins = sorted([offline("t1", "Twin"), offline("t2", "Twin")])
        self.assertIn(body, [
            '{"chainSource":false,"models":[' + ",".join(
                [offline("with space", "Spaced")] + pair + [ZETA, ALPHA, offline("élan", "Élan", "image")]) + "]}\n"
            for pair in (twins, twins[::-1])])

        # One statistics request, as the service's client agent, without the API key.
        self.assertEqual(len(self.fake.requests), before + 1)
        sent = self.fake.requests[-1]
        self.assertEqual((sent["method"], sent["path"]), ("GET", "/api/v2/status/models"))
        self.assertEqual(sent["headers"].get("Client-Agent"), "KELVO-Art-Gallery:v2")
        self.assertNotIn("apikey", {k.lower() for k in sent["headers"]})

        busy = ['Kelvo API: name="ZETA_1" workers=2 queued=3 eta=12.3',
                'Kelvo API: name="ghost \\"x\\"" workers=1 queued=4 eta=2.2',
                'Kelvo API: name="queued-only" workers=0 queued=2 eta=0.0']
        self.assertTrue(self.s.wait_for_log(lambda l: l == busy[-1]))
        self.assertEqual([l for l in self.s.log_lines() if l.startswith("Kelvo API:")][-3:], busy)

    def test_single_model(self):
        lines = len(self.s.log_lines())
        r = self.s.req("GET", "/api/models/zeta-1")
        self.assertEqual((r.status, r.body), (200, (ZETA + "\n").encode()))
        r = self.s.req("GET", "/api/models/alpha")
        self.assertEqual((r.status, r.body), (200, (ALPHA + "\n").encode()))
        # A path parameter arrives decoded.
        r = self.s.req("GET", "/api/models/with%20space")
        self.assertEqual((r.status, r.body), (200, (offline("with space", "Spaced") + "\n").encode()))
        # The detail answer writes no busy-model lines.
        time.sleep(0.1)
        self.assertFalse([l for l in self.s.log_lines()[lines:] if l.startswith("Kelvo API:")])

    def test_unknown_model_is_404_without_an_upstream_call(self):
        before = len(self.fake.requests)
        for path, name in (("/api/models/ZETA-1", "ZETA-1"), ("/api/models/nope", "nope")):
            r = self.s.req("GET", path)
            self.assertEqual(r.status, 404)
            self.assertEqual(r.body, b'{"error":"model %s not found","status":404}\n' % name.encode())
        self.assertEqual(len(self.fake.requests), before)


class UpstreamFailures(unittest.TestCase):
    def check_502(self, s, want_error):
        for path in ("/api/models", "/api/models/alpha"):
            r = s.req("GET", path)
            self.assertEqual(r.status, 502, path)
            self.assertEqual(r.json(), {"error": want_error, "status": 502}, path)
        # An unknown id is still a plain 404.
        self.assertEqual(s.req("GET", "/api/models/nope").status, 404)

    def test_down(self):
        with Service(presets=PRESETS) as s:
            self.check_502(s, f'Get "{DEAD_URL}/api/v2/status/models": dial tcp 127.0.0.1:9: connect: connection refused')

    def test_error_status_and_bad_json(self):
        cases = [
            (503, "upstream <busy>", "models request failed: upstream <busy>"),
            (200, "[{oops", "invalid character 'o' looking for beginning of object key string"),
            (200, '[{"name":5}]', "json: cannot unmarshal number into field ModelStatus.name of type string"),
            (204, "", "EOF"),
        ]
        for status, body, want in cases:
            with FakeUpstream(stats_route(body, status)) as fake, \
                    Service(presets=PRESETS, kelvo_url=fake.url + "/api/v2") as s:
                self.check_502(s, want)

    def test_slow_upstream_hits_the_deadline_while_others_answer(self):
        release = threading.Event()

        def route(method, path, headers, payload):
            release.wait(25)
            return 200, {}, "[]"

        with FakeUpstream(route) as fake, Service(presets=PRESETS, kelvo_url=fake.url + "/api/v2") as s:
            results = []

            def slow(path):
                t0 = time.monotonic()
                r = s.req("GET", path, timeout=30)
                results.append((path, r, time.monotonic() - t0))

            threads = [threading.Thread(target=slow, args=(p,)) for p in ["/api/models"] * 10 + ["/api/models/t1"] * 10]
            try:
                for t in threads:
                    t.start()
                def waiting():
                    for line in s.req("GET", "/metrics").body.decode().splitlines():
                        if line.startswith('gallery_kelvo_read_waiters{call="model_stats"} '):
                            return int(line.split()[-1])
                    return None

                deadline = time.monotonic() + 5
                while waiting() != 20 and time.monotonic() < deadline:
                    time.sleep(0.02)
                self.assertEqual(waiting(), 20)
                # Twenty requests wait on the upstream; the rest of the service answers at once.
                for path, status in (("/health", 200), ("/api/models/nope", 404), ("/nowhere", 404)):
                    t0 = time.monotonic()
                    self.assertEqual(s.req("GET", path, timeout=5).status, status)
                    self.assertLess(time.monotonic() - t0, 0.5, path)
                for t in threads:
                    t.join(30)
            finally:
                release.set()
            self.assertEqual(len(results), 20)
            self.assertEqual(len(fake.requests), 1, "the twenty requests share one statistics read")
            for path, r, took in results:
                self.assertEqual(r.status, 502, path)
                self.assertEqual(r.json()["error"],
                                 f'Get "{fake.url}/api/v2/status/models": context deadline exceeded')
                self.assertGreater(took, 14.5)
                self.assertLess(took, 17)


class Catalogue(unittest.TestCase):
    def fatal_start(self, presets_path, want_prefix):
        s = Service(env={"MODEL_PRESETS_PATH": presets_path})
        try:
            s.start(wait_ready=False)
            self.assertEqual(s.wait_exit(), 1)
            lines = s.log_lines()
            self.assertTrue(lines and lines[-1].startswith("failed to initialise app: " + want_prefix), lines)
            self.assertFalse([l for l in lines if "listening" in l], lines)
            return lines[-1]
        finally:
            s.stop()

    def test_missing_and_malformed_presets_stop_start_up(self):
        line = self.fatal_start("/nonexistent/presets.json", "read presets: ")
        self.assertTrue(line.endswith("no such file or directory"), line)
        with tempfile.TemporaryDirectory() as d:
            for content in ('{"id":"x"}', '[{"id":"x","defaults":{"steps":20.0}}]', "[", "[] []"):
                path = os.path.join(d, "p.json")
                with open(path, "w") as f:
                    f.write(content)
                self.fatal_start(path, "decode presets: ")

    def test_empty_catalogue(self):
        with FakeUpstream(stats_route(json.dumps(STATS))) as fake:
            for presets in ("null", "[]"):
                with Service(presets=presets, kelvo_url=fake.url + "/api/v2") as s:
                    r = s.req("GET", "/api/models")
                    self.assertEqual((r.status, r.body), (200, b'{"chainSource":false,"models":[]}\n'))

    def test_shipped_presets_file(self):
        # The default path, relative to the working directory (the source tree).
        stats = [{"name": "sdxl", "count": 3, "queued": 1, "eta": 20},
                 {"name": "flux1-dev", "count": "2", "queued": "0", "eta": "7.5"},
                 {"name": "WAN2_2_T2V_14B", "count": 1},
                 {"name": "stable_diffusion_2_1", "count": 4}]
        with FakeUpstream(stats_route(json.dumps(stats))) as fake, \
                Service(kelvo_url=fake.url + "/api/v2") as s:
            models = s.req("GET", "/api/models").json()["models"]
            with open(os.path.join(SOURCE_DIR, "server", "config", "model_presets.json"), encoding="utf-8") as f:
                shipped = json.load(f)
            self.assertEqual(sorted(m["id"] for m in models), sorted(p["id"] for p in shipped))
            names = [m["displayName"].encode() for m in models]
            self.assertEqual(names, sorted(names))
            online = {m["id"]: m["onlineWorkers"] for m in models if m["status"] == "online"}
            self.assertEqual(online, {"SDXL 1.0": 3, "FLUX.1-dev": 2, "wan2.2-t2v-a14b": 1, "stable_diffusion_2.1": 4})

            # Every listed model is reachable by its id as a browser's encodeURIComponent writes it
            # (which leaves ( ) ' ! * as they are), and as a client that escapes everything does.
            for preset in shipped:
                browser = encode_uri_component(preset["id"])
                for path in ("/api/models/" + browser, "/api/models/" + quote(preset["id"], safe="")):
                    with self.subTest(path=path):
                        r = s.req("GET", path)
                        self.assertEqual(r.status, 200, r)
                        self.assertEqual(r.json()["id"], preset["id"])
            self.assertIn("/api/models/Flux.1-Schnell%20fp8%20(Compact)",
                          ["/api/models/" + encode_uri_component(p["id"]) for p in shipped])


if __name__ == "__main__":
    main()
