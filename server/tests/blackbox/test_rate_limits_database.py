"""Limits held across replicas: two services on one throwaway PostgreSQL share the `jobs` limit
and the service key's daily budget, counted where it matters (jobs created at the fake Kelvo
API) under 200 concurrent requests spread over both; with the database stopped job creation
goes on under each replica's own limits, after one warning line."""
import os
import sys
import unittest
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(__file__))
from pgcluster import PgCluster  # noqa: E402
from support import FakeUpstream, Service, main  # noqa: E402
from test_jobs import PRESETS, Kelvo  # noqa: E402

JOB = {"modelId": "FLUX.1-dev", "prompt": "a fox"}
WARNING = "Warning: rate limits: database unreachable"


class AcrossReplicas(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.PG = PgCluster().start()
        cls.kelvo = Kelvo()
        cls.fake = FakeUpstream(cls.kelvo.route).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.fake.__exit__()
        cls.PG.stop()

    def setUp(self):
        self.fake.requests.clear()

    def created(self):
        return len([r for r in self.fake.requests if r["path"] == "/api/v2/generate/async"])

    def replicas(self, env):
        env = {"GALLERY_DATABASE_URL": self.PG.new_database(), "KELVO_API_KEY": "service-key", **env}
        kelvo_url = self.fake.url + "/api/v2"
        a = Service(presets=PRESETS, kelvo_url=kelvo_url, env=env).start()
        try:
            b = Service(presets=PRESETS, kelvo_url=kelvo_url, env=env).start()
        except BaseException:
            a.stop()
            raise
        return a, b

    @staticmethod
    def flood(services, n=200, body=JOB):
        with ThreadPoolExecutor(max_workers=32) as pool:
            return list(pool.map(lambda i: services[i % 2].req("POST", "/api/jobs", body=body), range(n)))

    def test_one_jobs_limit_for_both_replicas(self):
        a, b = self.replicas({"GALLERY_RATE_LIMITS": "jobs=7/h:7"})
        try:
            answers = self.flood((a, b))
            self.assertEqual(sorted(r.status for r in answers), [202] * 7 + [429] * 193)
            self.assertEqual(self.created(), 7)
            refused = next(r for r in answers if r.status == 429)
            self.assertEqual(refused.json(), {"error": "rate limit exceeded", "status": 429})
            self.assertEqual(refused.header("RateLimit-Policy"), '"jobs";q=7;w=3600')
            self.assertRegex(refused.header("RateLimit"), r'^"jobs";r=0;t=\d+$')
            self.assertGreaterEqual(int(refused.header("Retry-After")), 1)
            self.assertTrue(any("counted in the database" in l for l in a.log_lines()), a.log())
        finally:
            a.stop()
            b.stop()

    def test_one_daily_budget_for_both_replicas(self):
        a, b = self.replicas({"GALLERY_DEFAULT_KEY_JOBS_PER_DAY": "9"})
        try:
            answers = self.flood((a, b))
            self.assertEqual(sorted(r.status for r in answers), [202] * 9 + [429] * 191)
            self.assertEqual(self.created(), 9)
            self.assertTrue(all(r.json()["error"] == "daily job budget of the service key is used up"
                                for r in answers if r.status == 429))
            # Own keys are never counted nor refused.
            own = self.flood((a, b), n=10, body={**JOB, "apiKey": "own-key"})
            self.assertEqual([r.status for r in own], [202] * 10)
        finally:
            a.stop()
            b.stop()

    def test_database_stopped_jobs_go_on_under_local_limits(self):
        a, b = self.replicas({"GALLERY_RATE_LIMITS": "jobs=3/h:3"})
        try:
            self.assertEqual(a.req("POST", "/api/jobs", body=JOB).status, 202)
            self.PG.pg_stop()
            try:
                # Each replica now counts on its own, from a full burst.
                statuses = [a.req("POST", "/api/jobs", body=JOB).status for _ in range(5)]
                self.assertEqual(statuses, [202, 202, 202, 429, 429])
                self.assertEqual([b.req("POST", "/api/jobs", body=JOB).status for _ in range(4)],
                                 [202, 202, 202, 429])
                self.assertEqual(sum(l.startswith(WARNING) for l in a.log_lines()), 1, a.log())
            finally:
                self.PG.pg_start()
        finally:
            a.stop()
            b.stop()


if __name__ == "__main__":
    main()
