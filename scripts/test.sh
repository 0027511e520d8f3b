#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test:
#   1. clang-tidy and the clang-format check over the sources (scripts/lint.sh),
#   2. the unit tests under AddressSanitizer (leaks included) + UndefinedBehaviorSanitizer
#      (build-asan/),
#   3. every fuzz target for a short while on its seed corpus (build-fuzz/, clang, ASan + UBSan),
#   4. the tests labelled "concurrency" under ThreadSanitizer (build-tsan/),
#   5. the whole suite (unit + black-box) on the regular build (build/), warnings as errors.
# The last lines are CTest's summary of the whole suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

echo "== lint"
# Configuring the regular tree is enough for clang-tidy: it reads the compile commands.
cmake -S . -B build -G Ninja -DGALLERY_WERROR=ON -DGALLERY_TESTS=ON >/dev/null
bash scripts/lint.sh build

echo "== unit tests under ASan + UBSan"
bash scripts/build.sh build-asan -DGALLERY_WERROR=ON -DCMAKE_BUILD_TYPE=Debug \
  -DGALLERY_SANITIZE=address,undefined
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan -L unit --output-on-failure -j "$(nproc)"

echo "== fuzz targets, ${FUZZ_SECONDS:-45} s each"
bash scripts/fuzz.sh "${FUZZ_SECONDS:-45}"

echo "== concurrency tests under ThreadSanitizer"
# No suppressions: Asio's atomic_thread_fence (what GCC's -Wtsan is about) has given no report
# in these tests; a report here is a race to fix, not to hide.
bash scripts/build.sh build-tsan -DGALLERY_WERROR=ON -DCMAKE_BUILD_TYPE=Debug -DGALLERY_SANITIZE=thread
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build-tsan -L concurrency --output-on-failure -j "$(nproc)"

echo "== whole suite"
bash scripts/build.sh build -DGALLERY_WERROR=ON -DGALLERY_TESTS=ON
ctest --test-dir build --output-on-failure -j "$(nproc)"
