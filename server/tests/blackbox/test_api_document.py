"""The API document, docs/openapi.yaml, against the service: the service serves it as JSON
(built from the YAML when the binary was built), and the checker that every other black-box
test runs on every answer refuses answers that differ from it. The checker's own cases take
real answers of the service and change one thing each."""
import json
import os
import subprocess
import sys
import unittest

import yaml

sys.path.insert(0, os.path.dirname(__file__))
import api_document  # noqa: E402
from support import BINARY, SOURCE_DIR, Service, main  # noqa: E402


class Document(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The sign-in routes exist only with their settings.
        cls.s = Service(env={"GALLERY_AUTH_DOMAIN": "127.0.0.1", "GALLERY_AUTH_SECRET": "s" * 40}).start()
        cls.doc = api_document.document()

    @classmethod
    def tearDownClass(cls):
        cls.s.stop()

    def test_served_document_is_the_yaml_as_json(self):
        r = self.s.req("GET", "/api/openapi.json")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.header("Content-Type"), "application/json")
        self.assertTrue(r.body.endswith(b"}\n"))
        with open(os.path.join(SOURCE_DIR, "docs", "openapi.yaml"), encoding="utf-8") as f:
            self.assertEqual(r.json(), yaml.safe_load(f))

    def test_one_version_for_the_binary_and_the_document(self):
        v = subprocess.run([BINARY, "--version"], capture_output=True, text=True, timeout=10,
                           stdin=subprocess.DEVNULL)
        served = self.s.req("GET", "/api/openapi.json").json()["info"]["version"]
        self.assertEqual(v.stdout, f"gallery-api {served}\n")

    def unrouted(self):
        """Documented GET routes the service does not route: they answer the router's 404 or
        405. Parameters are filled with a plain value; writes are exercised by their own tests."""
        missing = []
        for template, item in self.doc.doc["paths"].items():
            if "get" not in item:
                continue
            path = "/".join("x" if part.startswith("{") else part for part in template.split("/"))
            r = self.s.req("GET", path)
            if r.body == b"404 page not found\n" or r.status == 405:
                missing.append(template)
        return missing

    def test_every_documented_route_is_routed(self):
        self.assertEqual(self.unrouted(), [])

    def test_limited_routes_document_429_and_its_headers(self):
        """Every /api operation counts against a rate class, so each documents the 429 answer
        with Retry-After and the RateLimit headers; the probes and the scrape never do."""
        limited, unlimited = [], []
        for template, item in self.doc.doc["paths"].items():
            for method, op in item.items():
                if method not in api_document.OPERATION_KEYS:
                    continue
                answer = op["responses"].get("429")
                (limited if template.startswith("/api/") else unlimited).append((template, method, answer))
        self.assertGreaterEqual(len(limited), 13)
        for template, method, answer in limited:
            with self.subTest(route=f"{method} {template}"):
                self.assertIsNotNone(answer)
                resolved = self.doc._resolve(answer["$ref"]) if "$ref" in answer else answer
                self.assertEqual(set(resolved["headers"]), {"Retry-After", "RateLimit-Policy", "RateLimit"})
                schema = resolved["content"]["application/json"]["schema"]
                self.assertEqual(self.doc._resolve(schema["$ref"])["allOf"][1]["properties"]["status"],
                                 {"const": 429})
        self.assertEqual([(t, m) for t, m, a in unlimited if a is not None], [])

    def check(self, method, path, status, headers, body, request_headers=None):
        self.doc.check(method, path, request_headers or {}, status, headers, body)

    def refused(self, method, path, status, headers, body, *fragments):
        with self.assertRaises(AssertionError) as caught:
            self.check(method, path, status, headers, body)
        for fragment in fragments:
            self.assertIn(fragment, str(caught.exception))

    def test_changed_answers_are_refused(self):
        r = self.s.req("GET", "/api/gallery?limit=2")  # checked on the way in: as documented
        page = r.json()
        json_type = [("Content-Type", "application/json")]
        self.check("GET", "/api/gallery", 200, json_type, r.body)
        cases = [
            ("a member more", "GET", "/api/gallery", 200, json_type,
             json.dumps({**page, "cursor": "x"}).encode(), ["GET /api/gallery -> 200", "cursor"]),
            ("a member less", "GET", "/api/gallery", 200, json_type,
             json.dumps({k: v for k, v in page.items() if k != "hasMore"}).encode(), ["hasMore"]),
            ("a member of another type", "GET", "/api/gallery", 200, json_type,
             json.dumps({**page, "total": "0"}).encode(), ["at total"]),
            ("a status the route does not have", "GET", "/api/gallery", 418, json_type,
             b'{"error":"teapot","status":418}', ["status 418 is not documented"]),
            ("another content type", "GET", "/health", 200, [("Content-Type", "text/html")],
             b'{"status":"ok"}', ["Content-Type 'text/html' is not documented"]),
            ("an error body whose status differs", "GET", "/api/models/x", 404, json_type,
             b'{"error":"model x not found","status":400}', ["GET /api/models/{id} -> 404"]),
            ("a JSON 404 for an unknown path", "GET", "/api/nothing", 404, json_type,
             b'{"error":"not found","status":404}', ["(no route)"]),
            ("a body on a 405", "PUT", "/api/gallery/x", 405, json_type,
             b'{"error":"method not allowed","status":405}', ["no body"]),
            ("a route the document lacks", "GET", "/api/stats", 200, json_type, b"{}", ["(no route)"]),
        ]
        for name, method, path, status, headers, body, fragments in cases:
            with self.subTest(name):
                self.refused(method, path, status, headers, body, *fragments)

    def test_router_answers_and_raw_exchanges_are_checked(self):
        # Real answers of the service itself: they pass as they are.
        for method, path in (("GET", "/nowhere"), ("PATCH", "/api/gallery"), ("BREW", "/health"),
                             ("GET", "/api/gallery/wallet/")):
            self.s.req(method, path)
        sent = b"GET /health HTTP/1.1\r\nHost: x\r\n\r\nGET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n"
        received = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 16\r\n\r\n"
                    b'{"status":"ok"}\n'
                    b"HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}")
        with self.assertRaises(AssertionError) as caught:
            api_document.check_raw(sent, received)
        self.assertIn("GET /nowhere", str(caught.exception))


if __name__ == "__main__":
    main()
