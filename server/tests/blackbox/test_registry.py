"""The model endpoints with the registry on: registry descriptions and onChain in both answers,
the walk's and the cache's log lines, and a registry that cannot be read or set up."""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from support import Service, FakeUpstream, SOURCE_DIR, DEAD_URL, main  # noqa: E402

sys.path.insert(0, os.path.join(SOURCE_DIR, "tools", "devstack"))
import chain_sim  # noqa: E402


def preset(pid, name):
    return {"id": pid, "displayName": name, "type": "image", "description": f"{name} from the presets"}


PRESETS = [preset("FLUX.1-dev", "A Flux"), preset("flux.1-krea-dev", "B Krea"), preset("SDXL 1.0", "C SDXL"),
           preset("Deliberate", "D Deliberate"), preset("my-own", "E Own")]


def no_stats(method, path, headers, body):
    return 200, {"Content-Type": "application/json"}, "[]"


class RegistryOn(unittest.TestCase):
    def test_list_and_detail_with_registry_records(self):
        with chain_sim.ChainSim() as node, FakeUpstream(no_stats) as kelvo, \
                Service(presets=PRESETS, kelvo_url=kelvo.url, arkive_url=node.url) as s:
            self.assertIn("Arkive client initialized (chain: Base Mainnet, contract: 0x2a18f27471...)", s.log_lines())
            lines = s.log_lines()
            self.assertLess(lines.index("Arkive client initialized (chain: Base Mainnet, contract: 0x2a18f27471...)"),
                            [i for i, l in enumerate(lines) if l.startswith("Gallery store initialized")][0])

            r = s.req("GET", "/api/models")
            self.assertEqual(r.status, 200)
            body = r.json()
            self.assertTrue(body["chainSource"])
            views = {m["id"]: m for m in body["models"]}
            self.assertEqual((views["FLUX.1-dev"]["onChain"], views["FLUX.1-dev"]["description"]),
                             (True, "FLUX.1 model for high-quality image generation"))
            self.assertEqual((views["SDXL 1.0"]["onChain"], views["SDXL 1.0"]["description"]),
                             (True, "Stable Diffusion XL model"))
            # Inactive in the registry, or unknown to it: the preset's own description.
            self.assertEqual((views["Deliberate"]["onChain"], views["Deliberate"]["description"]),
                             (False, "D Deliberate from the presets"))
            self.assertFalse(views["my-own"]["onChain"])
            # "flux_1_krea_dev" matches only once separators are ignored: the list does not do that.
            self.assertFalse(views["flux.1-krea-dev"]["onChain"])

            self.assertIn("Fetching 10 models from blockchain (with rate limiting)...", s.log_lines())
            self.assertIn("\u2713 Loaded 7 active models from blockchain", s.log_lines())

            r = s.req("GET", "/api/models/flux.1-krea-dev")
            self.assertEqual((r.json()["onChain"], r.json()["description"]),
                             (True, "FLUX Krea model - Advanced image generation"))
            cached = [l for l in s.log_lines() if l.startswith("Using cached blockchain models")]
            self.assertEqual(len(cached), 1, s.log())
            self.assertRegex(cached[0], r"^Using cached blockchain models \(18 entries, expires in (30m0s|29m[45]\ds)\)$")
            reads = [q for q in node.requests if q[1] == "getModel"]
            self.assertEqual(len(reads), 10)  # one walk only: the second answer came from the cache

    def test_unreadable_registry_leaves_the_answers_without_records(self):
        with FakeUpstream(no_stats) as kelvo, \
                Service(presets=PRESETS, kelvo_url=kelvo.url, arkive_url=DEAD_URL) as s:
            r = s.req("GET", "/api/models")
            self.assertEqual(r.status, 200)
            self.assertTrue(r.json()["chainSource"])
            self.assertFalse(any(m["onChain"] for m in r.json()["models"]))
            lines = s.log_lines()
            self.assertTrue(any(l.startswith("Warning: failed to get model count from blockchain: ") for l in lines))
            self.assertTrue(any(l.startswith("Warning: failed to fetch chain models: getModelCount call failed: ")
                                for l in lines), s.log())
            r = s.req("GET", "/api/models/FLUX.1-dev")
            self.assertEqual((r.status, r.json()["onChain"]), (200, False))

    def test_registry_that_cannot_be_set_up_is_disabled(self):
        with FakeUpstream(no_stats) as kelvo, \
                Service(presets=PRESETS, kelvo_url=kelvo.url, arkive_url="ftp://127.0.0.1:9") as s:
            warning = [l for l in s.log_lines() if l.startswith("Warning: Arkive client initialization failed: ")]
            self.assertEqual(len(warning), 1, s.log())
            self.assertIn("failed to connect to Ethereum RPC: ", warning[0])
            r = s.req("GET", "/api/models")
            self.assertFalse(r.json()["chainSource"])

    def test_rate_limited_node_is_announced_once(self):
        with chain_sim.ChainSim(mode="rate-limit-models") as node, FakeUpstream(no_stats) as kelvo, \
                Service(presets=PRESETS, kelvo_url=kelvo.url, arkive_url=node.url) as s:
            r = s.req("GET", "/api/models")
            self.assertEqual(r.status, 200)
            lines = s.log_lines()
            self.assertEqual(lines.count("Warning: rate limited by RPC endpoint, some models may be missing"), 1)
            self.assertIn("\u2713 Loaded 0 active models from blockchain (10 failed)", lines)
            self.assertFalse(any(m["onChain"] for m in r.json()["models"]))


if __name__ == "__main__":
    main()
