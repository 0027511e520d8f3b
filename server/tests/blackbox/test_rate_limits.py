"""Rate limits per client, from outside: the real binary with GALLERY_RATE_LIMITS, asked from
several loopback source addresses (127.0.0.2, 127.0.0.3, ...: every 127/8 address is this
machine), directly and as a trusted proxy that names the client in X-Forwarded-For."""
import datetime
import hashlib
import hmac
import http.client
import json
import os
import re
import sys
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(__file__))
import api_document  # noqa: E402
from support import FakeUpstream, Response, Service, main  # noqa: E402
from test_jobs import PRESETS, Kelvo  # noqa: E402

LIMITS = "jobs=2/min:2,writes=2/min:2,auth=3/h:3,reads=4/min:4"
SIGN_IN = {"GALLERY_AUTH_DOMAIN": "127.0.0.1", "GALLERY_AUTH_SECRET": "s" * 40}
EXPOSED = "Retry-After, RateLimit, RateLimit-Policy"
WARNING = "Warning: rate limits are on and the service listens on a loopback address"


def ask(service, source, method, path, headers=None, body=None):
    """One request from the loopback address `source`; the answer is checked against the API
    document like every other black-box answer."""
    conn = http.client.HTTPConnection("127.0.0.1", service.port, timeout=10, source_address=(source, 0))
    try:
        if isinstance(body, dict):
            body = json.dumps(body).encode()
        conn.request(method, path, body=body, headers=headers or {})
        r = conn.getresponse()
        answer = Response(r.status, r.getheaders(), r.read())
    finally:
        conn.close()
    api_document.document().check(method, path, headers or {}, answer.status, answer.headers, answer.body)
    return answer


def metric(service, name, labels):
    text = service.req("GET", "/metrics").body.decode()
    m = re.search(re.escape(name + labels) + r" (\d+)", text)
    return int(m.group(1)) if m else None


class Limits(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = Service(env={"GALLERY_RATE_LIMITS": LIMITS, **SIGN_IN}).start()

    @classmethod
    def tearDownClass(cls):
        cls.s.stop()

    def test_each_class_refuses_one_client_and_not_another(self):
        origin = {"Origin": "https://front.example"}
        before = {c: metric(self.s, "gallery_rate_limited_requests_total", f'{{class="{c}"}}')
                  for c in ("jobs", "writes", "auth", "reads")}
        cases = [  # class, (method, path, body), burst, policy
            ("jobs", ("POST", "/api/jobs", {"modelId": "x", "prompt": "p"}), 2, '"jobs";q=2;w=60'),
            ("writes", ("POST", "/api/gallery", {"jobId": "j"}), 2, '"writes";q=2;w=60'),
            ("writes", ("DELETE", "/api/gallery/nope", None), 0, '"writes";q=2;w=60'),  # same bucket, spent
            ("auth", ("GET", "/api/auth/nonce", None), 3, '"auth";q=3;w=3600'),
            ("reads", ("GET", "/api/gallery", None), 4, '"reads";q=4;w=60'),
        ]
        for i, (cls, (method, path, body), burst, policy) in enumerate(cases):
            with self.subTest(cls=cls, path=path):
                limited, other = f"127.0.1.{i}", f"127.0.2.{i}"
                if cls == "writes" and method == "DELETE":
                    limited = "127.0.1.1"  # the publisher of the case before
                for n in range(burst):
                    r = ask(self.s, limited, method, path, origin, body)
                    self.assertNotEqual(r.status, 429, r)
                    self.assertEqual(r.header("RateLimit-Policy"), policy)
                    self.assertRegex(r.header("RateLimit"), rf'^"{cls}";r={burst - n - 1};t=[0-9]+$')
                    self.assertEqual(r.header("Access-Control-Expose-Headers"), EXPOSED)
                r = ask(self.s, limited, method, path, origin, body)
                self.assertEqual(r.status, 429, r)
                self.assertEqual(r.json(), {"error": "rate limit exceeded", "status": 429})
                self.assertGreaterEqual(int(r.header("Retry-After")), 1)
                self.assertEqual(r.header("RateLimit-Policy"), policy)
                self.assertRegex(r.header("RateLimit"), rf'^"{cls}";r=0;t=[1-9][0-9]*$')
                # CORS as on any answer, and the limit's headers readable by the front end.
                self.assertEqual(r.header("Access-Control-Allow-Origin"), "*")
                self.assertEqual(r.header("Access-Control-Expose-Headers"), EXPOSED)
                self.assertIn("Origin", r.header_all("Vary"))
                # Another client at the same moment is not affected.
                r = ask(self.s, other, method, path, origin, body)
                self.assertNotEqual(r.status, 429, r)
                self.assertEqual(r.header("RateLimit").split(";")[1], f"r={max(burst, 2) - 1}")
        # The refusals are counted by class.
        for cls, refused in (("jobs", 1), ("writes", 2), ("auth", 1), ("reads", 1)):
            self.assertEqual(metric(self.s, "gallery_rate_limited_requests_total", f'{{class="{cls}"}}'),
                             before[cls] + refused, cls)

    def test_probes_and_the_scrape_are_never_limited(self):
        source = "127.0.3.1"
        for _ in range(5):
            ask(self.s, source, "GET", "/api/models")
        self.assertEqual(ask(self.s, source, "GET", "/api/models").status, 429)
        for path in ("/health", "/ready", "/metrics"):
            for _ in range(6):
                r = ask(self.s, source, "GET", path)
                self.assertEqual(r.status, 200, path)
                self.assertIsNone(r.header("RateLimit"), path)
                self.assertIsNone(r.header("RateLimit-Policy"), path)

    def test_forwarded_for_from_an_untrusted_peer_changes_nothing(self):
        source = "127.0.4.1"
        answers = [ask(self.s, source, "GET", "/api/gallery", {"X-Forwarded-For": f"203.0.113.{n}"}).status
                   for n in range(6)]
        self.assertEqual(answers, [200, 200, 200, 200, 429, 429])

    def test_start_up_warns_behind_an_untrusted_loopback_proxy(self):
        # This service listens on 127.0.0.1 with limits on and no trusted proxy.
        self.assertTrue(self.s.wait_for_log(lambda l: l.startswith(WARNING)), self.s.log())
        self.assertTrue(self.s.wait_for_log(lambda l: l.startswith("Rate limits per client: ")), self.s.log())


class BehindATrustedProxy(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = Service(env={"GALLERY_RATE_LIMITS": "reads=3/min:3",
                             "GALLERY_TRUSTED_PROXIES": "127.0.5.1, 10.0.0.0/8"}).start()

    @classmethod
    def tearDownClass(cls):
        cls.s.stop()

    def statuses(self, source, forwarded, n):
        return [ask(self.s, source, "GET", "/api/gallery", {"X-Forwarded-For": forwarded}).status
                for _ in range(n)]

    def test_clients_are_told_apart_by_forwarded_for(self):
        proxy = "127.0.5.1"
        self.assertEqual(self.statuses(proxy, "198.51.100.1", 4), [200, 200, 200, 429])
        # Another visitor through the same proxy has an allowance of its own.
        self.assertEqual(self.statuses(proxy, "198.51.100.2", 3), [200, 200, 200])
        # What a visitor writes left of its own address is not believed; hops of trusted proxies
        # right of it are skipped: both are still 198.51.100.1.
        self.assertEqual(self.statuses(proxy, "198.51.100.77, 198.51.100.1", 1), [429])
        self.assertEqual(self.statuses(proxy, "198.51.100.1, 10.1.2.3", 1), [429])
        # IPv6 visitors are their /64.
        self.assertEqual(self.statuses(proxy, "2001:db8:0:1::1", 3), [200, 200, 200])
        self.assertEqual(self.statuses(proxy, "2001:db8:0:1:abcd::2", 1), [429])
        self.assertEqual(self.statuses(proxy, "2001:db8:0:2::1", 1), [200])
        # A header that does not read names no one: the proxy itself is the client.
        self.assertEqual(self.statuses(proxy, "not-an-address", 4), [200, 200, 200, 429])
        self.assertEqual(self.statuses(proxy, "198.51.100.3, :::", 1), [429])
        # Without the header the proxy is the client too.
        r = ask(self.s, proxy, "GET", "/api/gallery")
        self.assertEqual(r.status, 429)
        self.assertFalse(any(l.startswith(WARNING) for l in self.s.log_lines()), self.s.log())


class SignedWrites(unittest.TestCase):
    """In signed mode a write counts against its wallet as well as its address."""
    SECRET = "a-secret-of-the-session-tokens-for-this-test"
    WALLET = "0x52908400098527886E0F7030069857D2E4169EE7"

    def token(self):
        # A session token as the service issues them (any holder of the secret can make one).
        payload = f"v1.{self.WALLET}.{int(time.time()) + 600}"
        return payload + "." + hmac.new(self.SECRET.encode(), payload.encode(), hashlib.sha256).hexdigest()

    def test_one_wallet_from_many_addresses_is_one_writer(self):
        env = {"GALLERY_RATE_LIMITS": "writes=2/min:2", "GALLERY_WALLET_AUTH": "signed",
               "GALLERY_AUTH_DOMAIN": "127.0.0.1", "GALLERY_AUTH_SECRET": self.SECRET}
        with Service(env=env) as s:
            auth = {"Authorization": "Bearer " + self.token()}
            body = {"jobId": "j1", "prompt": "p", "type": "image", "isPublic": True}
            statuses = [ask(s, f"127.0.7.{n}", "POST", "/api/gallery", auth, body).status for n in range(3)]
            self.assertEqual(statuses, [200, 200, 429])
            # The addresses themselves are not spent: without the wallet they still write (and are
            # refused for want of a token, not for their rate).
            self.assertEqual(ask(s, "127.0.7.2", "POST", "/api/gallery", {}, body).status, 401)


class ServiceKeyBudget(unittest.TestCase):
    """GALLERY_DEFAULT_KEY_JOBS_PER_DAY, counted where it matters: at the fake Kelvo API."""
    JOB = {"modelId": "FLUX.1-dev", "prompt": "a fox"}

    def test_jobs_on_the_service_key_stop_at_the_budget_until_midnight(self):
        kelvo = Kelvo()
        with FakeUpstream(kelvo.route) as fake, \
                Service(presets=PRESETS, kelvo_url=fake.url + "/api/v2",
                        env={"KELVO_API_KEY": "service-key", "GALLERY_DEFAULT_KEY_JOBS_PER_DAY": "5"}) as s:
            created = lambda: [r for r in fake.requests if r["path"] == "/api/v2/generate/async"]  # noqa: E731
            # Twenty at once: exactly five reach the Kelvo API.
            with ThreadPoolExecutor(max_workers=20) as pool:
                answers = list(pool.map(lambda _: s.req("POST", "/api/jobs", body=self.JOB), range(20)))
            self.assertEqual(sorted(r.status for r in answers), [202] * 5 + [429] * 15)
            self.assertEqual(len(created()), 5)
            refused = next(r for r in answers if r.status == 429)
            self.assertEqual(refused.json(), {"error": "daily job budget of the service key is used up",
                                              "status": 429})
            now = datetime.datetime.now(datetime.timezone.utc)
            midnight = (now + datetime.timedelta(days=1)).replace(hour=0, minute=0, second=0, microsecond=0)
            self.assertAlmostEqual(int(refused.header("Retry-After")), (midnight - now).total_seconds(), delta=5)
            # A request with its own key is neither refused nor counted.
            for _ in range(3):
                r = s.req("POST", "/api/jobs", body={**self.JOB, "apiKey": "own-key"})
                self.assertEqual(r.status, 202, r)
            keys = [{k.lower(): v for k, v in r["header_list"]}["apikey"] for r in created()]
            self.assertEqual(keys, ["service-key"] * 5 + ["own-key"] * 3)
            self.assertEqual(s.req("POST", "/api/jobs", body=self.JOB).status, 429)
            self.assertEqual(len(created()), 8)
            self.assertEqual(metric(s, "gallery_default_key_jobs_today", ""), 5)
            self.assertEqual(metric(s, "gallery_default_key_jobs_refused_total", ""), 16)


class StartUp(unittest.TestCase):
    def test_a_malformed_setting_stops_the_start_naming_it(self):
        for variable, value, text in (
                ("GALLERY_RATE_LIMITS", "jobs=10/min", 'GALLERY_RATE_LIMITS: "jobs=10/min" is not'),
                ("GALLERY_TRUSTED_PROXIES", "10.0.0.0/40", 'GALLERY_TRUSTED_PROXIES: "10.0.0.0/40" is not')):
            s = Service(env={variable: value})
            try:
                s.start(wait_ready=False)
                self.assertNotEqual(s.wait_exit(), 0)
                self.assertTrue(any(text in l for l in s.log_lines()), s.log())
            finally:
                s.stop()

    def test_no_limits_by_default(self):
        with Service() as s:
            for _ in range(30):
                r = s.req("GET", "/api/gallery", {"Origin": "https://front.example"})
                self.assertEqual(r.status, 200)
            self.assertIsNone(r.header("RateLimit"))
            self.assertIsNone(r.header("Access-Control-Expose-Headers"))
            self.assertFalse(any(l.startswith(WARNING) for l in s.log_lines()))


if __name__ == "__main__":
    main()
