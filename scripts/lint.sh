#!/usr/bin/env bash
# Checks the C++ sources:
#   1. clang-tidy, with the checks of .clang-tidy (bugprone-* and performance-*), over every
#      server/src/**/*.cpp and the headers they include; any finding fails;
#   2. clang-format --dry-run over every C++ file of server/, fuzz/, bench/ and tools/; a file
#      that clang-format would change fails.
#   scripts/lint.sh [build-dir]      (default ./build)
# The build tree must be configured (scripts/build.sh): clang-tidy reads its compile_commands.json.
# LINT=tidy or LINT=format runs one part alone.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
part=${LINT:-all}
status=0

if [ "$part" = all ] || [ "$part" = tidy ]; then
  if [ ! -f "$dir/compile_commands.json" ]; then
    echo "lint: $dir/compile_commands.json is missing; configure the tree first (scripts/build.sh $dir)" >&2
    exit 2
  fi
  # clang-tidy parses with clang 14, the build compiles with g++ 12: the compile commands get
  # clang's name for the language level and lose the options that only g++ knows or that would
  # make clang's own warnings errors (the build with g++ decides on warnings).
  db="$dir/tidy"
  mkdir -p "$db"
  python3 - "$dir/compile_commands.json" "$db/compile_commands.json" <<'PY'
import json, re, sys
entries = json.load(open(sys.argv[1]))
drop = re.compile(r"^-(Werror|Wno-mismatched-new-delete|Wno-tsan|fsanitize=.*|fno-sanitize-recover=.*)$")
for e in entries:
    words = [("-std=c++2b" if w == "-std=c++23" else w) for w in e["command"].split(" ")]
    e["command"] = " ".join(w for w in words if not drop.match(w))
json.dump(entries, open(sys.argv[2], "w"), indent=1)
PY
  echo "== clang-tidy"
  command -v clang-tidy >/dev/null 2>&1 || { echo "lint: clang-tidy is not installed" >&2; exit 2; }
  start=$(date +%s)
  if command -v run-clang-tidy-14 >/dev/null 2>&1; then
    # The regex picks the service's own sources (not the tests or generated files).
    run-clang-tidy-14 -quiet -p "$db" -j "$(nproc)" "$PWD/server/src/" || status=1
  else
    mapfile -t sources < <(find server/src -name '*.cpp' | sort)
    clang-tidy --quiet -p "$db" "${sources[@]}" || status=1
  fi
  echo "clang-tidy: $(($(date +%s) - start)) s"
fi

if [ "$part" = all ] || [ "$part" = format ]; then
  echo "== clang-format"
  command -v clang-format >/dev/null 2>&1 || { echo "lint: clang-format is not installed" >&2; exit 2; }
  mapfile -t files < <(find server fuzz bench tools -name '*.cpp' -o -name '*.h' | sort)
  # One run over every file; each difference is reported as "<file>:<line>:<col>: error: ...".
  mapfile -t unformatted < <(clang-format --dry-run --Werror "${files[@]}" 2>&1 |
    sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error: .*/\1/p' | uniq)
  if [ ${#unformatted[@]} -gt 0 ]; then
    printf 'clang-format would change %s\n' "${unformatted[@]}" >&2
    echo "clang-format: ${#unformatted[@]} of ${#files[@]} files differ (clang-format -i <file> fixes one)" >&2
    status=1
  else
    echo "clang-format: ${#files[@]} files as formatted"
  fi
fi
exit $status
