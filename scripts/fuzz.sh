#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer, in
# build-fuzz/) and runs each one for a while, one after another, on its seed corpus.
#   scripts/fuzz.sh [seconds] [target...]
# seconds: run time per target (default 60). Targets: the names of fuzz/*_fuzzer.cpp without
# the suffix (http_request, json, abi, siwe_message); default: all of them.
#
# The seeds in fuzz/corpus/<target>/ are only read. Inputs found to be new go to the scratch
# corpus build-fuzz/corpus/<target>/, which later runs start from as well. A finding (crash,
# sanitizer report, leak, time-out, memory limit) fails the script; its input is saved in
# build-fuzz/artifacts/<target>/ and the line to reproduce it is printed.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -lt 1 ]; then
  echo "usage: scripts/fuzz.sh [seconds] [target...]" >&2
  exit 2
fi
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in fuzz/*_fuzzer.cpp; do
    name=$(basename "$f" .cpp)
    targets+=("${name%_fuzzer}")
  done
fi
for t in "${targets[@]}"; do
  if [ ! -f "fuzz/${t}_fuzzer.cpp" ]; then
    echo "fuzz: no target '$t' (fuzz/${t}_fuzzer.cpp)" >&2
    exit 2
  fi
done

# -O1 keeps the build quick and the stacks readable; without NDEBUG, assertions stay on.
# Through ccache when it is installed, as scripts/build.sh does.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="$PWD"
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DGALLERY_FUZZ=ON -DGALLERY_TESTS=OFF \
  "${launcher[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g" >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target "${targets[@]/%/_fuzzer}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=()
for t in "${targets[@]}"; do
  scratch=build-fuzz/corpus/$t
  artifacts=build-fuzz/artifacts/$t
  mkdir -p "$scratch" "$artifacts"
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix="$artifacts/")
  [ -f "fuzz/dict/$t.dict" ] && args+=(-dict="fuzz/dict/$t.dict")
  echo "== fuzz $t for ${seconds}s"
  log=build-fuzz/fuzz-$t.log
  # The hard limit only guards against a run that does not stop by itself.
  if timeout --kill-after=30 $((seconds + 300)) \
      "build-fuzz/bin/${t}_fuzzer" "${args[@]}" "$scratch" "fuzz/corpus/$t" >"$log" 2>&1; then
    grep -E '^(stat::number_of_executed_units|stat::new_units_added)|^Done ' "$log" | sed 's/^/   /' || true
  else
    status=$?
    tail -n 60 "$log" >&2
    echo "fuzz: $t found a problem (exit $status); full log $log" >&2
    sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | while read -r a; do
      echo "fuzz: reproduce with build-fuzz/bin/${t}_fuzzer $a" >&2
    done
    failed+=("$t")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: no findings in ${targets[*]} (${seconds}s each)"
