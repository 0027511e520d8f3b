#!/usr/bin/env python3
"""A loopback stand-in for the Arkive model registry: an Ethereum JSON-RPC endpoint holding one
registry contract.

It answers `eth_call` for `getModelCount()` and `getModel(uint256)` with ABI-encoded results,
`eth_getCode`, and a few harmless chain queries (`eth_chainId`, `net_version`,
`eth_blockNumber`). Any other address has no code, so calls to it answer "0x", as a real node
does. Function selectors are computed here with a small Keccak-256 of our own (hashlib's
sha3_256 uses a different padding and gives other digests).

Use it from Python:

    from chain_sim import ChainSim
    sim = ChainSim().start()            # ephemeral port on 127.0.0.1
    env["ARKIVE_RPC_URL"] = sim.url
    env["ARKIVE_CONTRACT"] = sim.address
    sim.mode = "rate-limit"             # switch behaviour at any time
    ...
    sim.stop()

or standalone:  python3 tools/devstack/chain_sim.py --port 8545 [--mode NAME]

Modes (behaviour switches for tests):
    normal             every request answered properly
    rate-limit         every request gets HTTP 429
    rate-limit-models  getModel reads get HTTP 429, the count is answered
    fail-first-model   getModel(1) gets HTTP 500, every later getModel HTTP 429
    stall              each answer waits `stall_seconds` first
    malformed-json     the body is not JSON
    odd-hex            the result is a hex text of odd length
    truncated          getModel answers are cut in half (the count stays whole)
    rpc-error          a JSON-RPC error object ("execution reverted")
    no-contract        eth_call answers "0x" and eth_getCode "0x"
"""

import argparse
import json
import threading
from dataclasses import dataclass
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# --------------------------------------------------------------------------------------------
# Keccak-256 (Keccak-f[1600], rate 1088 bits, the original 0x01 padding)

_MASK = (1 << 64) - 1
_ROTATIONS = [  # _ROTATIONS[x][y]
    [0, 36, 3, 41, 18],
    [1, 44, 10, 45, 2],
    [62, 6, 43, 15, 61],
    [28, 55, 25, 21, 56],
    [27, 20, 39, 8, 14],
]


def _round_constant_bit(t):
    # The LFSR x^8 + x^6 + x^5 + x^4 + 1 of the Keccak reference.
    r = 1
    for _ in range(t % 255):
        r <<= 1
        if r & 0x100:
            r ^= 0x171
    return r & 1


_ROUND_CONSTANTS = [
    sum(_round_constant_bit(j + 7 * i) << ((1 << j) - 1) for j in range(7)) for i in range(24)
]


def _rol(v, n):
    n %= 64
    return ((v << n) | (v >> (64 - n))) & _MASK


def _keccak_f(a):
    for rc in _ROUND_CONSTANTS:
        c = [a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20] for x in range(5)]
        d = [c[(x - 1) % 5] ^ _rol(c[(x + 1) % 5], 1) for x in range(5)]
        a = [a[i] ^ d[i % 5] for i in range(25)]
        b = [0] * 25
        for x in range(5):
            for y in range(5):
                b[y + 5 * ((2 * x + 3 * y) % 5)] = _rol(a[x + 5 * y], _ROTATIONS[x][y])
        a = [
            b[i] ^ ((~b[(i % 5 + 1) % 5 + 5 * (i // 5)]) & b[(i % 5 + 2) % 5 + 5 * (i // 5)])
            for i in range(25)
        ]
        a[0] ^= rc
    return a


def keccak256(data):
    """Keccak-256 digest of bytes (or of a text, as UTF-8)."""
    if isinstance(data, str):
        data = data.encode()
    rate = 136
    padded = bytearray(data) + b"\x01"
    padded += b"\x00" * (-len(padded) % rate)
    padded[-1] |= 0x80
    state = [0] * 25
    for off in range(0, len(padded), rate):
        block = padded[off:off + rate]
        for i in range(rate // 8):
            state[i] ^= int.from_bytes(block[8 * i:8 * i + 8], "little")
        state = _keccak_f(state)
    return b"".join(lane.to_bytes(8, "little") for lane in state[:4])


def selector(signature):
    return keccak256(signature)[:4]


def checksum_address(raw20):
    """0x and the EIP-55 mixed-case form of a 20-byte address."""
    hexed = raw20.hex()
    digest = keccak256(hexed).hex()
    return "0x" + "".join(
        ch.upper() if ch.isalpha() and int(digest[i], 16) >= 8 else ch for i, ch in enumerate(hexed)
    )


# The service's built-in registry address (derived the same way there), so that a local run
# needs only ARKIVE_RPC_URL.
DEFAULT_ADDRESS = checksum_address(
    keccak256("gallery registry default: an address that belongs to nobody")[12:]
)

GET_MODEL_COUNT = selector("getModelCount()")
GET_MODEL = selector("getModel(uint256)")

# --------------------------------------------------------------------------------------------
# ABI encoding of the answers


def _word(n):
    return (n % (1 << 256)).to_bytes(32, "big")


def _text(s):
    raw = s.encode() if isinstance(s, str) else bytes(s)
    return _word(len(raw)) + raw + b"\x00" * (-len(raw) % 32)


def _tuple(members):
    """members: (is_dynamic, encoding) pairs; returns the head and tail of the tuple."""
    head_size = 32 * len(members)
    head, tail = b"", b""
    for dynamic, enc in members:
        if dynamic:
            head += _word(head_size + len(tail))
            tail += enc
        else:
            head += enc
    return head + tail


@dataclass
class Model:
    name: str
    file_name: str
    active: bool = True
    empty: bool = False  # all-zero model hash: the number holds no model
    model_type: int = 1
    size_bytes: int = 6_900_000_000
    format: str = "safetensors"
    base_model: str = ""
    inpainting: bool = False
    img2img: bool = True
    controlnet: bool = False
    lora: bool = True
    nsfw: bool = False
    version: str = "1.0"

    def encode(self, number):
        """The ABI encoding of getModel's single tuple output."""
        model_hash = b"\x00" * 32 if self.empty else keccak256(f"{number}:{self.file_name}")
        static = lambda enc: (False, enc)  # noqa: E731
        dynamic = lambda s: (True, _text(s))  # noqa: E731
        record = _tuple([
            static(model_hash),
            static(_word(self.model_type)),
            dynamic(self.file_name),
            dynamic(self.name),
            dynamic(self.version),
            dynamic("bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi"),
            dynamic(f"https://models.invalid/{self.file_name}"),
            static(_word(self.size_bytes)),
            dynamic("fp16"),
            dynamic(self.format),
            static(_word(12000)),
            dynamic(self.base_model),
            static(_word(int(self.inpainting))),
            static(_word(int(self.img2img))),
            static(_word(int(self.controlnet))),
            static(_word(int(self.lora))),
            static(_word(int(self.active))),
            static(_word(int(self.nsfw))),
            static(_word(1_735_689_600)),
            static(b"\x00" * 12 + bytes.fromhex("00000000000000000000000000000000000000a1")),
        ])
        return _word(32) + record  # one dynamic output: its offset, then the tuple


def default_models():
    """Registry numbers 1..N. Display names follow shipped presets; number 6 matches the preset
    "flux.1-krea-dev" only once "." and "-" are read as "_"; 7 and 10 are inactive; 8 holds no
    model."""
    return {
        1: Model("FLUX.1-dev", "flux1-dev.safetensors", base_model="flux"),
        2: Model("SDXL 1.0", "sd_xl_base_1.0.safetensors", base_model="sdxl"),
        3: Model("Chroma", "chroma-unlocked-v50.safetensors", base_model="chroma"),
        4: Model("wan2.2-t2v-a14b", "wan2.2_t2v_a14b.safetensors", model_type=2, base_model="wan"),
        5: Model("ltxv", "ltxv-13b-0.9.8-dev.safetensors", model_type=2, base_model="ltxv"),
        6: Model("flux_1_krea_dev", "flux_1_krea_dev.safetensors", base_model="flux"),
        7: Model("Stable Cascade 1.0", "stable_cascade.safetensors", active=False),
        8: Model("", "", empty=True),
        9: Model("Juggernaut XL", "juggernautXL_v9.safetensors", base_model="sdxl"),
        10: Model("Deliberate", "deliberate_v3.safetensors", active=False),
    }


# --------------------------------------------------------------------------------------------
# The JSON-RPC server

MODES = (
    "normal", "rate-limit", "rate-limit-models", "fail-first-model", "stall", "malformed-json",
    "odd-hex", "truncated", "rpc-error", "no-contract",
)


class ChainSim:
    """The simulated node. `mode`, `models` and `stall_seconds` may be changed while it runs;
    `requests` lists what arrived as (method, function, model number) triples."""

    def __init__(self, port=0, address=DEFAULT_ADDRESS, models=None, mode="normal", stall_seconds=2.0):
        if mode not in MODES:
            raise ValueError(f"unknown mode {mode!r}")
        self.port = port
        self.address = address
        self.models = default_models() if models is None else dict(models)
        self.mode = mode
        self.stall_seconds = stall_seconds
        self.requests = []
        self._lock = threading.Lock()
        self._stopping = threading.Event()
        self._server = None
        self._thread = None

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def start(self):
        sim = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):  # noqa: N802 (the http.server naming)
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length)
                status, answer = sim.answer(body)
                if sim.mode == "stall":
                    sim._stopping.wait(sim.stall_seconds)
                data = answer.encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):  # quiet
                pass

        # Loopback only: this is a test double, never a public endpoint.
        self._server = ThreadingHTTPServer(("127.0.0.1", self.port), Handler)
        self._server.daemon_threads = True
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._stopping.set()
        if self._server:
            self._server.shutdown()
            self._server.server_close()
            self._server = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def count(self):
        return max(self.models) if self.models else 0

    # -- answers ---------------------------------------------------------------------------

    def answer(self, body):
        """The HTTP status and body for one request body."""
        try:
            request = json.loads(body)
            method = request.get("method", "")
            params = request.get("params") or []
            rid = request.get("id")
        except (ValueError, AttributeError):
            return 400, json.dumps({"jsonrpc": "2.0", "id": None,
                                    "error": {"code": -32700, "message": "parse error"}})
        function, number, data = self._dispatch(method, params)
        with self._lock:
            self.requests.append((method, function, number))

        mode = self.mode
        if mode == "rate-limit":
            return 429, '{"jsonrpc":"2.0","error":{"code":-32005,"message":"rate limited"}}'
        if function == "getModel" and mode == "rate-limit-models":
            return 429, ""
        if function == "getModel" and mode == "fail-first-model":
            return (500, "internal error") if number == 1 else (429, "")
        if mode == "malformed-json":
            return 200, '{"jsonrpc":"2.0","id":1,"result":'
        if mode == "rpc-error" and method == "eth_call":
            return 200, json.dumps({"jsonrpc": "2.0", "id": rid,
                                    "error": {"code": 3, "message": "execution reverted"}})
        if isinstance(data, dict):  # a JSON-RPC error
            return 200, json.dumps({"jsonrpc": "2.0", "id": rid, "error": data})
        if mode == "odd-hex" and method == "eth_call":
            data = "0x123"
        if mode == "truncated" and function == "getModel":
            data = data[: len(data) // 2]
        return 200, json.dumps({"jsonrpc": "2.0", "id": rid, "result": data})

    def _dispatch(self, method, params):
        """(function name, model number, result) of a request; the result is a JSON value or
        an error object."""
        if method == "eth_chainId":
            return "", None, "0x2105"  # 8453, Base Mainnet
        if method == "net_version":
            return "", None, "8453"
        if method == "eth_blockNumber":
            return "", None, "0x1"
        if method == "eth_getCode":
            ours = bool(params) and str(params[0]).lower() == self.address.lower()
            has_code = ours and self.mode != "no-contract"
            return "", None, "0x6080604052" if has_code else "0x"
        if method != "eth_call":
            return "", None, {"code": -32601, "message": f"the method {method} does not exist"}
        call = params[0] if params and isinstance(params[0], dict) else {}
        to = str(call.get("to", "")).lower()
        raw = call.get("input") or call.get("data") or "0x"
        try:
            data = bytes.fromhex(raw[2:] if raw.startswith("0x") else raw)
        except ValueError:
            return "", None, {"code": -32602, "message": "invalid argument: bad hex"}
        if to != self.address.lower() or self.mode == "no-contract":
            return "", None, "0x"
        if data[:4] == GET_MODEL_COUNT:
            return "getModelCount", None, "0x" + _word(self.count()).hex()
        if data[:4] == GET_MODEL and len(data) == 36:
            number = int.from_bytes(data[4:36], "big")
            model = self.models.get(number) or Model("", "", active=False, empty=True)
            return "getModel", number, "0x" + model.encode(number).hex()
        return "", None, {"code": 3, "message": "execution reverted"}


def start(port=0, **kwargs):
    """Starts a simulator on 127.0.0.1:`port` (0 picks a free port) and returns it."""
    return ChainSim(port=port, **kwargs).start()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--port", type=int, default=8545)
    parser.add_argument("--address", default=DEFAULT_ADDRESS)
    parser.add_argument("--mode", choices=MODES, default="normal")
    parser.add_argument("--stall-seconds", type=float, default=2.0)
    args = parser.parse_args()
    sim = start(args.port, address=args.address, mode=args.mode, stall_seconds=args.stall_seconds)
    print(f"chain simulator on {sim.url} (contract {sim.address}, {sim.count()} models, mode {sim.mode})",
          flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass
    finally:
        sim.stop()


if __name__ == "__main__":
    main()
