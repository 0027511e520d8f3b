#!/usr/bin/env python3
"""Turns docs/openapi.yaml into the JSON that GET /api/openapi.json serves, as a C++ source file
defining app::openapiDocument(). Run by the build (a CMake custom command), never at run time.

    embed_openapi.py <openapi.yaml> <out.cpp> [<out.json>]
"""
import json
import sys

import yaml


def main():
    src, out_cpp = sys.argv[1], sys.argv[2]
    with open(src, encoding="utf-8") as f:
        doc = yaml.safe_load(f)
    if not isinstance(doc, dict) or not str(doc.get("openapi", "")).startswith("3.1"):
        sys.exit(f"{src}: not an OpenAPI 3.1 document")
    text = json.dumps(doc, ensure_ascii=False, separators=(",", ":")) + "\n"
    if len(sys.argv) > 3:
        with open(sys.argv[3], "w", encoding="utf-8") as f:
            f.write(text)
    data = text.encode("utf-8")
    # Raw string pieces of bounded size; the delimiter cannot occur in JSON text made by json.dumps
    # outside a string, and is checked anyway.
    delim = "oapi"
    if (")" + delim + '"').encode() in data:
        sys.exit("the JSON holds the raw string delimiter")
    pieces = []
    step = 2048
    i = 0
    while i < len(data):
        j = min(len(data), i + step)
        while j < len(data) and (data[j] & 0xC0) == 0x80:  # never split a UTF-8 sequence
            j += 1
        pieces.append(data[i:j].decode("utf-8"))
        i = j
    body = "\n".join(f'    R"{delim}({p}){delim}"' for p in pieces)
    with open(out_cpp, "w", encoding="utf-8") as f:
        f.write("// Generated from docs/openapi.yaml by cmake/embed_openapi.py; do not edit.\n")
        f.write('#include "app/openapi.h"\n\nnamespace app {\n\nnamespace {\n')
        f.write(f"constexpr char kDocument[] =\n{body};\n}}  // namespace\n\n")
        f.write("std::string_view openapiDocument() { return {kDocument, sizeof kDocument - 1}; }\n\n")
        f.write("}  // namespace app\n")


if __name__ == "__main__":
    main()
