#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test:
#   1. the unit tests under AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/),
#   2. the whole suite (unit + black-box) on the regular build (build/), warnings as errors.
# The last lines are CTest's summary of the whole suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

echo "== unit tests under ASan + UBSan"
bash scripts/build.sh build-asan -DGALLERY_WERROR=ON -DCMAKE_BUILD_TYPE=Debug \
  -DGALLERY_SANITIZE=address,undefined
ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan -L unit --output-on-failure -j "$(nproc)"

echo "== whole suite"
bash scripts/build.sh build -DGALLERY_WERROR=ON
ctest --test-dir build --output-on-failure -j "$(nproc)"
