"""GET /api/gallery/{id}/media: object storage links, the Kelvo API's links stored back, and the
stored links as the fall-back; start-up lines of the object storage client."""
import json
import os
import sys
import unittest
from urllib.parse import urlsplit, parse_qs

sys.path.insert(0, os.path.dirname(__file__))
from support import Service, FakeUpstream, main  # noqa: E402

KEY_ID = "AKIDTRANSIENT0001"
SECRET = "s3cr3t-transient-value"
SHARED_ID = "AKIDSHARED0002"
SHARED_SECRET = "s3cr3t-shared-value"
STORAGE = "http://127.0.0.1:9000"


def item(job_id, type_="image", generation_ids=None, media_urls=None, public=True):
    it = {"jobId": job_id, "modelId": "m", "modelName": "M", "prompt": "p", "type": type_,
          "isNsfw": False, "isPublic": public, "createdAt": 1700000000000}
    if generation_ids:
        it["generationIds"] = generation_ids
    if media_urls:
        it["mediaUrls"] = media_urls
    return it


class Statuses:
    """A fake Kelvo API answering job status from a dict: job id -> (status, body)."""

    def __init__(self, answers):
        self.answers = answers

    def __call__(self, method, path, headers, body):
        job = path.rsplit("/", 1)[-1]
        status, payload = self.answers.get(job, (404, '{"message":"not found"}'))
        return status, {"Content-Type": "application/json"}, payload if isinstance(payload, str) else json.dumps(payload)


def storage_env(transient=True, shared=False):
    env = {"R2_TRANSIENT_ACCOUNT": STORAGE, "R2_TRANSIENT_BUCKET": "tb", "R2_PERMANENT_BUCKET": "pb"}
    if transient:
        env.update({"AWS_ACCESS_KEY_ID": KEY_ID, "AWS_SECRET_ACCESS_KEY": SECRET})
    if shared:
        env.update({"SHARED_AWS_ACCESS_ID": SHARED_ID, "SHARED_AWS_ACCESS_KEY": SHARED_SECRET})
    return env


class FromObjectStorage(unittest.TestCase):
    def test_links_from_stored_generation_ids_without_asking_the_kelvo_api(self):
        with FakeUpstream(Statuses({})) as kelvo, \
                Service(env=storage_env(shared=True), kelvo_url=kelvo.url,
                        gallery=[item("job-v", "video", ["g 1", "g2"]), item("job-i", "image", ["g3"])]) as s:
            self.assertIn("R2 client initialized (transient: tb, permanent: pb)", s.log_lines())
            r = s.req("GET", "/api/gallery/job-v/media")
            self.assertEqual(r.status, 200)
            body = r.json()
            self.assertEqual(list(json.loads(r.body).keys()), ["jobId", "mediaUrls", "source", "type"])
            self.assertEqual((body["jobId"], body["source"], body["type"]), ("job-v", "r2", "video"))
            self.assertEqual(len(body["mediaUrls"]), 2)
            first = urlsplit(body["mediaUrls"][0])
            self.assertEqual(first.netloc, "127.0.0.1:9000")
            self.assertEqual(first.path, "/pb/g%201.mp4")  # the permanent bucket is preferred
            q = parse_qs(first.query)
            self.assertEqual(q["X-Amz-Expires"], ["1800"])
            self.assertEqual(q["X-Amz-Algorithm"], ["AWS4-HMAC-SHA256"])
            self.assertTrue(q["X-Amz-Credential"][0].startswith(SHARED_ID + "/"))
            self.assertTrue(q["X-Amz-Credential"][0].endswith("/auto/s3/aws4_request"))
            self.assertEqual(q["X-Amz-SignedHeaders"], ["host"])
            r = s.req("GET", "/api/gallery/job-i/media")
            self.assertTrue(urlsplit(r.json()["mediaUrls"][0]).path.endswith("/pb/g3.webp"))
            self.assertEqual(kelvo.requests, [])
            for line in s.raw_log():
                self.assertNotIn(SECRET, line)
                self.assertNotIn(SHARED_SECRET, line)

    def test_found_ids_are_stored_and_the_next_call_answers_from_storage(self):
        status = {"id": "job-1", "done": True, "generations": [
            {"id": "gen-a", "img_url": "https://cdn.example/a.webp", "img": "ignored"},
            {"id": "gen-b", "video": "https://cdn.example/b.mp4", "img_url": "https://cdn.example/b.webp"},
            {"id": "gen-c"},
            {"img": "https://cdn.example/d.webp"},
        ]}
        with FakeUpstream(Statuses({"job-1": (200, status)})) as kelvo, \
                Service(env=storage_env(), kelvo_url=kelvo.url, gallery=[item("job-1")]) as s:
            r = s.req("GET", "/api/gallery/job-1/media")
            self.assertEqual(r.json(), {"jobId": "job-1", "source": "kelvo-api", "type": "image", "mediaUrls": [
                "https://cdn.example/a.webp", "https://cdn.example/b.mp4", "https://cdn.example/d.webp"]})
            self.assertEqual(len(kelvo.requests), 1)
            self.assertEqual(kelvo.requests[0]["path"], "/generate/status/job-1")
            stored = s.req("GET", "/api/gallery/job-1").json()
            self.assertEqual(stored["generationIds"], ["gen-a", "gen-b", "gen-c"])
            self.assertEqual(stored["mediaUrls"], ["https://cdn.example/a.webp", "https://cdn.example/b.mp4",
                                                   "https://cdn.example/d.webp"])
            with open(s.gallery_path, encoding="utf-8") as f:
                self.assertEqual(json.load(f)[0]["generationIds"], ["gen-a", "gen-b", "gen-c"])

            r = s.req("GET", "/api/gallery/job-1/media")
            self.assertEqual(r.json()["source"], "r2")
            paths = [urlsplit(u).path for u in r.json()["mediaUrls"]]
            self.assertEqual(paths, ["/tb/gen-a.webp", "/tb/gen-b.webp", "/tb/gen-c.webp"])
            self.assertEqual(len(kelvo.requests), 1)


class FromTheKelvoAPI(unittest.TestCase):
    def test_without_storage_every_call_asks_and_refreshes(self):
        answers = {"job-1": (200, {"generations": [{"id": "g1", "img": "https://cdn.example/1.webp"}]})}
        with FakeUpstream(Statuses(answers)) as kelvo, \
                Service(kelvo_url=kelvo.url, gallery=[item("job-1", generation_ids=["old"])]) as s:
            for want in ("https://cdn.example/1.webp", "https://cdn.example/2.webp"):
                answers["job-1"] = (200, {"generations": [{"id": "g1", "img": want}]})
                r = s.req("GET", "/api/gallery/job-1/media")
                self.assertEqual(r.json()["mediaUrls"], [want])
                self.assertEqual(r.json()["source"], "kelvo-api")
                self.assertEqual(s.req("GET", "/api/gallery/job-1").json()["mediaUrls"], [want])
            self.assertEqual(len(kelvo.requests), 2)

    def test_store_back_that_cannot_be_saved_still_answers_and_keeps_nothing(self):
        link = "https://cdn.example/1.webp"
        answers = {"job-1": (200, {"generations": [{"id": "g1", "img": link}]})}
        with FakeUpstream(Statuses(answers)) as kelvo:
            s = Service(kelvo_url=kelvo.url)
            folder = os.path.join(s.tmp, "g")
            os.mkdir(folder)
            path = os.path.join(folder, "gallery.json")
            with open(path, "w", encoding="utf-8") as f:
                json.dump([item("job-1")], f)
            s.env["GALLERY_STORE_PATH"] = path
            with s:
                os.rename(folder, folder + "-away")  # gone under the running service
                r = s.req("GET", "/api/gallery/job-1/media")
                self.assertEqual(r.body, b'{"jobId":"job-1","mediaUrls":["https://cdn.example/1.webp"],'
                                         b'"source":"kelvo-api","type":"image"}\n')
                self.assertTrue(s.wait_for_log(lambda l: l == (
                    f"Warning: failed to save gallery file {path}: create {path}.tmp: no such file or directory "
                    "(the changes were not kept)")), s.log())
                kept = s.req("GET", "/api/gallery/job-1").json()
                self.assertNotIn("generationIds", kept)
                self.assertNotIn("mediaUrls", kept)

                os.rename(folder + "-away", folder)
                self.assertEqual(s.req("GET", "/api/gallery/job-1/media").json()["mediaUrls"], [link])
                self.assertEqual(s.req("GET", "/api/gallery/job-1").json()["generationIds"], ["g1"])
                with open(path, encoding="utf-8") as f:
                    self.assertEqual(json.load(f)[0]["mediaUrls"], [link])

    def test_job_in_progress_leaves_the_stored_lists(self):
        answers = {"job-1": (200, {"id": "job-1", "processing": 1})}
        stored = item("job-1", generation_ids=["g0"], media_urls=["https://cdn.example/0.webp"])
        with FakeUpstream(Statuses(answers)) as kelvo, Service(kelvo_url=kelvo.url, gallery=[stored]) as s:
            r = s.req("GET", "/api/gallery/job-1/media")
            self.assertEqual(r.body, b'{"jobId":"job-1","mediaUrls":[],"source":"kelvo-api","type":"image"}\n')
            after = s.req("GET", "/api/gallery/job-1").json()
            self.assertEqual((after["generationIds"], after["mediaUrls"]), (["g0"], ["https://cdn.example/0.webp"]))

    def test_expired_job_answers_from_the_stored_links(self):
        with FakeUpstream(Statuses({})) as kelvo, \
                Service(kelvo_url=kelvo.url, gallery=[item("kept", media_urls=["https://cdn.example/k.webp"]),
                                                      item("bare", public=False)]) as s:
            r = s.req("GET", "/api/gallery/kept/media")
            self.assertEqual(r.status, 200)
            self.assertEqual(r.body, b'{"error":"Job may have expired from Kelvo API","jobId":"kept",'
                                     b'"mediaUrls":["https://cdn.example/k.webp"],"source":"cache","type":"image"}\n')
            r = s.req("GET", "/api/gallery/bare/media")
            self.assertIsNone(r.json()["mediaUrls"])
            self.assertEqual(r.json()["source"], "cache")
            self.assertTrue(any(l.startswith("Warning: failed to fetch job status for kept: job status failed (404): ")
                                for l in s.log_lines()), s.log())

    def test_kelvo_api_down_and_missing_items(self):
        with Service(gallery=[item("j")]) as s:  # the Kelvo API URL points at a closed port
            r = s.req("GET", "/api/gallery/j/media")
            self.assertEqual((r.status, r.json()["source"]), (200, "cache"))
            r = s.req("GET", "/api/gallery/nope/media")
            self.assertEqual(r.body, b'{"error":"gallery item not found","status":404}\n')
            r = s.req("GET", "/api/gallery//media")
            self.assertEqual(r.body, b'{"error":"job ID is required","status":400}\n')


class StorageStartUp(unittest.TestCase):
    def test_incomplete_key_pair_leaves_storage_off(self):
        env = {"AWS_ACCESS_KEY_ID": KEY_ID, "R2_TRANSIENT_ACCOUNT": STORAGE}
        with FakeUpstream(Statuses({})) as kelvo, \
                Service(env=env, kelvo_url=kelvo.url, gallery=[item("j", generation_ids=["g"])]) as s:
            self.assertIn("Warning: R2 client initialization failed: no R2 credentials configured", s.log_lines())
            self.assertEqual(s.req("GET", "/api/gallery/j/media").json()["source"], "cache")
            self.assertEqual(len(kelvo.requests), 1)

    def test_unusable_endpoint_falls_back_to_the_kelvo_api(self):
        env = storage_env()
        env["R2_TRANSIENT_ACCOUNT"] = "not a url"
        answers = {"j": (200, {"generations": [{"id": "g", "img": "https://cdn.example/g.webp"}]})}
        with FakeUpstream(Statuses(answers)) as kelvo, \
                Service(env=env, kelvo_url=kelvo.url, gallery=[item("j", generation_ids=["g"])]) as s:
            r = s.req("GET", "/api/gallery/j/media")
            self.assertEqual(r.json()["source"], "kelvo-api")
            self.assertTrue(any(l.startswith("Warning: failed to generate R2 URL for g: failed to presign GetObject: ")
                                for l in s.log_lines()), s.log())
            for line in s.raw_log():
                self.assertNotIn(SECRET, line)


if __name__ == "__main__":
    main()
