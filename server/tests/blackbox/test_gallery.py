"""The gallery endpoints and the gallery file, through the real binary."""
import glob
import json
import os
import stat
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from support import Service, main, publish_burst_then_kill  # noqa: E402

PUBLISHED = b'{"message":"Added to gallery","success":true}\n'
NOT_SAVED = b'{"error":"the gallery could not be saved","status":500}\n'


def stored(job_id, public=True, kind="image", wallet="", created=1741356309000, **extra):
    """An item as the service writes it: keys in field order, an empty wallet left out."""
    item = {"jobId": job_id, "modelId": "flux-dev", "modelName": "Flux Dev", "prompt": "p " + job_id,
            "type": kind, "isNsfw": False, "isPublic": public}
    if wallet:
        item["walletAddress"] = wallet
    item["createdAt"] = created
    item.update(extra)
    return item


def error_body(message, status):
    return (json.dumps({"error": message, "status": status}, separators=(",", ":")) + "\n").encode()


def ids(items):
    return [i["jobId"] for i in items]


def read_gallery(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


# 130 items, newest first: every third one private, every fifth one a video; a few owned by two
# wallets and two without an owner.
def seed():
    items = []
    for n in range(130):
        wallet = "0xabc" if n % 2 == 0 else ("0xdef" if n % 7 else "")
        items.append(stored(f"job{n}", public=n % 3 != 0, kind="video" if n % 5 == 0 else "image",
                            wallet=wallet, created=1741356309000 - n))
    return items


SEED = seed()
PUBLIC = [i for i in SEED if i["isPublic"]]


class Reading(unittest.TestCase):
    """List, wallet listing and fetch against a seeded gallery that nothing changes."""

    @classmethod
    def setUpClass(cls):
        cls.s = Service(gallery=SEED).start()

    @classmethod
    def tearDownClass(cls):
        cls.s.stop()

    def get(self, path):
        r = self.s.req("GET", path)
        self.assertEqual(r.header("Content-Type"), "application/json", path)
        return r

    def test_start_line_counts_public_items(self):
        lines = self.s.log_lines()
        gallery = lines.index(f"Gallery store initialized with {len(PUBLIC)} items")
        self.assertEqual(lines[gallery + 1], f"Gallery holds {len(SEED)} items, {len(PUBLIC)} of them public")
        self.assertLess(len(PUBLIC), len(SEED))  # the seed holds private items, so the figures differ
        self.assertLess(gallery, lines.index(
            "R2 direct access disabled (set AWS_ACCESS_KEY_ID or SHARED_AWS_ACCESS_ID to enable)"))

    def test_paging(self):
        cases = [  # query, expected first index into PUBLIC, page size
            ("", 0, 25), ("?limit=150", 0, 25), ("?limit=100", 0, 100), ("?limit=0", 0, 25),
            ("?limit=-3", 0, 25), ("?limit=abc", 0, 25), ("?limit=1", 0, 1), ("?offset=-5", 0, 25),
            ("?offset=abc&limit=10", 0, 10), ("?limit=10&offset=80", 80, 6), ("?limit=%2B5&offset=%2B2", 2, 5),
            ("?limit=+5&offset=+2", 0, 25),
        ]
        for query, start, size in cases:
            with self.subTest(query=query):
                r = self.get("/api/gallery" + query)
                self.assertEqual(r.status, 200)
                page = r.json()
                end = min(start + size, len(PUBLIC))
                self.assertEqual(list(page), ["items", "total", "hasMore", "nextOffset"])
                self.assertEqual(page["items"], PUBLIC[start:end])
                self.assertEqual((page["total"], page["hasMore"], page["nextOffset"]),
                                 (len(PUBLIC), end < len(PUBLIC), end))

        r = self.get("/api/gallery?offset=500")
        self.assertEqual(r.body, b'{"items":[],"total":%d,"hasMore":false,"nextOffset":500}\n' % len(PUBLIC))

    def test_type_filter(self):
        everything = self.get("/api/gallery?limit=100&type=all").json()
        self.assertEqual(everything, self.get("/api/gallery?limit=100").json())
        videos = self.get("/api/gallery?type=video&limit=100").json()
        expected = [i for i in PUBLIC if i["type"] == "video"]
        self.assertEqual((videos["items"], videos["total"]), (expected, len(expected)))
        self.assertEqual(self.get("/api/gallery?type=Video").json()["total"], 0)

    def test_fetch_one(self):
        r = self.get("/api/gallery/job3")  # a private item
        self.assertEqual(r.status, 200)
        self.assertEqual(r.json(), SEED[3])
        self.assertEqual(r.body, (json.dumps(SEED[3], separators=(",", ":")) + "\n").encode())
        for path in ("/api/gallery/nope", "/api/gallery/JOB3", "/api/gallery/wallet"):
            r = self.get(path)
            self.assertEqual((r.status, r.body), (404, error_body("gallery item not found", 404)), path)
        self.assertEqual(self.s.req("GET", "/api/gallery/wallet/").status, 404)

    def test_wallet_listing(self):
        mine = [i for i in SEED if i.get("walletAddress") == "0xabc"]
        r = self.get("/api/gallery/wallet/0XABC")
        self.assertEqual(r.status, 200)
        body = r.json()
        self.assertEqual(list(body), ["count", "items", "wallet"])
        self.assertEqual((body["items"], body["count"], body["wallet"]), (mine, len(mine), "0XABC"))
        for query, n in (("?limit=3", 3), ("?limit=0", len(mine)), ("?limit=abc", len(mine)),
                         ("?limit=1000000", len(mine))):
            self.assertEqual(ids(self.get("/api/gallery/wallet/0xAbC" + query).json()["items"]), ids(mine[:n]), query)
        r = self.get("/api/gallery/wallet/0x999")
        self.assertEqual(r.body, b'{"count":0,"items":[],"wallet":"0x999"}\n')


class WalletLimit(unittest.TestCase):
    def test_default_limit_is_100_and_has_no_upper_bound(self):
        items = [stored(f"w{n}", wallet="0xAA") for n in range(120)]
        with Service(gallery=items) as s:
            self.assertEqual(s.req("GET", "/api/gallery/wallet/0xaa").json()["count"], 100)
            self.assertEqual(s.req("GET", "/api/gallery/wallet/0xaa?limit=-1").json()["count"], 100)
            self.assertEqual(s.req("GET", "/api/gallery/wallet/0xaa?limit=1000000").json()["count"], 120)


class Publishing(unittest.TestCase):
    def setUp(self):
        self.s = Service().start()

    def tearDown(self):
        self.s.stop()

    def publish(self, body, **kw):
        return self.s.req("POST", "/api/gallery", body=body, **kw)

    def test_refusals(self):
        cases = [
            (b"", "EOF"),
            (b"{", "unexpected EOF"),
            (b"[1]", "json: cannot unmarshal array into value of type AddToGalleryRequest"),
            (b'{"jobId":123,"prompt":"p"}', "json: cannot unmarshal number into field AddToGalleryRequest.jobId of type string"),
            (b'{"jobId":"j","prompt":"p","isPublic":"yes"}',
             "json: cannot unmarshal string into field AddToGalleryRequest.isPublic of type bool"),
            (b'{"jobId":"","prompt":"p"}', "jobId and prompt are required"),
            (b'{"jobId":"j"}', "jobId and prompt are required"),
            (b'{"prompt":"p"}', "jobId and prompt are required"),
        ]
        for body, message in cases:
            with self.subTest(body=body):
                r = self.publish(body)
                self.assertEqual((r.status, r.header("Content-Type")), (400, "application/json"))
                self.assertEqual(r.json(), {"error": message, "status": 400})
        self.assertFalse(os.path.exists(self.s.gallery_path))
        self.assertFalse(any(l.startswith("Gallery: added") for l in self.s.log_lines()))

    def test_publish_twice_keeps_the_first_and_logs_both(self):
        first = {"jobId": "j1", "prompt": "first", "modelId": "m", "modelName": "Model One", "type": "image",
                 "isPublic": True, "isNsfw": True, "walletAddress": "0xAbC", "negativePrompt": "blur"}
        r = self.publish(first)
        self.assertEqual((r.status, r.body), (200, PUBLISHED))
        second = dict(first, prompt="second", isPublic=False, type="video")
        self.assertEqual(self.publish(second).body, PUBLISHED)
        line = "Gallery: added job j1 (model=Model One, type={}, wallet=0xAbC, public={})"
        self.assertTrue(self.s.wait_for_log(lambda l: l == line.format("video", "false")), self.s.log())
        self.assertIn(line.format("image", "true"), self.s.log_lines())

        item = self.s.req("GET", "/api/gallery/j1").json()
        created = item.pop("createdAt")
        self.assertEqual(len(str(created)), 13)
        self.assertEqual(item, {"jobId": "j1", "modelId": "m", "modelName": "Model One", "prompt": "first",
                                "negativePrompt": "blur", "type": "image", "isNsfw": True, "isPublic": True,
                                "walletAddress": "0xAbC"})
        self.assertEqual(read_gallery(self.s.gallery_path), [dict(item, createdAt=created)])

    def test_private_by_default_and_keys_in_any_case(self):
        self.publish(b'{"JOBID":"p1","Prompt":" ","walletaddress":"0xW","unknown":[1,{"a":2}]} trailing')
        self.assertEqual(self.s.req("GET", "/api/gallery").json()["total"], 0)
        item = self.s.req("GET", "/api/gallery/p1").json()
        self.assertEqual((item["prompt"], item["isPublic"], item["walletAddress"]), (" ", False, "0xW"))
        self.assertEqual(ids(self.s.req("GET", "/api/gallery/wallet/0xw").json()["items"]), ["p1"])

    def test_new_items_come_first_and_the_file_follows(self):
        for n in range(3):
            self.publish({"jobId": f"n{n}", "prompt": "<b>&", "isPublic": True})
        listed = self.s.req("GET", "/api/gallery").json()["items"]
        self.assertEqual(ids(listed), ["n2", "n1", "n0"])
        with open(self.s.gallery_path, encoding="utf-8") as f:
            text = f.read()
        self.assertEqual(json.loads(text), listed)
        self.assertTrue(text.startswith('[\n  {\n    "jobId": "n2",\n'), text[:40])
        self.assertIn('"prompt": "\\u003cb\\u003e\\u0026"', text)
        self.assertFalse(text.endswith("\n"))
        self.assertEqual(stat.S_IMODE(os.stat(self.s.gallery_path).st_mode) & 0o600, 0o600)

    def test_bad_utf8_and_large_bodies(self):
        body = b'{"jobId":"u\xff1","prompt":"caf\xc3\xa9 \xfe","isPublic":true}'
        self.assertEqual(self.publish(body).status, 200)
        item = self.s.req("GET", "/api/gallery").json()["items"][0]
        self.assertEqual((item["jobId"], item["prompt"]), ("u\ufffd1", "caf\u00e9 \ufffd"))
        self.assertEqual(read_gallery(self.s.gallery_path)[0]["jobId"], "u\ufffd1")

        # A prompt of the largest size is stored whole; a body over 1 MiB is refused unread.
        prompt = "x" * 4096
        self.assertEqual(self.publish({"jobId": "big", "prompt": prompt, "isPublic": True}).status, 200)
        self.assertEqual(len(self.s.req("GET", "/api/gallery/big").json()["prompt"]), len(prompt))
        r = self.publish({"jobId": "huge", "prompt": "x" * (8 << 20), "isPublic": True})
        self.assertEqual((r.status, r.body), (413, b'{"error":"request body too large","status":413}\n'))
        self.assertEqual(self.s.req("GET", "/api/gallery/huge").status, 404)
        self.assertEqual(self.s.req("GET", "/health").status, 200)


class Deleting(unittest.TestCase):
    ITEMS = [stored("mine", wallet="0xabc"), stored("theirs", wallet="0xdef"), stored("legacy"),
             stored("spaced", wallet=" 0xABC ")]

    def setUp(self):
        self.s = Service(gallery=self.ITEMS).start()

    def tearDown(self):
        self.s.stop()

    def delete(self, job, wallet=None):
        headers = {} if wallet is None else {"X-Wallet-Address": wallet}
        return self.s.req("DELETE", "/api/gallery/" + job, headers=headers)

    def test_checks_in_order(self):
        message401 = "wallet address required - connect your wallet to delete"
        for job, wallet, status, message in (
                ("nothing", None, 401, message401),
                ("mine", "   ", 401, message401),
                ("nothing", "0xabc", 404, "gallery item not found"),
                ("theirs", "0xabc", 403, "you can only delete your own gallery items")):
            with self.subTest(job=job, wallet=wallet):
                r = self.delete(job, wallet)
                self.assertEqual((r.status, r.body), (status, error_body(message, status)))
        self.assertEqual(self.s.req("GET", "/api/gallery/theirs").status, 200)
        self.assertFalse(os.path.exists(self.s.gallery_path + ".tmp"))
        self.assertEqual(ids(read_gallery(self.s.gallery_path)), ids(self.ITEMS))  # never rewritten

    def test_owner_and_legacy_deletes(self):
        r = self.delete("mine", "  0xABC\t")
        self.assertEqual((r.status, r.body),
                         (200, b'{"jobId":"mine","message":"Removed from gallery","success":true}\n'))
        self.assertTrue(self.s.wait_for_log(
            lambda l: l == "Gallery: deleted job mine (model=Flux Dev, type=image, owner=0xabc, requestedBy=0xabc)"))

        self.assertEqual(self.delete("spaced", "0xabc").status, 200)  # the stored owner is trimmed too
        self.assertTrue(self.s.wait_for_log(
            lambda l: l == "Gallery: deleted job spaced (model=Flux Dev, type=image, owner= 0xABC , requestedBy=0xabc)"))

        self.assertEqual(self.delete("legacy", "0xSomeone").status, 200)
        self.assertTrue(self.s.wait_for_log(lambda l: l.startswith("Gallery: deleted job legacy")))
        lines = self.s.log_lines()
        legacy = lines.index("Gallery: deleting legacy item legacy with no wallet (requested by 0xsomeone)")
        self.assertEqual(lines[legacy + 1],
                         "Gallery: deleted job legacy (model=Flux Dev, type=image, owner=, requestedBy=0xsomeone)")

        self.assertEqual(self.s.req("GET", "/api/gallery/mine").status, 404)
        self.assertEqual(ids(read_gallery(self.s.gallery_path)), ["theirs"])
        self.assertEqual(self.delete("mine", "0xabc").status, 404)


class GalleryFileSafety(unittest.TestCase):
    def test_unloadable_file_is_kept_aside(self):
        broken = '[{"jobId": "a", "createdAt": "yesterday"}]'
        with Service(gallery=broken) as s:
            lines = s.log_lines()
            self.assertIn("Gallery store initialized with 0 items", lines)
            warning = [l for l in lines if l.startswith("Warning: gallery file cannot be loaded")]
            self.assertEqual(len(warning), 1, lines)
            self.assertIn(s.gallery_path, warning[0])
            with open(s.gallery_path) as f:
                self.assertEqual(f.read(), broken)  # untouched while nothing changes

            self.assertEqual(s.req("POST", "/api/gallery", body={"jobId": "new", "prompt": "p"}).status, 200)
            aside = glob.glob(s.gallery_path + ".corrupt-*")
            self.assertEqual(len(aside), 1)
            with open(aside[0]) as f:
                self.assertEqual(f.read(), broken)
            self.assertTrue(s.wait_for_log(
                lambda l: l == f"Warning: unreadable gallery file {s.gallery_path} kept aside as {aside[0]}"), s.log())
            self.assertEqual(ids(read_gallery(s.gallery_path)), ["new"])

    def test_missing_directory_fails_the_publish_and_a_retry_succeeds(self):
        s = Service()
        folder = os.path.join(s.tmp, "later")
        path = os.path.join(folder, "gallery.json")
        s.env["GALLERY_STORE_PATH"] = path
        with s:
            r = s.req("POST", "/api/gallery", body={"jobId": "a", "prompt": "p", "isPublic": True})
            self.assertEqual((r.status, r.body), (500, NOT_SAVED))
            expected = (f"Warning: failed to save gallery file {path}: create {path}.tmp: no such file or directory "
                        "(the changes were not kept)")
            self.assertTrue(s.wait_for_log(lambda l: l == expected), s.log())
            self.assertFalse([l for l in s.log_lines() if l.startswith("Gallery: added job a ")])
            # Not kept: the service holds what the file would hold.
            self.assertEqual(s.req("GET", "/api/gallery").json()["total"], 0)
            self.assertEqual(s.req("GET", "/api/gallery/a").status, 404)
            self.assertFalse(os.path.exists(folder))

            os.mkdir(folder)
            self.assertEqual(s.req("POST", "/api/gallery", body={"jobId": "b", "prompt": "p"}).status, 200)
            self.assertEqual(s.req("POST", "/api/gallery", body={"jobId": "a", "prompt": "p"}).status, 200)
            self.assertEqual(ids(read_gallery(path)), ["a", "b"])

            # The folder goes away under the service: a delete fails the same way and the item stays.
            os.rename(folder, folder + "-away")
            r = s.req("DELETE", "/api/gallery/a", headers={"X-Wallet-Address": "0xanyone"})
            self.assertEqual((r.status, r.body), (500, NOT_SAVED))
            self.assertEqual(s.req("GET", "/api/gallery/a").status, 200)
            self.assertFalse([l for l in s.log_lines() if l.startswith("Gallery: deleted job a ")])
            os.rename(folder + "-away", folder)
            r = s.req("DELETE", "/api/gallery/a", headers={"X-Wallet-Address": "0xanyone"})
            self.assertEqual(r.status, 200, r)
            self.assertEqual(ids(read_gallery(path)), ["b"])

    def test_unwritable_directory_fails_publish_and_delete(self):
        s = Service(gallery=[stored("old", wallet="0xme")])
        with s:
            os.chmod(s.tmp, 0o555)
            try:
                if os.access(s.tmp, os.W_OK):
                    self.skipTest("running with privileges that ignore directory permissions")
                r = s.req("POST", "/api/gallery", body={"jobId": "a", "prompt": "p", "isPublic": True})
                self.assertEqual((r.status, r.body), (500, NOT_SAVED))
                self.assertTrue(s.wait_for_log(
                    lambda l: l.startswith(f"Warning: failed to save gallery file {s.gallery_path}: ")
                    and "permission denied" in l), s.log())
                r = s.req("DELETE", "/api/gallery/old", headers={"X-Wallet-Address": "0xme"})
                self.assertEqual((r.status, r.body), (500, NOT_SAVED))
                self.assertEqual(ids(s.req("GET", "/api/gallery").json()["items"]), ["old"])
                self.assertEqual(ids(read_gallery(s.gallery_path)), ["old"])
            finally:
                os.chmod(s.tmp, 0o755)
            self.assertEqual(s.req("POST", "/api/gallery", body={"jobId": "a", "prompt": "p"}).status, 200)
            self.assertEqual(ids(read_gallery(s.gallery_path)), ["a", "old"])
            self.assertEqual(s.req("DELETE", "/api/gallery/old", headers={"X-Wallet-Address": "0xme"}).status, 200)
            self.assertEqual(ids(read_gallery(s.gallery_path)), ["a"])


class Crash(unittest.TestCase):
    def test_kill_during_a_burst_of_publishes_loses_nothing_answered(self):
        """Publishes from four connections; the process is killed mid-burst. The file must parse
        and hold every publish that was answered 200 before the kill."""
        s = Service(gallery=[stored(f"seed{n}") for n in range(300)])
        with s:
            # four workers of 50 stay below the 500-item cap
            done = publish_burst_then_kill(s, lambda job, n: {"jobId": job, "prompt": "p"})
            self.assertGreater(len(done), 0)
            on_disk = read_gallery(s.gallery_path)  # must parse
            kept = set(ids(on_disk))
            self.assertEqual([j for j in done if j not in kept], [])
            self.assertTrue({f"seed{n}" for n in range(300)} <= kept)


if __name__ == "__main__":
    main()
