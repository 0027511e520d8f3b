"""Checks answers of the service against the API document, docs/openapi.yaml.

Every answer the black-box harness receives from the service passes through `check`: the route
the router would choose for the method and path (literal segments before parameters, as the
service matches them), the status among that operation's documented answers, the content type
among that answer's documented types, and the body against the answer's schema (JSON Schema
Draft 2020-12). Answers no route gives (404 for an unknown path, 405, CORS preflights) and
answers of the connection layer (malformed requests, time and size limits) are checked against
the document's x-unrouted-answers, x-cors-preflight and x-connection-answers.

A difference raises AssertionError naming the method, the route, the status and what differed,
so a change of shape (or a route or status missing from the document) fails the test that met it.
"""
import json
import os

import jsonschema
import yaml

KNOWN_METHODS = {"CONNECT", "DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST", "PUT", "TRACE"}
OPERATION_KEYS = {"get", "put", "post", "delete", "options", "head", "patch", "trace"}


def _media_type(value):
    return (value or "").split(";", 1)[0].strip().lower()


class ApiDocument:
    def __init__(self, path):
        self.path = path
        with open(path, encoding="utf-8") as f:
            self.doc = yaml.safe_load(f)
        self.routes = []
        for template, item in self.doc["paths"].items():
            segments = [(s[1:-1], True) if s.startswith("{") and s.endswith("}") else (s, False)
                        for s in template[1:].split("/")]
            self.routes.append((template, segments, item))
        self._validators = {}

    # -- routing --------------------------------------------------------------------------

    @staticmethod
    def _matches(segments, parts):
        if len(segments) != len(parts):
            return False
        for i, (text, param) in enumerate(segments):
            if param:
                if i + 1 == len(segments) and parts[i] == "":
                    return False
            elif parts[i] != text:
                return False
        return True

    @staticmethod
    def _rank(segments):
        # Literal before parameter at the first place where two routes differ.
        return [1 if param else 0 for _, param in segments]

    def route(self, method, target):
        """(template or None, operation or None) for a request."""
        path = target.split("?", 1)[0]
        if path.startswith(("http://", "https://")):  # absolute form
            rest = path.split("://", 1)[1]
            path = "/" + rest.split("/", 1)[1] if "/" in rest else "/"
        if not path:
            path = "/"
        if method not in KNOWN_METHODS or not path.startswith("/"):
            return None, None
        # Parameters are cut at literal slashes only (an escaped one stays inside its segment).
        parts = path[1:].split("/")
        found = [(t, s, item) for t, s, item in self.routes if self._matches(s, parts)]
        found.sort(key=lambda r: self._rank(r[1]))
        for template, _, item in found:
            op = item.get(method.lower())
            if op is not None:
                return template, op
        return (found[0][0] if found else None), None

    # -- checking -------------------------------------------------------------------------

    def candidates(self, method, target, request_headers):
        """[(label, responses map)] that may hold the answer, most specific first."""
        headers = {k.lower(): v for k, v in (request_headers or {}).items()}
        out = []
        if method is None:
            pass  # bytes that are not a request: only the connection layer answers them
        elif method == "OPTIONS" and headers.get("access-control-request-method", ""):
            out.append(("CORS preflight", self.doc["x-cors-preflight"]))
        else:
            template, op = self.route(method, target)
            if op is not None:
                out.append((f"{method} {template}", op.get("responses", {})))
            elif template is not None or method not in KNOWN_METHODS:
                label = f"{method} {template}" if template else f"method {method}"
                out.append((label + " (no such operation)", {"405": self.doc["x-unrouted-answers"]["405"]}))
            else:
                out.append((f"{method} {target.split('?', 1)[0]} (no route)",
                            {"404": self.doc["x-unrouted-answers"]["404"]}))
        out.append(("connection layer", self.doc["x-connection-answers"]))
        return out

    def check(self, method, target, request_headers, status, headers, body):
        """Raises AssertionError when the answer is not one the document describes."""
        problems = []
        for label, responses in self.candidates(method, target, request_headers):
            documented = responses.get(str(status))
            if documented is None:
                problems.append(f"{label}: status {status} is not documented (documented: "
                                f"{', '.join(sorted(responses)) or 'none'})")
                continue
            problem = self._check_answer(documented, headers, body)
            if problem is None:
                return
            problems.append(f"{label} -> {status}: {problem}")
        raise AssertionError("answer not as docs/openapi.yaml describes it: " + "; or ".join(problems)
                             + f" [body: {body[:300]!r}]")

    def _check_answer(self, documented, headers, body):
        if "$ref" in documented:
            documented = self._resolve(documented["$ref"])
        content = documented.get("content")
        ctype = next((v for k, v in headers if k.lower() == "content-type"), None)
        if not content:
            if body:
                return f"the document gives no body, the answer has {len(body)} bytes ({ctype})"
            return None
        if ctype is None:
            return f"no Content-Type; documented: {', '.join(content)}"
        key = None
        for k in content:
            if k.lower().replace(" ", "") == ctype.lower().replace(" ", ""):
                key = k
        if key is None:
            for k in content:
                if ";" not in k and _media_type(k) == _media_type(ctype):
                    key = k
        if key is None:
            return f"Content-Type {ctype!r} is not documented (documented: {', '.join(content)})"
        schema = content[key].get("schema")
        if schema is None:
            return None
        if _media_type(key) == "application/json":
            try:
                value = json.loads(body)
            except ValueError as err:
                return f"the body is not JSON ({err})"
        else:
            try:
                value = body.decode("utf-8")
            except UnicodeDecodeError:
                return "the body is not UTF-8 text"
        return self._validate(schema, value)

    def _resolve(self, ref):
        node = self.doc
        for part in ref.lstrip("#/").split("/"):
            node = node[part.replace("~1", "/").replace("~0", "~")]
        return node

    def _validate(self, schema, value):
        key = id(schema)
        validator = self._validators.get(key)
        if validator is None:
            # The schema with the document's components beside it, so that its references
            # ("#/components/schemas/...") resolve inside the one resource.
            root = dict(schema)
            root["components"] = self.doc["components"]
            validator = jsonschema.Draft202012Validator(root)
            self._validators[key] = validator
        error = jsonschema.exceptions.best_match(validator.iter_errors(value))
        if error is None:
            return None
        where = "/".join(str(p) for p in error.absolute_path) or "(the body)"
        return f"body schema: at {where}: {error.message}"


_document = None


def document():
    """The repository's API document, read once."""
    global _document
    if _document is None:
        here = os.path.dirname(os.path.abspath(__file__))
        source = os.environ.get("GALLERY_SOURCE_DIR") or os.path.join(here, "..", "..", "..")
        _document = ApiDocument(os.path.join(source, "docs", "openapi.yaml"))
    return _document


# -- raw exchanges ------------------------------------------------------------------------

def _read_head(data, pos):
    end = data.find(b"\r\n\r\n", pos)
    if end < 0:
        return None
    lines = data[pos:end].split(b"\r\n")
    headers = []
    for line in lines[1:]:
        name, sep, value = line.partition(b":")
        if not sep:
            return None
        headers.append((name.decode("latin-1").strip(), value.decode("latin-1").strip()))
    return lines[0], headers, end + 4


def _read_body(data, pos, headers, until_close=False):
    """(body, next position) by Content-Length or chunked framing; None when unreadable. An
    answer with neither (`until_close`) runs to the end of the connection."""
    names = {k.lower(): v for k, v in headers}
    if until_close and "content-length" not in names and "transfer-encoding" not in names:
        return data[pos:], len(data)
    if "chunked" in names.get("transfer-encoding", "").lower():
        body = b""
        while True:
            eol = data.find(b"\r\n", pos)
            if eol < 0:
                return None
            try:
                size = int(data[pos:eol].split(b";")[0], 16)
            except ValueError:
                return None
            pos = eol + 2
            if size == 0:
                trailer = data.find(b"\r\n", pos)
                return (body, trailer + 2) if trailer >= 0 else None
            body += data[pos:pos + size]
            pos += size + 2
    try:
        length = int(names.get("content-length", "0"))
    except ValueError:
        return None
    if pos + length > len(data):
        return None
    return data[pos:pos + length], pos + length


def parse_requests(data):
    """[(method, target, headers dict)] of the well-formed requests at the start of `data`."""
    out, pos = [], 0
    while pos < len(data):
        head = _read_head(data, pos)
        if head is None:
            break
        line, headers, pos = head
        parts = line.split(b" ")
        if len(parts) != 3 or not parts[2].startswith(b"HTTP/1."):
            break
        body = _read_body(data, pos, headers)
        if body is None:
            break
        pos = body[1]
        out.append((parts[0].decode("latin-1"), parts[1].decode("latin-1"), dict(headers)))
    return out


def parse_responses(data):
    """[(status, headers, body)] of the complete answers in `data`."""
    out, pos = [], 0
    while pos < len(data):
        head = _read_head(data, pos)
        if head is None:
            break
        line, headers, pos = head
        parts = line.split(b" ", 2)
        if len(parts) < 2 or not parts[1].isdigit():
            break
        status = int(parts[1])
        if status == 100:
            continue
        body = _read_body(data, pos, headers, until_close=True)
        if body is None:
            break
        pos = body[1]
        out.append((status, headers, body[0]))
    return out


def check_raw(sent, received):
    """Checks each answer of a raw exchange against the request it answers. Answers to bytes
    that do not read as a request are the connection layer's."""
    requests = parse_requests(sent)
    doc = document()
    for i, (status, headers, body) in enumerate(parse_responses(received)):
        if i < len(requests):
            method, target, request_headers = requests[i]
            doc.check(method, target, request_headers, status, headers, body)
        else:
            doc.check(None, "", {}, status, headers, body)
