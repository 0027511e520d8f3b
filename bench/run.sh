#!/usr/bin/env bash
# Runs the side-by-side benchmark (this service, the Go yardstick and nginx; see
# bench/README.md) against the project's Release build. The driver and its yardstick live in
# bench/anchors/ (bench.py, harness.py, baseline/main.go): nothing outside the checkout is used.
#   bench/run.sh [bench.py options...]
#   bench/run.sh --json /tmp/perf.json                  # the full run, about 6.5 minutes
#   bench/run.sh --only health,item --rounds 4          # single scenarios while iterating
#   bench/run.sh --only idle --idle-conns 10000
# The Release tree build-release/ is built first when its binary is missing, or with BUILD=1.
# PERF_BENCH names another driver.
set -euo pipefail
cd "$(dirname "$0")/.."
# The yardsticks: nginx and the Go toolchain that builds the reference server.
bash scripts/setup.sh nginx-light golang-go
bin=build-release/bin/gallery-api
if [[ ! -x $bin || ${BUILD:-0} == 1 ]]; then
  bash scripts/build.sh build-release -DCMAKE_BUILD_TYPE=Release
fi
driver=${PERF_BENCH:-bench/anchors/bench.py}
SERVER_BIN=$PWD/$bin exec python3 "$driver" "$@"
