"""The public sign-in test vectors (server/tests/vectors/siwe, see its README) sent through the
real binary, adapted to this service: our domain, nonces the service issued, keys of our own
with signatures made by a real wallet library (wallet/sign.mjs, ethers), and times around now.
Every positive text signs in; every negative one is refused (401) with the cause its defect
gives. The grammar's own cause for each negative text, and the rule-level character vectors,
are checked by the unit test auth_siwe_vectors_test.cpp; the contract-wallet vectors
(eip1271.json) do not apply to a service that recovers signer addresses and are skipped there.
"""
import datetime
import json
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from support import SOURCE_DIR, Service, main  # noqa: E402
from test_wallet_auth import DOMAIN, SIGNED, error_of, install_wallet_libraries, sign  # noqa: E402

VECTORS = os.path.join(SOURCE_DIR, "server", "tests", "vectors", "siwe")
# A second key, for signatures made by someone other than the message's address.
OTHER_KEY = "0x59c6995e998f97a5a0044966f0945389dc9e86dae88c7a8412f4603b6b78690d"
TIME = re.compile(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(\.\d+)?(Z|[+-]\d\d:\d\d)$")
# A domain as the vectors write valid ones (host, userinfo, port, IPv6 literal).
AUTHORITY = re.compile(r"^[A-Za-z0-9.\-_~@:\[\]]+$")


def load(name):
    with open(os.path.join(VECTORS, name), encoding="utf-8") as f:
        return json.load(f)


def read_time(text):
    """An RFC 3339 time as a datetime, or None when the text is not a real one."""
    m = TIME.match(text or "")
    if not m:
        return None
    try:
        return datetime.datetime.fromisoformat(m.group(1) + ("+00:00" if m.group(3) == "Z" else m.group(3)))
    except ValueError:  # 31 February, month 13...
        return None


def restyle(original, moment):
    """`moment` written as `original` is: same offset, same number of fraction digits."""
    m = TIME.match(original)
    offset = datetime.timedelta(0) if m.group(3) == "Z" else read_time("2000-01-01T00:00:00" + m.group(3)).utcoffset()
    local = moment.astimezone(datetime.timezone(offset))
    text = local.strftime("%Y-%m-%dT%H:%M:%S")
    if m.group(2):
        digits = len(m.group(2)) - 1
        text += "." + f"{local.microsecond:06d}{'0' * max(0, digits - 6)}"[:digits]
    return text + m.group(3)


def adapt_text(message, nonce, now):
    """A vector's message text with our domain, an issued nonce, a key of ours ($ADDRESS) and
    times around now, wherever the vector's value is a well-formed one: a malformed value is
    the vector's defect and stays."""
    lines = message.split("\n")
    header = re.match(r"^((?:[A-Za-z][A-Za-z0-9+.-]*://)?)(.*)( wants you to sign in with your Ethereum account:)$",
                      lines[0])
    if header and AUTHORITY.match(header.group(2)):
        lines[0] = header.group(1) + DOMAIN + header.group(3)
    if len(lines) > 1 and re.match(r"^0x[0-9a-fA-F]{40}$", lines[1]):
        lines[1] = "$address" if lines[1][2:] == lines[1][2:].lower() else "$ADDRESS"
    times = {"Issued At: ": now, "Expiration Time: ": now + datetime.timedelta(hours=1),
             "Not Before: ": now - datetime.timedelta(minutes=1)}
    for i, line in enumerate(lines):
        if re.match(r"^Nonce: [A-Za-z0-9]{8,}$", line):
            lines[i] = "Nonce: " + nonce
        for tag, moment in times.items():
            if line.startswith(tag) and read_time(line[len(tag):]):
                lines[i] = tag + restyle(line[len(tag):], moment)
    return "\n".join(lines)


def write_message(f):
    """A record of fields as message text, laid out as the grammar lays it out."""
    t = (f["scheme"] + "://" if f.get("scheme") else "") + f["domain"]
    t += " wants you to sign in with your Ethereum account:\n$ADDRESS\n\n"
    if f.get("statement") is not None:
        t += f["statement"] + "\n"
    t += f"\nURI: {f['uri']}\nVersion: {f['version']}\nChain ID: {f['chainId']}\nNonce: {f['nonce']}"
    t += "\nIssued At: " + f["issuedAt"]
    for key, tag in (("expirationTime", "Expiration Time"), ("notBefore", "Not Before"), ("requestId", "Request ID")):
        if f.get(key) is not None:
            t += f"\n{tag}: {f[key]}"
    if f.get("resources") is not None:
        t += "\nResources:" + "".join("\n- " + r for r in f["resources"])
    return t


def adapt_fields(v, nonce, now):
    """A verification vector's fields for this service. Its times keep their distance from the
    moment it was checked at (its "time", else its issue time), moved to now; Issued At is now.
    A vector bound to another domain ("domainBinding") keeps its own, one matched against
    another nonce ("matchNonce") keeps the one never issued here; malformed times stay."""
    f = dict(v)
    f["domain"] = v["domain"] if "domainBinding" in v else DOMAIN
    f["nonce"] = v["nonce"] if "matchNonce" in v else nonce
    checked = read_time(v.get("time")) or read_time(v["issuedAt"]) or now
    for key in ("expirationTime", "notBefore"):
        moment = read_time(v.get(key))
        if moment:
            f[key] = restyle(v[key], moment + (now - checked))
    if read_time(v["issuedAt"]):
        f["issuedAt"] = restyle(v["issuedAt"], now)
    return f


class Vectors(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        install_wallet_libraries()
        cls.s = Service(env=SIGNED).start()

    @classmethod
    def tearDownClass(cls):
        cls.s.stop()

    def nonces(self, n):
        out = []
        for _ in range(n):
            r = self.s.req("GET", "/api/auth/nonce")
            self.assertEqual(r.status, 200, r)
            out.append(r.json()["nonce"])
        return out

    def verify(self, cases):
        """cases: (name, job for sign.mjs, change of the signature or None, expected error or
        None for a sign-in). Signs every job in one run of the wallet script."""
        results = sign([job for _, job, _, _ in cases])
        for (name, _, change, expected), signed in zip(cases, results):
            signature = change(signed["signature"]) if change else signed["signature"]
            r = self.s.req("POST", "/api/auth/verify", body={"message": signed["message"], "signature": signature})
            if expected is None:
                self.assertEqual(r.status, 200, (name, signed["message"], r))
                self.assertEqual(r.json()["address"], signed["address"], name)
            else:
                self.assertEqual(error_of(r), (401, expected), (name, signed["message"]))

    def test_message_texts(self):
        cases = []
        for file, key, expected in (("parsing_positive.json", "message", None),
                                    ("valid_specification.json", "msg", None),
                                    ("parsing_negative.json", None, "invalid message"),
                                    ("invalid_uris.json", None, "invalid message")):
            vectors = load(file)
            now = datetime.datetime.now(datetime.timezone.utc)
            for (name, v), nonce in zip(vectors.items(), self.nonces(len(vectors))):
                text = v[key] if key else v
                cases.append((f"{file}: {name}", {"message": adapt_text(text, nonce, now)}, None, expected))
        self.verify(cases)

    def test_signed_records(self):
        causes = {
            "expired message": "message expired",
            "custom time": "message expired",
            "domain binding": "domain mismatch",
            "custom nonce": "nonce expired or unknown",
            "malformed signature": "invalid signature",
            "wrong signature": "invalid signature",
            "not yet valid": "message not yet valid",
            "invalid issuedAt": "invalid message",
            "invalid notBefore": "invalid message",
            "invalid expirationTime": "invalid message",
            "invalid expiration time": "invalid message",
        }
        changes = {
            "malformed signature": lambda s: s[:2] + "0" + s[2:],  # an odd number of digits
            "recovery byte starting at 0": lambda s: s[:-2] + f"{int(s[-2:], 16) - 27:02x}",  # v as 0/1
        }
        cases = []
        for file in ("verification_positive.json", "validation_positive.json",
                     "verification_negative.json", "validation_negative.json"):
            vectors = load(file)
            now = datetime.datetime.now(datetime.timezone.utc)
            for (name, v), nonce in zip(vectors.items(), self.nonces(len(vectors))):
                job = {"message": write_message(adapt_fields(v, nonce, now))}
                if name == "wrong signature":
                    job["signerKey"] = OTHER_KEY
                expected = None if "positive" in file else causes.get(name, f"(no cause known for {name!r})")
                cases.append((f"{file}: {name}", job, changes.get(name), expected))
        self.verify(cases)


if __name__ == "__main__":
    main()
