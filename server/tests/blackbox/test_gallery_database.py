"""The gallery on PostgreSQL against the gallery file: the same answers for the same changes,
replicas that share one gallery, and the faults of a database that goes away. Runs a real,
throwaway PostgreSQL cluster (see pgcluster.py)."""
import http.client
import json
import os
import re
import signal
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from pgcluster import PASSWORD, PgCluster, wait_until  # noqa: E402
from support import FakeUpstream, Service, main, publish_burst_then_kill  # noqa: E402
from test_wallet_auth import SIGNED, error_of, fields, install_wallet_libraries, sign  # noqa: E402

UNAVAILABLE = b'{"error":"gallery storage unavailable","status":503}\n'
PG = None


def setUpModule():
    global PG
    install_wallet_libraries()
    PG = PgCluster().start()


def tearDownModule():
    PG.stop()


def item(job, n, public=True, kind="image", wallet=""):
    it = {"jobId": job, "modelId": "flux-dev", "modelName": "Flux Dev", "prompt": f"p {job} \u00e9\"\\",
          "type": kind, "isNsfw": n % 4 == 0, "isPublic": public}
    if wallet:
        it["walletAddress"] = wallet
    it["createdAt"] = 1741356309000 - n
    return it


# 30 items newest first: every third private, every fourth a video, wallets in mixed case, some
# without owner.
SEED = [item(f"job{n}", n, public=n % 3 != 0, kind="video" if n % 4 == 0 else "image",
             wallet=("0xAbC" if n % 2 == 0 else ("0xdef" if n % 5 else ""))) for n in range(30)]


class Kelvo:
    """Job status answers for the media endpoint's store-back."""

    def __call__(self, method, path, headers, body):
        job = path.rsplit("/", 1)[-1]
        if not job.startswith("job"):
            return 404, {"Content-Type": "application/json"}, '{"message":"not found"}'
        gens = [{"id": f"{job}-g1", "img": f"https://cdn.example/{job}/1.webp"},
                {"id": f"{job}-g2", "video": f"https://cdn.example/{job}/2.mp4"}]
        return 200, {"Content-Type": "application/json"}, json.dumps({"id": job, "generations": gens})


def publish(job, n, **kw):
    return ("POST", "/api/gallery", {}, json.dumps({k: v for k, v in item(job, n, **kw).items()
                                                    if k != "createdAt"}))


READS = [("GET", p, {}, None) for p in [
    "/api/gallery", "/api/gallery?limit=5", "/api/gallery?limit=5&offset=5", "/api/gallery?type=video",
    "/api/gallery?type=image&limit=3&offset=2", "/api/gallery?offset=1000", "/api/gallery?limit=0",
    "/api/gallery?limit=101&offset=-3", "/api/gallery?type=all&limit=100", "/api/gallery?type=none",
    "/api/gallery/wallet/0xabc", "/api/gallery/wallet/0XABC?limit=2", "/api/gallery/wallet/0xnobody",
    "/api/gallery/job3", "/api/gallery/job0", "/api/gallery/nope"]]

# One sequence of requests; both stores must answer each one with the same bytes.
SCRIPT = READS + [
    publish("new1", 100, kind="video", wallet="0xAbC"),
    publish("new2", 101, public=False),
    publish("job4", 102),  # already there: ignored
    publish("new1", 103),  # published twice: ignored
    ("POST", "/api/gallery", {}, '{"jobId":"x"}'),
    ("DELETE", "/api/gallery/job2", {}, None),
    ("DELETE", "/api/gallery/job2", {"X-Wallet-Address": "0xdef"}, None),
    ("DELETE", "/api/gallery/job2", {"X-Wallet-Address": " 0XABC "}, None),
    ("DELETE", "/api/gallery/job2", {"X-Wallet-Address": "0xabc"}, None),
    ("DELETE", "/api/gallery/job15", {"X-Wallet-Address": "0xsomeone"}, None),  # no owner: anyone
    ("DELETE", "/api/gallery/job1", {"X-Wallet-Address": "0xsomeone"}, None),  # not the owner
    ("GET", "/api/gallery/job5/media", {}, None),
    ("GET", "/api/gallery/job5", {}, None),
    ("GET", "/api/gallery/gone/media", {}, None),
] + READS + [publish(f"cap{n}", 200 + n, kind="video" if n % 2 else "image") for n in range(12)] + READS


def normalise(body, published):
    """Items published during the run carry the time they were stamped: blank only those."""
    text = body.decode()
    for job in published:
        text = re.sub(r'("jobId":"%s"[^{}]*?"createdAt":)\d+' % re.escape(job), r"\g<1>0", text)
    return text


def run_script(service):
    published = [json.loads(b)["jobId"] for m, p, h, b in SCRIPT if m == "POST" and "prompt" in b]
    out = []
    for method, path, headers, body in SCRIPT:
        r = service.req(method, path, headers=headers, body=body)
        out.append((method, path, r.status, normalise(r.body, published)))
    return out


class SameAnswers(unittest.TestCase):
    """The file store and the PostgreSQL store answer the same script byte for byte. The
    PostgreSQL gallery starts from the same file, imported at its first start."""

    def test_script_gives_the_same_bytes(self):
        # At the default-sized cap every replica answers from memory.
        self.check_script(36, trims=True)

    def test_script_gives_the_same_bytes_when_pages_come_from_the_database(self):
        # Above 10000 items a replica reads each page from the database.
        self.check_script(15000, trims=False)

    def check_script(self, cap, trims):
        env = {"GALLERY_MAX_ITEMS": str(cap)}
        with FakeUpstream(Kelvo()) as kelvo:
            with Service(gallery=SEED, kelvo_url=kelvo.url, env=env) as f:
                from_file = run_script(f)
                with open(f.gallery_path, encoding="utf-8") as fh:
                    file_items = len(json.load(fh))
            url = PG.new_database()
            with Service(gallery=SEED, kelvo_url=kelvo.url, env=dict(env, GALLERY_DATABASE_URL=url)) as d:
                self.assertIn("Gallery database: imported 30 items from " + d.gallery_path, d.log_lines())
                from_db = run_script(d)
        self.assertEqual(len(from_file), len(from_db))
        for a, b in zip(from_file, from_db):
            self.assertEqual(a, b)
        # At 36 the script ran into the cap (30 + 2 - 2 + 12 > 36); both stored media links back.
        self.assertEqual(file_items, 36 if trims else 42)
        self.assertEqual(PG.psql("SELECT count(*) FROM gallery_items", db=url.rsplit("/", 1)[1]), str(file_items))
        media = [a for a in from_db if a[1] == "/api/gallery/job5"]
        self.assertIn('"generationIds":["job5-g1","job5-g2"]', media[0][3])

    def test_import_happens_once(self):
        url = PG.new_database()
        s = Service(gallery=SEED[:3], env={"GALLERY_DATABASE_URL": url})
        with s:
            self.assertIn("Gallery database: imported 3 items from " + s.gallery_path, s.log_lines())
            for job, wallet in (("job0", "0xabc"), ("job1", "0xdef"), ("job2", "0xabc")):
                self.assertEqual(s.req("DELETE", f"/api/gallery/{job}", {"X-Wallet-Address": wallet}).status, 200)
        again = Service(gallery=SEED[:3], env={"GALLERY_DATABASE_URL": url})
        with again:
            self.assertFalse(any("imported" in l for l in again.log_lines()))
            self.assertEqual(again.req("GET", "/api/gallery").json()["total"], 0)


class Replicas(unittest.TestCase):
    """Two services on one database."""

    def setUp(self):
        url = PG.new_database()
        env = {"GALLERY_DATABASE_URL": url, "GALLERY_MAX_ITEMS": "60"}
        self.a = Service(env=env).start()
        self.b = Service(env=env).start()

    def tearDown(self):
        self.a.stop()
        self.b.stop()

    def listing(self, s):
        return s.req("GET", "/api/gallery?limit=100").body

    def test_a_change_on_one_is_seen_on_the_other(self):
        m, p, h, body = publish("seen", 1)
        self.assertEqual(self.a.req(m, p, body=body).status, 200)
        self.assertEqual(self.a.req("GET", "/api/gallery/seen").status, 200)  # at once on the writer
        self.assertTrue(wait_until(lambda: self.b.req("GET", "/api/gallery/seen").status == 200, 1))
        self.assertEqual(self.b.req("DELETE", "/api/gallery/seen", {"X-Wallet-Address": "x"}).status, 200)
        self.assertEqual(self.b.req("GET", "/api/gallery/seen").status, 404)
        self.assertTrue(wait_until(lambda: self.a.req("GET", "/api/gallery/seen").status == 404, 1))

    def test_concurrent_changes_lose_nothing_and_keep_the_cap(self):
        results = {}

        def worker(s, name, jobs):
            conn = http.client.HTTPConnection("127.0.0.1", s.port, timeout=10)
            for job in jobs:
                m, p, h, body = publish(job, 0, wallet="0xw")
                conn.request(m, p, body=body)
                r = conn.getresponse()
                r.read()
                results[(name, job)] = r.status
            conn.close()

        # Both replicas publish 40 of their own and the same 10 shared ids at the same moment.
        shared = [f"both{n}" for n in range(10)]
        threads = [threading.Thread(target=worker, args=(s, name, [f"{name}{n}" for n in range(40)] + shared))
                   for s, name in ((self.a, "a"), (self.b, "b"))]
        threads += [threading.Thread(target=worker, args=(s, name + "x", shared))
                    for s, name in ((self.a, "a"), (self.b, "b"))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        self.assertTrue(all(v == 200 for v in results.values()), results)
        total = lambda s: s.req("GET", "/api/gallery").json()["total"]  # noqa: E731
        # 90 distinct ids under a cap of 60: exactly 60 stay, the same on both replicas.
        self.assertTrue(wait_until(lambda: self.listing(self.a) == self.listing(self.b), 2))
        self.assertEqual(total(self.a), 60)
        jobs = [i["jobId"] for i in json.loads(self.listing(self.a))["items"]]
        self.assertEqual(len(set(jobs)), 60)
        self.assertEqual(len(self.b.req("GET", "/api/gallery/wallet/0xw?limit=500").json()["items"]), 60)

        # Concurrent deletes of everything, half through each replica: nothing is left.
        def deleter(s, part):
            for job in part:
                r = s.req("DELETE", f"/api/gallery/{job}", {"X-Wallet-Address": "0xW"})
                results[("del", job)] = r.status

        dels = [threading.Thread(target=deleter, args=(s, jobs[i::2])) for i, s in enumerate((self.a, self.b))]
        for t in dels:
            t.start()
        for t in dels:
            t.join(60)
        self.assertTrue(all(results[("del", j)] == 200 for j in jobs))
        self.assertTrue(wait_until(lambda: total(self.a) == 0 and total(self.b) == 0, 2))


def verify(service, signed):
    return service.req("POST", "/api/auth/verify",
                       body={"message": signed["message"], "signature": signed["signature"]})


class SignInAcrossReplicas(unittest.TestCase):
    """With the database configured, a nonce any replica issued is good on every replica, once."""

    @classmethod
    def setUpClass(cls):
        url = PG.new_database()
        cls.db = url.rsplit("/", 1)[1]
        env = {"GALLERY_DATABASE_URL": url, **SIGNED}
        cls.a = Service(env=env).start()
        cls.b = Service(env=env).start()

    @classmethod
    def tearDownClass(cls):
        cls.a.stop()
        cls.b.stop()

    def nonce(self, s):
        r = s.req("GET", "/api/auth/nonce")
        self.assertEqual(r.status, 200, r)
        return r.json()["nonce"]

    def test_a_nonce_is_used_once_whichever_replica_sees_it(self):
        signed = sign([{"fields": fields(self.nonce(self.a))}])[0]
        r = verify(self.b, signed)
        self.assertEqual(r.status, 200, r)
        self.assertEqual(r.json()["address"], signed["address"])
        self.assertEqual(error_of(verify(self.a, signed)), (401, "nonce expired or unknown"))
        self.assertEqual(error_of(verify(self.b, signed)), (401, "nonce expired or unknown"))

    def test_two_replicas_racing_on_one_nonce_give_one_sign_in(self):
        jobs = [{"fields": fields(self.nonce(self.a if n % 2 else self.b))} for n in range(4)]
        for signed in sign(jobs):
            start = threading.Barrier(2)
            answers = {}

            def go(s):
                start.wait()
                answers[s] = verify(s, signed).status

            threads = [threading.Thread(target=go, args=(s,)) for s in (self.a, self.b)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            self.assertEqual(sorted(answers.values()), [200, 401], answers)

    def test_issuing_stores_nothing_and_used_nonces_are_cleared(self):
        spent = "SELECT count(*) FROM auth_spent_nonces"
        before = int(PG.psql(spent, db=self.db))
        nonces = [self.nonce(self.a if i % 2 else self.b) for i in range(300)]
        self.assertEqual(int(PG.psql(spent, db=self.db)), before)
        self.assertEqual(int(PG.psql("SELECT count(*) FROM pg_stat_user_tables WHERE relname = 'auth_nonces'",
                                     db=self.db)), 0)
        # The oldest of them still signs in; its row lasts as long as the nonce would have.
        signed = sign([{"fields": fields(nonces[0])}] + [{"fields": fields(n)} for n in nonces[-3:]])
        self.assertEqual(verify(self.a, signed[0]).status, 200)
        lifetime = PG.psql(f"SELECT extract(epoch FROM expires_at - now())::int FROM auth_spent_nonces "
                           f"WHERE nonce = '{nonces[0]}'", db=self.db)
        self.assertIn(int(lifetime), range(590, 601))
        # Rows past their time are cleared as later sign-ins spend their nonces, a batch each.
        PG.psql("INSERT INTO auth_spent_nonces SELECT 'old' || i, now() - interval '1 hour' "
                "FROM generate_series(1, 250) AS i", db=self.db)
        expired = "SELECT count(*) FROM auth_spent_nonces WHERE expires_at <= now()"
        for one, want in zip(signed[1:], (150, 50, 0)):
            self.assertEqual(verify(self.b, one).status, 200)
            self.assertEqual(int(PG.psql(expired, db=self.db)), want)


class Faults(unittest.TestCase):

    def test_unreachable_database_at_start(self):
        dead = f"postgresql://gallery:{PASSWORD}@127.0.0.1:9/gallery"
        for url in (dead, f"host=127.0.0.1 port=9 user=gallery password={PASSWORD} dbname=gallery"):
            s = Service(env={"GALLERY_DATABASE_URL": url}).start(wait_ready=False)
            self.assertEqual(s.wait_exit(15), 1)
            log = s.log()
            s.stop()
            self.assertIn("failed to initialise app: gallery database: connect to ", log)
            self.assertIn("***", log)
            self.assertNotIn(PASSWORD, log)

    def test_file_store_refuses_a_cap_it_cannot_carry(self):
        s = Service(env={"GALLERY_MAX_ITEMS": "1000000"}).start(wait_ready=False)
        self.assertEqual(s.wait_exit(15), 1)
        self.assertIn("GALLERY_DATABASE_URL", s.log())
        s.stop()

    def test_outage_while_running(self):
        # A cluster of its own: this test stops and starts it.
        with PgCluster() as pg:
            url = pg.new_database()
            # Sign-in configured, writes as ever (header mode).
            sign_in = {k: v for k, v in SIGNED.items() if k != "GALLERY_WALLET_AUTH"}
            with Service(env={"GALLERY_DATABASE_URL": url, **sign_in}) as s:
                m, p, h, body = publish("job1", 1)
                self.assertEqual(s.req(m, p, body=body).status, 200)
                self.assertEqual(s.req("GET", "/ready").body, b'{"status":"ready"}\n')
                before = s.req("GET", "/api/gallery").body
                signed = sign([{"fields": fields(s.req("GET", "/api/auth/nonce").json()["nonce"])}])[0]
                pg.pg_stop("fast")
                # Issuing a nonce needs no database; using one does (it must be recorded as used),
                # so none is accepted meanwhile.
                self.assertEqual(s.req("GET", "/api/auth/nonce").status, 200)
                self.assertEqual(error_of(verify(s, signed)), (401, "nonce expired or unknown"))
                t0 = time.time()
                m, p, h, body = publish("during", 2)
                r = s.req(m, p, body=body)
                self.assertLess(time.time() - t0, 2)
                self.assertEqual((r.status, r.body), (503, UNAVAILABLE))
                for _ in range(3):
                    self.assertEqual(s.req(m, p, body=body).body, UNAVAILABLE)
                self.assertEqual(s.req("DELETE", "/api/gallery/job1", {"X-Wallet-Address": "x"}).body,
                                 UNAVAILABLE)
                self.assertEqual(s.req("GET", "/api/gallery").body, before)  # from memory
                r = s.req("GET", "/ready")
                self.assertEqual((r.status, r.body), (503, b'{"status":"unavailable"}\n'))
                warnings = [l for l in s.log_lines() if l.startswith("Warning: gallery storage unavailable")]
                self.assertEqual(len(warnings), 1, warnings)
                self.assertNotIn(PASSWORD, s.log())
                pg.pg_start()
                self.assertTrue(s.wait_for_log(lambda l: l == "Gallery storage reconnected", 10))
                self.assertEqual(s.req("GET", "/ready").status, 200)
                self.assertEqual(s.req(m, p, body=body).status, 200)
                self.assertEqual(s.req("GET", "/api/gallery").json()["total"], 2)
                # The nonce issued before the outage is good once the database is back.
                self.assertEqual(verify(s, signed).status, 200)
                self.assertEqual(s.req("GET", "/api/auth/nonce").status, 200)

    def test_media_answers_its_links_during_an_outage(self):
        with PgCluster() as pg:
            url = pg.new_database()
            with FakeUpstream(Kelvo()) as kelvo, \
                    Service(gallery=SEED[:2], kelvo_url=kelvo.url, env={"GALLERY_DATABASE_URL": url}) as s:
                pg.pg_stop("fast")
                self.assertTrue(wait_until(lambda: s.req("GET", "/ready").status == 503, 2))
                r = s.req("GET", "/api/gallery/job1/media")
                self.assertEqual(r.status, 200)
                self.assertEqual(r.json()["mediaUrls"], ["https://cdn.example/job1/1.webp",
                                                         "https://cdn.example/job1/2.mp4"])
                self.assertTrue(s.wait_for_log(lambda l: l.startswith("Warning: media links of job1 not stored")))

    def test_nothing_answered_is_lost(self):
        with PgCluster() as pg:
            url = pg.new_database()
            env = {"GALLERY_DATABASE_URL": url, "GALLERY_MAX_ITEMS": "10000"}
            # A replica killed in the middle of a burst.
            s = Service(env=env).start()
            answered = publish_burst_then_kill(s, lambda job, n: {"jobId": job, "prompt": "p", "isPublic": True})
            s.stop()
            self.assertGreaterEqual(len(answered), 20)
            # PostgreSQL stopped and started again in the middle of a burst.
            with Service(env=env) as s2:
                ok, lock, stop = [], threading.Lock(), threading.Event()

                def burst(w):
                    for n in range(400):
                        if stop.is_set():
                            return
                        r = s2.req("POST", "/api/gallery", body=json.dumps({"jobId": f"r{w}-{n}", "prompt": "p",
                                                                            "isPublic": True}), timeout=10)
                        if r.status == 200:
                            with lock:
                                ok.append(f"r{w}-{n}")
                        else:
                            time.sleep(0.01)

                ts = [threading.Thread(target=burst, args=(w,)) for w in range(3)]
                for t in ts:
                    t.start()
                wait_until(lambda: len(ok) >= 20, 5)
                pg.pg_stop("immediate")
                pg.pg_start()
                self.assertTrue(s2.wait_for_log(lambda l: l == "Gallery storage reconnected", 10))
                time.sleep(0.3)
                stop.set()
                for t in ts:
                    t.join(30)
                listed = set(pg.psql("SELECT job_id FROM gallery_items", db=url.rsplit("/", 1)[1]).split())
                missing = [j for j in answered + ok if j not in listed]
                self.assertEqual(missing, [])
                self.assertGreaterEqual(len(ok), 20)



class WalletShare(unittest.TestCase):
    """GALLERY_MAX_ITEMS_PER_WALLET on both stores: a wallet at its share gets 403 and nothing is
    stored; replicas on one database hold one share between them."""

    FULL = b'{"error":"the wallet already holds its share of the gallery (2 items)","status":403}\n'

    def post(self, s, job, wallet=""):
        m, p, h, body = publish(job, 1, wallet=wallet)
        return s.req(m, p, body=body)

    def check_share(self, s):
        answers = [(job, self.post(s, job, wallet)) for job, wallet in
                   [("a1", "0xAbC"), ("a2", "0xabc"), ("a3", "0XABC"), ("d1", "0xdef"), ("n1", ""), ("n2", ""),
                    ("n3", ""), ("a1", "0xabc")]]
        self.assertEqual([(job, r.status) for job, r in answers],
                         [("a1", 200), ("a2", 200), ("a3", 403), ("d1", 200), ("n1", 200), ("n2", 200),
                          ("n3", 403), ("a1", 200)])
        self.assertEqual(answers[2][1].body, self.FULL)
        self.assertEqual(answers[2][1].header("Content-Type"), "application/json")
        for job in ("a3", "n3"):
            self.assertEqual(s.req("GET", f"/api/gallery/{job}").status, 404)
        self.assertEqual(s.req("GET", "/api/gallery").json()["total"], 5)
        # A deleted item frees its place.
        self.assertEqual(s.req("DELETE", "/api/gallery/a1", {"X-Wallet-Address": "0xABC"}).status, 200)
        self.assertEqual(self.post(s, "a3", "0xabc").status, 200)
        self.assertEqual(self.post(s, "a4", "0xabc").status, 403)
        metrics = s.req("GET", "/metrics").body.decode()
        self.assertIn("\ngallery_share_refusals_total 3\n", metrics)

    def test_file_store(self):
        with Service(env={"GALLERY_MAX_ITEMS_PER_WALLET": "2"}) as s:
            self.check_share(s)
            with open(s.gallery_path, encoding="utf-8") as f:
                self.assertEqual(sorted(i["jobId"] for i in json.load(f)), ["a2", "a3", "d1", "n1", "n2"])

    def test_database_store_and_replicas(self):
        url = PG.new_database()
        db = url.rsplit("/", 1)[1]
        env = {"GALLERY_DATABASE_URL": url, "GALLERY_MAX_ITEMS_PER_WALLET": "2"}
        with Service(env=env) as a, Service(env=dict(env, GALLERY_MAX_ITEMS="15000")) as b:
            self.check_share(a)
            self.assertEqual(PG.psql("SELECT string_agg(job_id, ',' ORDER BY job_id) FROM gallery_items", db=db),
                             "a2,a3,d1,n1,n2")
            # One wallet publishing through both replicas at once (b reads from the database).
            statuses = []

            def burst(s, name):
                for n in range(8):
                    statuses.append(self.post(s, f"{name}{n}", "0xFeed").status)

            threads = [threading.Thread(target=burst, args=(s, name))
                       for s, name in ((a, "x"), (b, "y"), (a, "z"), (b, "w"))]
            for t in threads:
                t.start()
            for t in threads:
                t.join(30)
            self.assertEqual(sorted(statuses), [200] * 2 + [403] * 30)
            self.assertEqual(PG.psql("SELECT count(*) FROM gallery_items WHERE wallet_key = '0xfeed'", db=db), "2")
            self.assertEqual(len(b.req("GET", "/api/gallery/wallet/0xfeed").json()["items"]), 2)


def connections_to(port):
    """Established loopback TCP connections to `port` (the kernel completes them even for a
    server whose processes are stopped)."""
    with open("/proc/net/tcp") as f:
        rows = [line.split() for line in f.readlines()[1:]]
    return sum(1 for r in rows if int(r[2].split(":")[1], 16) == port and r[3] == "01")


class TimeLimits(unittest.TestCase):
    """A database that stops answering without closing its connections (its processes stopped),
    and one whose connections end under the service (terminated, restarted). Above 10000 items
    reads go to the database too."""

    ENV = {"GALLERY_MAX_ITEMS": "15000"}

    @classmethod
    def setUpClass(cls):
        # A cluster of their own: these tests stop, start and freeze it.
        cls.pg = PgCluster().start()

    @classmethod
    def tearDownClass(cls):
        cls.pg.stop()

    def timed(self, s, method, path, headers=None, body=None):
        t0 = time.monotonic()
        r = s.req(method, path, headers=headers, body=body, timeout=60)
        return r.status, r.body, time.monotonic() - t0

    def test_frozen_database_answers_503_within_two_seconds(self):
        pg = self.pg
        url = pg.new_database()
        with Service(gallery=SEED[:6], env={"GALLERY_DATABASE_URL": url, **self.ENV}) as s:
            m, p, h, body = publish("before", 1)
            self.assertEqual(s.req(m, p, body=body).status, 200)
            self.assertEqual(s.req("GET", "/api/gallery/job1").status, 200)
            # /ready asks the database: nothing has failed yet when it is asked.
            pg.freeze()
            try:
                status, answer, took = self.timed(s, "GET", "/ready")
                self.assertEqual((status, answer), (503, b'{"status":"unavailable"}\n'))
                self.assertLess(took, 2)
            finally:
                pg.thaw()
            self.assertTrue(s.wait_for_log(lambda l: l == "Gallery storage reconnected", 10))
            self.assertEqual(s.req("GET", "/ready").status, 200)

            # Writes and reads that were waiting on the database when it froze.
            calls = [publish("during", 2), publish("during2", 3, wallet="0xAbC"),
                     ("DELETE", "/api/gallery/job1", {"X-Wallet-Address": "0xdef"}, None),
                     ("GET", "/api/gallery?limit=5", {}, None), ("GET", "/api/gallery/job2", {}, None),
                     ("GET", "/api/gallery/wallet/0xabc", {}, None)]
            answers = [None] * len(calls)

            def call(i):
                answers[i] = self.timed(s, *calls[i])

            pg.freeze()
            try:
                threads = [threading.Thread(target=call, args=(i,)) for i in range(len(calls))]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join(60)
                for c, (status, answer, took) in zip(calls, answers):
                    self.assertEqual((status, answer), (503, UNAVAILABLE), c)
                    self.assertLess(took, 2, c)
                # Known unavailable now: answered at once, and so is /ready.
                status, answer, took = self.timed(s, *calls[0])
                self.assertEqual((status, answer), (503, UNAVAILABLE))
                self.assertLess(took, 0.5)
                self.assertEqual(self.timed(s, "GET", "/ready")[0], 503)
                self.assertNotIn(PASSWORD, s.log())
            finally:
                pg.thaw()
            self.assertTrue(s.wait_for_log_count("Gallery storage reconnected", 2, 10))
            for c in calls:
                self.assertEqual(s.req(*c[:2], headers=c[2], body=c[3]).status, 200, c)
            self.assertEqual(s.req("GET", "/api/gallery/during").status, 200)

        # A stop asked for while requests wait on a frozen database ends once they gave up.
        s = Service(env={"GALLERY_DATABASE_URL": url, **self.ENV}).start()
        try:
            self.assertEqual(s.req("GET", "/api/gallery/job2").status, 200)
            pg.freeze()
            before = connections_to(pg.port)
            waiting = [threading.Thread(target=self.timed, args=(s, "GET", f"/api/gallery/job{n}"))
                       for n in range(4)]
            for t in waiting:
                t.start()
            # Each read but the one on the pooled connection has opened its own: all wait now.
            self.assertTrue(wait_until(lambda: connections_to(pg.port) >= before + 3, 5))
            t0 = time.monotonic()
            s.proc.send_signal(signal.SIGTERM)
            s.wait_exit(10)
            self.assertLess(time.monotonic() - t0, 5)
            for t in waiting:
                t.join(10)
        finally:
            pg.thaw()
            s.stop()

    def test_dead_pooled_connections_are_replaced(self):
        pg = self.pg
        url = pg.new_database()
        db = url.rsplit("/", 1)[1]
        sign_in = {k: v for k, v in SIGNED.items() if k != "GALLERY_WALLET_AUTH"}
        env = {"GALLERY_DATABASE_URL": url, **self.ENV, **sign_in}
        with Service(gallery=SEED[:6], env=env) as s:
            seen = []

            def exercise(n, parallel):
                # Nonces, reads and a publish, several at once so that the pools hold several
                # connections each.
                calls = [("GET", "/api/auth/nonce", {}, None), ("GET", "/api/gallery?limit=3", {}, None),
                         ("GET", "/api/gallery/job2", {}, None), publish(f"p{n}", n)] * parallel
                out = [None] * len(calls)

                def one(i):
                    out[i] = s.req(*calls[i][:2], headers=calls[i][2], body=calls[i][3]).status

                threads = [threading.Thread(target=one, args=(i,)) for i in range(len(calls))]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join(30)
                seen.extend(out)
                return out

            self.assertEqual(set(exercise(0, 4)), {200})
            # The server ends every connection of the service but the listening one: each
            # pooled connection is dead, and the gallery has no reason to think it is down.
            ended = pg.psql(f"SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                            f"WHERE datname = '{db}' AND pid <> pg_backend_pid() AND query NOT LIKE 'LISTEN%'")
            self.assertGreaterEqual(int(ended), 4)
            for n in range(1, 4):
                self.assertEqual(set(exercise(n, 1 if n < 3 else 4)), {200})
            self.assertEqual(s.req("GET", "/ready").status, 200)

            # A restart: the first requests after it find the pools full of dead connections.
            pg.pg_stop("fast")
            pg.pg_start()
            self.assertEqual(s.req("GET", "/api/auth/nonce").status, 200)
            self.assertEqual(set(exercise(10, 4)) - {503}, {200})
            self.assertTrue(s.wait_for_log(lambda l: l == "Gallery storage reconnected", 10))
            self.assertEqual(set(exercise(20, 4)), {200})
            self.assertNotIn(500, seen)


if __name__ == "__main__":
    main()
