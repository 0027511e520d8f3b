"""The registry simulator of tools/devstack: its Keccak-256 and selectors agree with published
values and with the service's default address, it serves the registry contract over JSON-RPC
on loopback, and its test switches behave as documented."""

import json
import os
import re
import subprocess
import sys
import time
import unittest
import urllib.error
import urllib.request

SOURCE_DIR = os.environ.get("GALLERY_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", "..", ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools", "devstack"))

import chain_sim  # noqa: E402

# Loopback only, never through a proxy from the environment.
OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def post(url, payload, raw=False):
    """(status, body text) of one JSON-RPC POST."""
    data = payload if raw else json.dumps(payload).encode()
    req = urllib.request.Request(url, data=data, method="POST",
                                 headers={"Content-Type": "application/json"})
    try:
        with OPENER.open(req, timeout=5) as resp:
            return resp.status, resp.read().decode()
    except urllib.error.HTTPError as err:
        return err.code, err.read().decode()


def eth_call(url, to, data_hex, rid=1):
    return post(url, {"jsonrpc": "2.0", "id": rid, "method": "eth_call",
                      "params": [{"from": "0x" + "00" * 20, "input": data_hex, "to": to}, "latest"]})


def word(data, i):
    return int.from_bytes(data[32 * i:32 * i + 32], "big")


def decode_record(result_hex):
    """The members of getModel's tuple that the tests look at."""
    data = bytes.fromhex(result_hex[2:])
    base = word(data, 0)
    tup = data[base:]

    def text(member):
        off = word(tup, member)
        length = word(tup[off:], 0)
        return tup[off + 32:off + 32 + length].decode()

    return {
        "hash": tup[:32],
        "fileName": text(2),
        "name": text(3),
        "format": text(9),
        "isActive": word(tup, 16),
    }


class KeccakAndSelectors(unittest.TestCase):
    def test_published_digests_and_selectors(self):
        self.assertEqual(chain_sim.keccak256(b"").hex(),
                         "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470")
        self.assertEqual(chain_sim.keccak256(b"abc").hex(),
                         "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45")
        for signature, want in [("baz(uint32,bool)", "cdcd77c0"),
                                ("transfer(address,uint256)", "a9059cbb"),
                                ("getModelCount()", "4989dbb0"),
                                ("getModel(uint256)", "6d361694")]:
            self.assertEqual(chain_sim.selector(signature).hex(), want, signature)

    def test_checksum_and_the_services_default_address(self):
        for address in ["0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed",
                        "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359"]:
            self.assertEqual(chain_sim.checksum_address(bytes.fromhex(address[2:])), address)
        with open(os.path.join(SOURCE_DIR, "server", "src", "arkive", "defaults.h")) as f:
            header = f.read()
        declared = re.search(r'kDefaultContractAddress = "(0x[0-9a-fA-F]{40})"', header).group(1)
        self.assertEqual(chain_sim.DEFAULT_ADDRESS, declared)


class Serving(unittest.TestCase):
    def setUp(self):
        self.sim = chain_sim.ChainSim(stall_seconds=0.3).start()
        self.addCleanup(self.sim.stop)
        self.to = self.sim.address.lower()

    def result(self, *args):
        status, body = eth_call(self.sim.url, *args)
        self.assertEqual(status, 200, body)
        return json.loads(body)["result"]

    def test_count_and_records(self):
        count = self.result(self.to, "0x4989dbb0")
        self.assertEqual(int(count, 16), 10)

        first = decode_record(self.result(self.to, "0x6d361694" + "%064x" % 1))
        self.assertEqual(first["name"], "FLUX.1-dev")
        self.assertEqual(first["fileName"], "flux1-dev.safetensors")
        self.assertEqual(first["isActive"], 1)
        self.assertNotEqual(first["hash"], bytes(32))

        self.assertEqual(decode_record(self.result(self.to, "0x6d361694" + "%064x" % 6))["name"],
                         "flux_1_krea_dev")
        self.assertEqual(decode_record(self.result(self.to, "0x6d361694" + "%064x" % 7))["isActive"], 0)
        self.assertEqual(decode_record(self.result(self.to, "0x6d361694" + "%064x" % 8))["hash"], bytes(32))
        self.assertEqual(decode_record(self.result(self.to, "0x6d361694" + "%064x" % 99))["hash"], bytes(32))
        self.assertEqual(self.sim.requests[1], ("eth_call", "getModel", 1))

    def test_code_only_at_the_contract(self):
        status, body = post(self.sim.url, {"jsonrpc": "2.0", "id": 1, "method": "eth_getCode",
                                           "params": [self.sim.address, "latest"]})
        self.assertNotEqual(json.loads(body)["result"], "0x")
        other = "0x" + "11" * 20
        self.assertEqual(self.result(other, "0x4989dbb0"), "0x")
        status, body = post(self.sim.url, {"jsonrpc": "2.0", "id": 1, "method": "eth_getCode",
                                           "params": [other, "latest"]})
        self.assertEqual(json.loads(body)["result"], "0x")

    def test_modes(self):
        count_call = (self.to, "0x4989dbb0")
        model = lambda n: (self.to, "0x6d361694" + "%064x" % n)  # noqa: E731

        self.sim.mode = "rate-limit"
        self.assertEqual(eth_call(self.sim.url, *count_call)[0], 429)

        self.sim.mode = "rate-limit-models"
        self.assertEqual(eth_call(self.sim.url, *count_call)[0], 200)
        self.assertEqual(eth_call(self.sim.url, *model(1))[0], 429)

        self.sim.mode = "fail-first-model"
        self.assertEqual(eth_call(self.sim.url, *model(1))[0], 500)
        self.assertEqual(eth_call(self.sim.url, *model(2))[0], 429)

        self.sim.mode = "malformed-json"
        status, body = eth_call(self.sim.url, *count_call)
        self.assertEqual(status, 200)
        with self.assertRaises(ValueError):
            json.loads(body)

        self.sim.mode = "odd-hex"
        self.assertEqual(self.result(*count_call), "0x123")

        self.sim.mode = "truncated"
        self.assertEqual(len(self.result(*count_call)), 66)  # the count stays whole
        whole = 2 + 2 * len(chain_sim.default_models()[1].encode(1))
        self.assertLess(len(self.result(*model(1))), whole)

        self.sim.mode = "rpc-error"
        status, body = eth_call(self.sim.url, *count_call)
        self.assertEqual(json.loads(body)["error"]["message"], "execution reverted")

        self.sim.mode = "no-contract"
        self.assertEqual(self.result(*count_call), "0x")

        self.sim.mode = "stall"
        start = time.monotonic()
        self.assertEqual(int(self.result(*count_call), 16), 10)
        self.assertGreaterEqual(time.monotonic() - start, 0.3)

        self.sim.mode = "normal"
        self.assertEqual(post(self.sim.url, b"{not json", raw=True)[0], 400)
        status, body = post(self.sim.url, {"jsonrpc": "2.0", "id": 1, "method": "eth_sendTransaction",
                                           "params": []})
        self.assertEqual(json.loads(body)["error"]["code"], -32601)


class Standalone(unittest.TestCase):
    def test_runs_from_the_command_line(self):
        proc = subprocess.Popen([sys.executable, "-B", os.path.join(SOURCE_DIR, "tools", "devstack", "chain_sim.py"),
                                 "--port", "0"], stdout=subprocess.PIPE, text=True)
        try:
            line = proc.stdout.readline()
            url = re.search(r"(http://127\.0\.0\.1:\d+)", line).group(1)
            status, body = eth_call(url, chain_sim.DEFAULT_ADDRESS, "0x4989dbb0")
            self.assertEqual((status, int(json.loads(body)["result"], 16)), (200, 10))
        finally:
            proc.terminate()
            proc.wait(timeout=5)
            proc.stdout.close()


if __name__ == "__main__":
    unittest.main()
