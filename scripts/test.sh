#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test:
#   1. clang-tidy and the clang-format check over the sources (scripts/lint.sh),
#   2. the unit tests under AddressSanitizer (leaks included) + UndefinedBehaviorSanitizer
#      (build-asan/),
#   3. every fuzz target for a short while on its seed corpus (build-fuzz/, clang, ASan + UBSan),
#   4. the tests labelled "concurrency" under ThreadSanitizer (build-tsan/),
#   5. the whole suite (unit + black-box) on the regular build (build/), warnings as errors.
# The last lines are CTest's summary of the whole suite and the time of the last stage.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = "--help" ] || [ "${1:-}" = "-h" ]; then
  cat <<'HELP'
scripts/test.sh: installs what is missing (Debian and npm packages), builds, runs every test (what CI runs).
Stages, in order, with their times in one run on a 2-core machine with a warm compiler cache:
  setup    1 s   Debian and npm packages (a fresh machine: several minutes more)
  lint     4.5 min  clang-tidy and the clang-format check over the sources
  asan     6.5 min  unit tests under AddressSanitizer + UBSan (build-asan/)
  fuzz     3.5 min  every fuzz target for FUZZ_SECONDS (45) s on its corpus (build-fuzz/)
  tsan     2.5 min  the tests labelled concurrency under ThreadSanitizer (build-tsan/)
  suite    the longest: unit + black-box tests on the regular build (build/), CTest summary
Without the cache every build stage takes a few minutes more (about 30 minutes in all).
Each stage prints its time when it ends. One part alone: ctest --test-dir build -L unit (or -L blackbox).
HELP
  exit 0
fi

# Each stage reports how long it took when the next begins, and the last at the end.
stage_name=""
stage_start=$SECONDS
stage() {
  if [ -n "$stage_name" ]; then echo "== $stage_name took $((SECONDS - stage_start)) s"; fi
  stage_name=$1
  stage_start=$SECONDS
  [ -z "$1" ] || echo "== $1"
}
trap 'stage ""' EXIT

stage "setup"
bash scripts/setup.sh

stage "lint"
# Configuring the regular tree is enough for clang-tidy: it reads the compile commands.
cmake -S . -B build -G Ninja -DGALLERY_WERROR=ON -DGALLERY_TESTS=ON >/dev/null
bash scripts/lint.sh build

stage "asan: unit tests under ASan + UBSan"
bash scripts/build.sh build-asan -DGALLERY_WERROR=ON -DCMAKE_BUILD_TYPE=Debug \
  -DGALLERY_SANITIZE=address,undefined
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan -L unit --output-on-failure -j "$(nproc)"

stage "fuzz: every target, ${FUZZ_SECONDS:-45} s each"
bash scripts/fuzz.sh "${FUZZ_SECONDS:-45}"

stage "tsan: concurrency tests under ThreadSanitizer"
# No suppressions: Asio's atomic_thread_fence (what GCC's -Wtsan is about) has given no report
# in these tests; a report here is a race to fix, not to hide.
bash scripts/build.sh build-tsan -DGALLERY_WERROR=ON -DCMAKE_BUILD_TYPE=Debug -DGALLERY_SANITIZE=thread
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build-tsan -L concurrency --output-on-failure -j "$(nproc)"

stage "suite: unit and black-box tests"
bash scripts/build.sh build -DGALLERY_WERROR=ON -DGALLERY_TESTS=ON
ctest --test-dir build --output-on-failure -j "$(nproc)"
