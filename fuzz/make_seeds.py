#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

The seeds are what the service really meets: requests as browsers and the front end send
them, the shipped presets file, a gallery file, request bodies, answers of the Kelvo API as the
devstack simulator gives them, and registry answers ABI-encoded by the devstack chain simulator.
Run it again after changing the formats; the files are small and kept in the repository.

    python3 fuzz/make_seeds.py
"""

import base64
import json
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools", "devstack"))

import chain_sim  # noqa: E402
import kelvo_sim  # noqa: E402

CORPUS = os.path.join(ROOT, "fuzz", "corpus")


def write(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def crlf(text):
    return text.replace("\n", "\r\n")


# --------------------------------------------------------------------------------------------
# HTTP requests

def http_seeds():
    gallery_body = json.dumps({"jobId": "0b0e7f3c-1", "modelId": "flux.1-krea-dev", "modelName": "FLUX.1 Krea",
                               "prompt": "a lighthouse at dusk", "type": "image", "isNsfw": False,
                               "isPublic": True, "walletAddress": "0xAbC0000000000000000000000000000000000001"})
    job_body = json.dumps({"modelId": "flux.1-krea-dev", "prompt": "a red fox", "params": {"width": 1024,
                           "height": 1024, "steps": 28, "seed": "42"}})
    chunks = "".join(f"{len(part):x}\r\n{part}\r\n" for part in (job_body[:20], job_body[20:])) + "0\r\n\r\n"
    # name: (head with "\n" line ends, body as sent)
    seeds = {
        "health": ("GET /health HTTP/1.1\nHost: localhost:4000\nUser-Agent: curl/7.88.1\nAccept: */*\n\n", ""),
        "gallery_page": ("GET /api/gallery?limit=10&offset=20&type=image HTTP/1.1\nHost: api.gallery.example\n"
                         "Origin: https://gallery.example\nAccept: application/json\nConnection: keep-alive\n\n", ""),
        "gallery_publish": ("POST /api/gallery HTTP/1.1\nHost: localhost\nContent-Type: application/json\n"
                            f"Origin: https://app.preview.example\nContent-Length: {len(gallery_body)}\n\n",
                            gallery_body),
        "jobs_chunked": ("POST /api/jobs HTTP/1.1\nHost: localhost\nContent-Type: application/json\n"
                         "Transfer-Encoding: chunked\nApikey: 0000000000\n\n", chunks),
        "preflight": ("OPTIONS /api/gallery/j1 HTTP/1.1\nHost: localhost\nOrigin: http://localhost:3000\n"
                      "Access-Control-Request-Method: delete\n"
                      "Access-Control-Request-Headers: x-wallet-address, content-type\n\n", ""),
        "delete": ("DELETE /api/gallery/0b0e7f3c-1 HTTP/1.1\nHost: localhost\n"
                   "X-Wallet-Address: 0xabc0000000000000000000000000000000000001\nContent-Length: 0\n\n", ""),
        "http10_keepalive": ("GET /api/models/flux.1-krea-dev HTTP/1.0\nConnection: keep-alive\n\n", ""),
        "expect_continue": ("POST /api/gallery HTTP/1.1\nHost: localhost\nExpect: 100-continue\n"
                            "Content-Length: 2\n\n", "{}"),
        "absolute_form": ("GET http://localhost:4000/api/gallery/a%2Fb/media?x=%41+b HTTP/1.1\nHost: localhost\n\n",
                          ""),
        "wallet": ("HEAD /api/gallery/wallet/0xAB%20cd?limit=5 HTTP/1.1\nHost: [::1]:4000\nConnection: close\n\n",
                   ""),
        "pipelined": ("GET /health HTTP/1.1\nHost: a\n\nGET /api/jobs/abc HTTP/1.1\nHost: a\n\n", ""),
        "bad_method": ("BREW /api/models HTTP/1.1\nHost: localhost\nConnection: Upgrade, close\n\n", ""),
    }
    for name, (head, body) in seeds.items():
        write("http_request", name, crlf(head) + body)


# --------------------------------------------------------------------------------------------
# JSON documents: the first byte picks the family (see json_fuzzer.cpp)

PRESETS, GALLERY, JOB, PUBLISH, STATUS, STATS, CREATED = range(7)


def json_seed(name, family, doc):
    if not isinstance(doc, (str, bytes)):
        doc = json.dumps(doc)
    if isinstance(doc, str):
        doc = doc.encode()
    write("json", name, bytes([family]) + doc)


def json_seeds():
    with open(os.path.join(ROOT, "server", "config", "model_presets.json"), "rb") as f:
        presets = json.load(f)
    json_seed("presets_image", PRESETS, json.dumps([p for p in presets if p.get("type") == "image"][:1], indent=2))
    json_seed("presets_video", PRESETS, json.dumps([p for p in presets if p.get("type") == "video"][:1], indent=2))
    json_seed("presets_odd", PRESETS, '[{"ID": "x", "Tags": null, "defaults": {"cfgScale": 2.5e0}}, {"id": ""}, null]')

    gallery = [
        {"jobId": "0b0e7f3c-1", "modelId": "flux.1-krea-dev", "modelName": "FLUX.1 Krea",
         "prompt": "a lighthouse at dusk <b>&</b>", "negativePrompt": "blurry", "type": "image", "isNsfw": False,
         "isPublic": True, "walletAddress": "0xAbC0000000000000000000000000000000000001",
         "createdAt": 1735689600123, "generationIds": ["g-1", "g-2"],
         "mediaUrls": ["https://media.example/g-1.webp"]},
        {"jobId": "legacy", "modelId": "sdxl", "modelName": "SDXL", "prompt": "caf\u00e9 \u2028 \U0001F30A",
         "type": "video", "isNsfw": True, "isPublic": False, "createdAt": 0},
    ]
    json_seed("gallery_file", GALLERY, json.dumps(gallery, indent=2, ensure_ascii=False))

    json_seed("job_image", JOB, {"modelId": "flux.1-krea-dev", "prompt": "a red fox in snow",
                                 "negativePrompt": "text", "apiKey": "0000000000",
                                 "params": {"width": 4096, "height": 512, "steps": 80, "cfgScale": 3.25,
                                            "sampler": "Euler A", "seed": "42", "denoise": 0.6,
                                            "tiling": True, "hiresFix": True},
                                 "nsfw": False, "public": True, "sourceImage": "iVBORw0KGgo=",
                                 "sourceProcessing": "img2img"})
    json_seed("job_video", JOB + 7, {"modelId": "wan2.2-t2v-a14b", "prompt": "waves", "mediaType": "video",
                                              "params": {"length": 200, "fps": 60, "steps": 10}})
    preset = json.dumps([p for p in presets if p.get("type") == "video"][0])
    json_seed("job_with_preset", JOB, preset + "\0" + json.dumps({"modelId": "m", "prompt": "p",
                                                                  "params": {"length": -1, "fps": 9}}))

    json_seed("publish", PUBLISH, {"jobId": "0b0e7f3c-1", "modelId": "flux.1-krea-dev", "modelName": "FLUX.1",
                                   "prompt": "a lighthouse", "type": "image", "isNsfw": False, "isPublic": True,
                                   "walletAddress": "0xAbC0000000000000000000000000000000000001"})

    png = base64.b64encode(kelvo_sim.make_png("seed", 4, 4)).decode()
    status = {"id": "0b0e7f3c-1", "done": True, "faulted": False, "processing": 0, "finished": 3, "waiting": 0,
              "queue_position": 0, "wait_time": 0, "message": "done", "generations": [
                  {"id": "g-1", "worker_id": "w", "worker_name": "sim", "state": "ok", "seed": "42-0",
                   "mime": "image/png", "img": "http://127.0.0.1:1/m/1.png", "img_url": "http://127.0.0.1:1/m/1.png"},
                  {"id": "g-2", "seed": 1, "mime": "image/png", "image": png},
                  {"id": "g-3", "seed": 2000006, "mime": "image/png", "img": "data:image/png;base64," + png},
                  {"id": "g-4", "seed": 12345678901234567890, "mime": "image/gif", "video": "http://v/1.gif"},
                  {"id": "g-5", "seed": {"a": [1, 2.5e-7]}, "state": "censored"}]}
    json_seed("status_done", STATUS, status)
    json_seed("status_queued", STATUS, {"id": "j", "done": False, "faulted": False, "queue_position": 4,
                                        "wait_time": 12.5, "waiting": 1, "generations": []})
    json_seed("stats", STATS, kelvo_sim.default_models())
    json_seed("created", CREATED, {"id": "0b0e7f3c-1", "message": "queued", "kudos": 12.75})


# --------------------------------------------------------------------------------------------
# Registry answers: the first byte picks the function (see abi_fuzzer.cpp)

GET_MODEL, GET_COUNT, GET_CONSTRAINTS = range(3)


def word(n):
    return (n % (1 << 256)).to_bytes(32, "big")


def constraints(samplers, schedulers):
    def names(items):
        return word(len(items)) + b"".join(s.encode().ljust(32, b"\0") for s in items)

    head_size = 32 * 8
    first = names(samplers)
    members = (word(20) + word(50) + word(10) + word(100) + word(2) + word(head_size) +
               word(head_size + len(first)) + word(1))
    return word(32) + members + first + names(schedulers)


def abi_seeds():
    models = chain_sim.default_models()
    for number in (1, 4, 7, 8):
        write("abi", f"get_model_{number}", bytes([GET_MODEL]) + models[number].encode(number))
    write("abi", "get_model_count", bytes([GET_COUNT]) + word(10))
    write("abi", "get_model_count_negative", bytes([GET_COUNT]) + word(-3))
    write("abi", "get_constraints", bytes([GET_CONSTRAINTS]) + constraints(["euler", "dpmpp_2m"], ["karras"]))


# --------------------------------------------------------------------------------------------
# Sign-in messages: "message" or "message NUL signature"

# The first development account of local chains and a wallet library's signature of SIWE_BASE.
DEV_ADDRESS = "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266"
SIWE_BASE = ("service.org wants you to sign in with your Ethereum account:\n" + DEV_ADDRESS + "\n\n"
             "I accept the ServiceOrg Terms of Service: https://service.org/tos\n\n"
             "URI: https://service.org/login\nVersion: 1\nChain ID: 1\nNonce: 32891756\n"
             "Issued At: 2021-09-30T16:25:24Z\nResources:\n"
             "- ipfs://bafybeiemxf5abjwjbikoz4mc3a3dla6ual3jsgpdr4cjr3oz3evfyavhwq/\n"
             "- https://example.com/my-web2-claim.json")
SIWE_SIGNATURE = ("0x5fc75587d62039cacde94928c8ae50c1b8f6d2cfc52c4464b4fd581ed45a2707594217feab3681c165550e6e82"
                  "b0e8f86b39db35e8c102c5154be90ddf2729421b")


def siwe_seeds():
    write("siwe_message", "signed_example", SIWE_BASE + "\0" + SIWE_SIGNATURE)
    write("siwe_message", "every_field",
          "https://localhost:4000 wants you to sign in with your Ethereum account:\n" + DEV_ADDRESS + "\n\n\n"
          "URI: http://[::1]:4000/path?q=1#top\nVersion: 1\nChain ID: 137\nNonce: abcDEF12345678xyz\n"
          "Issued At: 2024-02-29T23:59:60.123456+01:30\nExpiration Time: 2024-03-01T00:00:00Z\n"
          "Not Before: 2024-02-29t12:00:00.5z\nRequest ID: req-1:@%20\nResources:")
    write("siwe_message", "front_end",
          "gallery.example wants you to sign in with your Ethereum account:\n" + DEV_ADDRESS + "\n\n"
          "Sign in to the gallery to publish and delete your items.\n\nURI: https://gallery.example/\n"
          "Version: 1\nChain ID: 1\nNonce: 4uTq0PzvN3hXcB7mLk2RwYe9\nIssued At: 2026-12-17T08:40:00.000Z\n"
          "Expiration Time: 2026-12-17T08:50:00.000Z")
    write("siwe_message", "lower_case_address", SIWE_BASE.replace(DEV_ADDRESS, DEV_ADDRESS.lower()))


def main():
    http_seeds()
    json_seeds()
    abi_seeds()
    siwe_seeds()


if __name__ == "__main__":
    main()
