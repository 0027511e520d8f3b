"""Sign-in with a wallet and signed gallery writes, through the real binary.

Keys, sign-in messages and signatures come from real wallet libraries (ethers and siwe from
npm, pinned in wallet/package-lock.json and installed into wallet/node_modules on first use):
the service must accept what they make and recover the same addresses.
"""
import datetime
import hashlib
import hmac
import json
import os
import re
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from support import SOURCE_DIR, Service, main  # noqa: E402

WALLET_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "wallet")
DOMAIN = "gallery.test:8443"
SECRET = "test-secret-of-the-session-tokens-0123456789"
SIGNED = {"GALLERY_WALLET_AUTH": "signed", "GALLERY_AUTH_DOMAIN": DOMAIN, "GALLERY_AUTH_SECRET": SECRET}
# secp256k1's group order: s and n - s are both valid, only the lower one is what wallets make.
ORDER = 0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141


def install_wallet_libraries():
    """npm ci into wallet/node_modules, once; Node.js itself through the set-up script."""
    if all(os.path.isdir(os.path.join(WALLET_DIR, "node_modules", p)) for p in ("ethers", "siwe")):
        return
    if shutil.which("npm") is None:
        subprocess.run(["bash", os.path.join(SOURCE_DIR, "scripts", "setup.sh"), "nodejs", "npm"], check=True,
                       stdin=subprocess.DEVNULL)
    subprocess.run(["npm", "ci", "--no-audit", "--no-fund", "--loglevel=error"], cwd=WALLET_DIR, check=True,
                   stdin=subprocess.DEVNULL, timeout=300)


def sign(jobs):
    """Runs the wallet script on a list of jobs (see wallet/sign.mjs); one result per job."""
    out = subprocess.run(["node", os.path.join(WALLET_DIR, "sign.mjs")], input=json.dumps(jobs), text=True,
                         capture_output=True, check=True, timeout=60)
    return json.loads(out.stdout)


def iso(offset_seconds=0):
    t = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=offset_seconds)
    return t.isoformat(timespec="milliseconds").replace("+00:00", "Z")


def fields(nonce, **extra):
    f = {"domain": DOMAIN, "uri": "https://gallery.test:8443/", "nonce": nonce, "issuedAt": iso(),
         "statement": "Sign in to the gallery."}
    f.update(extra)
    return f


def high_s(signature):
    raw = bytes.fromhex(signature[2:])
    s = int.from_bytes(raw[32:64], "big")
    return "0x" + (raw[:32] + (ORDER - s).to_bytes(32, "big") + bytes([55 - raw[64]])).hex()


def bearer(token):
    return {"Authorization": "Bearer " + token}


def error_of(r):
    return (r.status, r.json()["error"])


def preflight_authorization(service):
    """A browser's preflight for a request carrying the session token."""
    return service.req("OPTIONS", "/api/gallery", headers={
        "Origin": "https://app.example", "Access-Control-Request-Method": "POST",
        "Access-Control-Request-Headers": "content-type, authorization"})


def publish_body(job_id, public=True, wallet=None):
    body = {"jobId": job_id, "prompt": "a lighthouse", "type": "image", "isPublic": public}
    if wallet is not None:
        body["walletAddress"] = wallet
    return body


class SignInMixin:
    def nonce(self, service=None):
        r = (service or self.s).req("GET", "/api/auth/nonce")
        self.assertEqual(r.status, 200, r)
        return r.json()["nonce"]

    def sign_in(self, service=None, key=None):
        """A new sign-in through the service; returns (result of the wallet, verify answer)."""
        job = {"fields": fields(self.nonce(service))}
        if key:
            job["key"] = key
        signed = sign([job])[0]
        r = (service or self.s).req("POST", "/api/auth/verify",
                                    body={"message": signed["message"], "signature": signed["signature"]})
        self.assertEqual(r.status, 200, r)
        return signed, r.json()


class SignedMode(SignInMixin, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        install_wallet_libraries()
        legacy = {"jobId": "legacy", "prompt": "old", "type": "image", "isNsfw": False, "isPublic": True,
                  "createdAt": 1741356309000}
        cls.s = Service(env=SIGNED, gallery=[legacy]).start()

    @classmethod
    def tearDownClass(cls):
        cls.s.stop()

    def test_nonces_are_long_random_and_distinct(self):
        nonces = [self.nonce() for _ in range(5)]
        for n in nonces:
            self.assertRegex(n, r"^[A-Za-z0-9]{16,}$")
        self.assertEqual(len(set(nonces)), 5)
        self.assertEqual(self.s.req("GET", "/api/auth/nonce").header("Cache-Control"), "no-store")

    def test_sign_in_recovers_the_wallet_library_address(self):
        before = int(time.time())
        signed, answer = self.sign_in()
        self.assertEqual(answer["address"], signed["address"])
        self.assertTrue(before + 86400 <= answer["expiresAt"] <= int(time.time()) + 86400)
        self.assertEqual(sorted(answer), ["address", "expiresAt", "token"])
        self.assertTrue(self.s.wait_for_log(lambda l: l == f"Auth: wallet {signed['address']} signed in"))
        self.assertNotIn(SECRET, self.s.log())

    def test_a_message_without_statement_and_with_every_optional_field(self):
        nonce = self.nonce()
        signed = sign([{"fields": {"domain": DOMAIN, "uri": "https://gallery.test:8443/", "nonce": nonce,
                                   "issuedAt": iso(-30), "expirationTime": iso(120), "notBefore": iso(-10),
                                   "requestId": "req-7", "chainId": 137, "scheme": "https",
                                   "resources": ["https://gallery.test/terms", "ipfs://bafy/x"]}}])[0]
        self.assertIn("\nResources:\n- https://gallery.test/terms", signed["message"])
        self.assertTrue(signed["message"].startswith("https://" + DOMAIN + " wants you"))
        r = self.s.req("POST", "/api/auth/verify", body={"message": signed["message"], "signature": signed["signature"]})
        self.assertEqual(r.status, 200, r)
        # The session ends when the message does.
        self.assertLessEqual(r.json()["expiresAt"], int(time.time()) + 121)

    def test_refusals_name_their_cause(self):
        other = sign([{"fields": fields("unused00")}])[0]["key"]  # a key of nobody signed in
        cases = [  # name, job fields/options, change after signing, expected error
            ("wrong domain", {"domain": "evil.test:8443"}, {}, None, "domain mismatch"),
            ("expired", {"expirationTime": iso(-5)}, {}, None, "message expired"),
            ("not yet valid", {"notBefore": iso(300)}, {}, None, "message not yet valid"),
            ("issued in the future", {"issuedAt": iso(400)}, {}, None, "message issued in the future"),
            ("nonce never issued", {"nonce": "NeverIssuedHere12345"}, {}, None, "nonce expired or unknown"),
            ("statement changed after signing", {}, {}, "statement", "invalid signature"),
            ("signed by another key", {}, {"signerKey": other}, None, "invalid signature"),
            ("high-S signature", {}, {}, "high_s", "invalid signature"),
            ("truncated signature", {}, {}, "truncate", "invalid signature"),
            ("v out of range", {}, {}, "v29", "invalid signature"),
            ("lower-case address line", {}, {"edits": [["$ADDRESS", "$address"]]}, None, "invalid message"),
            ("missing line", {}, {"edits": [["\nChain ID: 1", ""]]}, None, "invalid message"),
            ("extra blank line", {}, {"edits": [["\nVersion: 1", "\n\nVersion: 1"]]}, None, "invalid message"),
            ("wrong version", {}, {"edits": [["Version: 1", "Version: 2"]]}, None, "invalid message"),
        ]
        jobs = []
        for _, extra, options, _, _ in cases:
            jobs.append({"fields": {**fields(self.nonce()), **extra}, **options})
        results = sign(jobs)
        after = {
            "statement": lambda m, s: (m.replace("Sign in to the gallery.", "Sign in to the gallery!"), s),
            "high_s": lambda m, s: (m, high_s(s)),
            "truncate": lambda m, s: (m, s[:-2]),
            "v29": lambda m, s: (m, s[:-2] + "1d"),
        }
        for (name, _, _, change, expected), signed in zip(cases, results):
            message, signature = signed["message"], signed["signature"]
            if change:
                message, signature = after[change](message, signature)
            r = self.s.req("POST", "/api/auth/verify", body={"message": message, "signature": signature})
            self.assertEqual(error_of(r), (401, expected), name)
            self.assertEqual(r.json()["status"], 401)

        # A refused attempt leaves its nonce usable: the high-S case's own message and signature pass.
        good = results[[c[0] for c in cases].index("high-S signature")]
        r = self.s.req("POST", "/api/auth/verify", body={"message": good["message"], "signature": good["signature"]})
        self.assertEqual(r.status, 200, r)
        self.assertEqual(r.json()["address"], good["address"])
        # ...once: the nonce is used up now.
        r = self.s.req("POST", "/api/auth/verify", body={"message": good["message"], "signature": good["signature"]})
        self.assertEqual(error_of(r), (401, "nonce expired or unknown"))

    def test_bodies_that_are_not_an_object_of_two_texts(self):
        for body in ["", "not json", "[]", '"text"', '{"message":"m"}', '{"signature":"0x"}',
                     '{"message":"m","signature":65}', '{"message":null,"signature":"0x"}', '{"message":"m","signature":"s"} x']:
            r = self.s.req("POST", "/api/auth/verify", body=body)
            self.assertEqual(r.status, 400, body)
            self.assertEqual(r.json()["status"], 400)

    def test_writes_need_the_token_and_use_its_address(self):
        alice, a = self.sign_in()
        bob, b = self.sign_in()
        # Publish: no token, a bad token, a body naming another wallet.
        self.assertEqual(self.s.req("POST", "/api/gallery", body=publish_body("a1")).status, 401)
        r = self.s.req("POST", "/api/gallery", body=publish_body("a1"), headers={"X-Wallet-Address": alice["address"]})
        self.assertEqual(r.status, 401)
        self.assertEqual(r.header("WWW-Authenticate"), "Bearer")
        r = self.s.req("POST", "/api/gallery", body=publish_body("a1"), headers=bearer(a["token"][:-1] + ("1" if a["token"][-1] == "0" else "0")))
        self.assertEqual(error_of(r), (401, "invalid token"))
        r = self.s.req("POST", "/api/gallery", body=publish_body("a1", wallet=bob["address"]), headers=bearer(a["token"]))
        self.assertEqual(r.status, 403)
        self.assertEqual(self.s.req("GET", "/api/gallery/a1").status, 404)
        # The same address in other letter case is the same wallet; no address at all is fine too.
        r = self.s.req("POST", "/api/gallery", body=publish_body("a1", wallet=alice["address"].lower()),
                       headers=bearer(a["token"]))
        self.assertEqual(r.status, 200, r)
        r = self.s.req("POST", "/api/gallery", body=publish_body("a2", public=False), headers={"authorization": "bearer " + a["token"]})
        self.assertEqual(r.status, 200, r)
        self.assertEqual(self.s.req("GET", "/api/gallery/a1").json()["walletAddress"], alice["address"])

        # A private item exists for its owner only.
        self.assertEqual(self.s.req("GET", "/api/gallery/a2").status, 404)
        self.assertEqual(self.s.req("GET", "/api/gallery/a2", headers=bearer(b["token"])).status, 404)
        self.assertEqual(error_of(self.s.req("GET", "/api/gallery/a2/media")), (404, "gallery item not found"))
        r = self.s.req("GET", "/api/gallery/a2", headers=bearer(a["token"]))
        self.assertEqual((r.status, r.json()["walletAddress"]), (200, alice["address"]))
        listing = f"/api/gallery/wallet/{alice['address'].lower()}"
        self.assertEqual([i["jobId"] for i in self.s.req("GET", listing).json()["items"]], ["a1"])
        self.assertEqual([i["jobId"] for i in self.s.req("GET", listing, headers=bearer(b["token"])).json()["items"]], ["a1"])
        r = self.s.req("GET", listing, headers=bearer(a["token"])).json()
        self.assertEqual(sorted(i["jobId"] for i in r["items"]), ["a1", "a2"])
        self.assertEqual(r["count"], 2)

        # Delete: no token, the header alone, another wallet, an item without a wallet, the owner.
        self.assertEqual(self.s.req("DELETE", "/api/gallery/a1").status, 401)
        self.assertEqual(self.s.req("DELETE", "/api/gallery/a1", headers={"X-Wallet-Address": alice["address"]}).status, 401)
        self.assertEqual(self.s.req("DELETE", "/api/gallery/a1", headers=bearer(b["token"])).status, 403)
        self.assertEqual(self.s.req("DELETE", "/api/gallery/legacy", headers=bearer(b["token"])).status, 403)
        # Another owner's private item answers exactly as a missing one would, and stays.
        missing = self.s.req("DELETE", "/api/gallery/nothing", headers=bearer(b["token"]))
        hidden = self.s.req("DELETE", "/api/gallery/a2", headers=bearer(b["token"]))
        self.assertEqual(error_of(missing), (404, "gallery item not found"))
        self.assertEqual((hidden.status, hidden.body), (missing.status, missing.body))
        self.assertEqual([h for h in hidden.headers if h[0] != "Date"], [h for h in missing.headers if h[0] != "Date"])
        self.assertEqual(self.s.req("GET", "/api/gallery/a2", headers=bearer(a["token"])).status, 200)
        r = self.s.req("DELETE", "/api/gallery/a1", headers=bearer(a["token"]))
        self.assertEqual(r.status, 200, r)
        self.assertEqual(self.s.req("GET", "/api/gallery/legacy").status, 200)

    def test_tokens_end_and_any_holder_of_the_secret_can_issue_them(self):
        signed, answer = self.sign_in()
        address = signed["address"]

        def token(expires_at, secret=SECRET):
            payload = f"v1.{address}.{expires_at}"
            return payload + "." + hmac.new(secret.encode(), payload.encode(), hashlib.sha256).hexdigest()

        # The service's own token has this form.
        self.assertEqual(answer["token"], token(answer["expiresAt"]))
        r = self.s.req("POST", "/api/gallery", body=publish_body("t1"), headers=bearer(token(int(time.time()) - 1)))
        self.assertEqual(error_of(r), (401, "token expired"))
        r = self.s.req("POST", "/api/gallery", body=publish_body("t1"),
                       headers=bearer(token(int(time.time()) + 60, secret="another secret of thirty-two bytes!")))
        self.assertEqual(error_of(r), (401, "invalid token"))
        # A second replica with the same secret accepts the first one's token.
        with Service(env=SIGNED) as replica:
            r = replica.req("POST", "/api/gallery", body=publish_body("t1"), headers=bearer(answer["token"]))
            self.assertEqual(r.status, 200, r)
            self.assertEqual(replica.req("GET", "/api/gallery/t1").json()["walletAddress"], address)
            # A nonce proves itself under the shared secret, so the second accepts one the first
            # issued, once (without a database each process remembers the nonces it saw used).
            job = sign([{"fields": fields(self.nonce())}])[0]
            body = {"message": job["message"], "signature": job["signature"]}
            self.assertEqual(replica.req("POST", "/api/auth/verify", body=body).status, 200)
            r = replica.req("POST", "/api/auth/verify", body=body)
            self.assertEqual(error_of(r), (401, "nonce expired or unknown"))

    def test_cors_allows_the_authorization_header(self):
        r = preflight_authorization(self.s)
        self.assertEqual(r.status, 200)
        self.assertEqual(r.header("Access-Control-Allow-Origin"), "*")
        self.assertEqual(r.header("Access-Control-Allow-Headers"), "Content-Type, Authorization")


class HeaderMode(SignInMixin, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        install_wallet_libraries()

    def test_without_sign_in_settings_the_routes_do_not_exist(self):
        with Service() as s:
            self.assertEqual(s.req("GET", "/api/auth/nonce").status, 404)
            self.assertEqual(s.req("POST", "/api/auth/verify", body="{}").status, 404)
            # Writes believe the header, as always; private items are shown to anyone.
            self.assertEqual(s.req("POST", "/api/gallery", body=publish_body("h1", public=False, wallet="0xAbC")).status, 200)
            self.assertEqual(s.req("GET", "/api/gallery/h1").status, 200)
            self.assertEqual(s.req("DELETE", "/api/gallery/h1", headers={"X-Wallet-Address": " 0xabc "}).status, 200)
            # No route reads a bearer token: a preflight asking to send one is not allowed.
            r = preflight_authorization(s)
            self.assertEqual((r.status, r.body), (200, b""))
            self.assertIsNone(r.header("Access-Control-Allow-Origin"))
            self.assertIsNone(r.header("Access-Control-Allow-Headers"))

    def test_sign_in_works_before_the_switch_to_signed_writes(self):
        env = {k: v for k, v in SIGNED.items() if k != "GALLERY_WALLET_AUTH"}
        with Service(env=env) as s:
            signed, answer = self.sign_in(service=s)
            self.assertEqual(answer["address"], signed["address"])
            self.assertEqual(s.req("POST", "/api/gallery", body=publish_body("h2", public=False, wallet="0xdef")).status, 200)
            self.assertEqual(s.req("GET", "/api/gallery/h2").status, 200)
            self.assertEqual(s.req("DELETE", "/api/gallery/h2", headers={"X-Wallet-Address": "0xDEF"}).status, 200)
            # Sign-in is configured, so a front end may send its token already.
            r = preflight_authorization(s)
            self.assertEqual(r.header("Access-Control-Allow-Origin"), "*")
            self.assertEqual(r.header("Access-Control-Allow-Headers"), "Content-Type, Authorization")


class SiteRules(SignInMixin, unittest.TestCase):
    """GALLERY_AUTH_URI and GALLERY_AUTH_CHAIN_IDS close what the grammar lets through."""

    @classmethod
    def setUpClass(cls):
        install_wallet_libraries()
        cls.s = Service(env={**SIGNED, "GALLERY_AUTH_URI": "https://gallery.test:8443",
                             "GALLERY_AUTH_CHAIN_IDS": "1, 8453"}).start()

    @classmethod
    def tearDownClass(cls):
        cls.s.stop()

    def test_scheme_uri_and_chain_must_be_the_sites(self):
        cases = [  # fields changed, expected error (None: signed in)
            ({}, None),
            ({"scheme": "https", "uri": "https://GALLERY.test:8443/app?x=1#top", "chainId": 8453}, None),
            ({"scheme": "evil"}, "scheme mismatch"),
            ({"scheme": "http", "uri": "http://gallery.test:8443/"}, "scheme mismatch"),
            ({"uri": "https://evil.example/"}, "URI mismatch"),
            ({"uri": "javascript:alert(1)"}, "URI mismatch"),
            ({"uri": "https://gallery.test.evil.test:8443/"}, "URI mismatch"),
            ({"uri": "https://gallery.test:8443@evil.test/"}, "URI mismatch"),
            ({"uri": "https://gallery.test/"}, "URI mismatch"),
            ({"chainId": 5}, "chain not accepted"),
        ]
        results = sign([{"fields": fields(self.nonce(), **extra)} for extra, _ in cases])
        for (extra, expected), signed in zip(cases, results):
            r = self.s.req("POST", "/api/auth/verify", body={"message": signed["message"], "signature": signed["signature"]})
            if expected is None:
                self.assertEqual(r.status, 200, (extra, r))
            else:
                self.assertEqual(error_of(r), (401, expected), extra)
        self.assertTrue(self.s.wait_for_log(lambda l: "(URI on https://gallery.test:8443, chains 1, 8453;" in l))


class StartUp(unittest.TestCase):
    def test_bad_settings_end_start_up_with_a_clear_line(self):
        short = "only-thirty-one-bytes-long-xxxx"
        cases = [
            ({"GALLERY_WALLET_AUTH": "maybe"}, 'GALLERY_WALLET_AUTH must be "header" or "signed", not "maybe"'),
            ({"GALLERY_WALLET_AUTH": "signed"}, "GALLERY_WALLET_AUTH=signed needs GALLERY_AUTH_DOMAIN and GALLERY_AUTH_SECRET"),
            ({"GALLERY_WALLET_AUTH": "signed", "GALLERY_AUTH_DOMAIN": DOMAIN},
             "GALLERY_WALLET_AUTH=signed needs GALLERY_AUTH_DOMAIN and GALLERY_AUTH_SECRET"),
            ({**SIGNED, "GALLERY_AUTH_SECRET": short}, "GALLERY_AUTH_SECRET must be at least 32 bytes"),
            ({**SIGNED, "GALLERY_AUTH_SESSION_SECONDS": "0"}, "GALLERY_AUTH_SESSION_SECONDS must be a positive number of seconds"),
            ({**SIGNED, "GALLERY_AUTH_SESSION_SECONDS": "1h"}, "GALLERY_AUTH_SESSION_SECONDS must be a positive number of seconds"),
        ]
        # The domain is a host with an optional port, also while sign-in is not configured.
        domains = [(SIGNED, d) for d in ("https://gallery.test", "gallery.test/app", "gallery test:8443",
                                         "gallery.test:", "me@gallery.test")] + [({}, "gallery.test/app")]
        for env, domain in domains:
            cases.append(({**env, "GALLERY_AUTH_DOMAIN": domain}, "GALLERY_AUTH_DOMAIN must be a host with an "
                          f'optional port (example.com, localhost:3000, [::1]:8080), not "{domain}"'))
        for uri in ("gallery.test", "https://gallery.test/login", "https://gallery.test?x"):
            cases.append(({**SIGNED, "GALLERY_AUTH_URI": uri},
                          f'GALLERY_AUTH_URI: want an origin such as https://app.example.com, got "{uri}"'))
        cases.append(({**SIGNED, "GALLERY_AUTH_CHAIN_IDS": "1,base"},
                      'GALLERY_AUTH_CHAIN_IDS: want decimal chain IDs separated by commas, got "1,base"'))
        for env, line in cases:
            s = Service(env=env)
            try:
                s.start(wait_ready=False)
                self.assertEqual(s.wait_exit(), 1, env)
                self.assertTrue(any(l.endswith(line) for l in s.log_lines()), (line, s.log()))
                self.assertNotIn(short, s.log())
                self.assertNotIn(SECRET, s.log())
            finally:
                s.stop()


if __name__ == "__main__":
    main()
