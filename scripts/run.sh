#!/usr/bin/env bash
# Runs the gallery API locally against the devstack simulators: live models, jobs that finish,
# no API key of your own and no network needed.
#
#   scripts/run.sh
#
# The service listens on 127.0.0.1:4000 (PORT overrides), the Kelvo API simulator on 4101
# (KELVO_SIM_PORT), the registry simulator, when present, on 4102 (CHAIN_SIM_PORT). The gallery
# is kept in ./data/. Ctrl-C (or SIGTERM) stops everything. Standard input is never read.
set -euo pipefail
cd "$(dirname "$0")/.."

# Only what running needs: the service itself (the simulators are Python). The test programs
# and their packages are left to scripts/test.sh.
bash scripts/setup.sh --run-only
# A tree configured before keeps its settings; a fresh one leaves the tests out of the configure
# step, so their packages are not needed.
configure=()
[ -f build/CMakeCache.txt ] || configure=(-DGALLERY_TESTS=OFF)
BUILD_TARGET=gallery-api bash scripts/build.sh build "${configure[@]}"

port=${PORT:-4000}
kelvo_port=${KELVO_SIM_PORT:-4101}
chain_port=${CHAIN_SIM_PORT:-4102}
mkdir -p data
state=$(mktemp -d)
devstack_pid=""
service_pid=""

cleanup() {
  trap - EXIT INT TERM
  [ -n "$service_pid" ] && kill -TERM "$service_pid" 2>/dev/null || true
  [ -n "$devstack_pid" ] && kill -TERM "$devstack_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$state"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

python3 -B tools/devstack/devstack.py --kelvo-port "$kelvo_port" --chain-port "$chain_port" \
  --env-file "$state/env" </dev/null &
devstack_pid=$!

for _ in $(seq 100); do
  [ -f "$state/env" ] && break
  kill -0 "$devstack_pid" 2>/dev/null || { echo "run: the devstack did not start" >&2; exit 1; }
  sleep 0.1
done
[ -f "$state/env" ] || { echo "run: the devstack did not come up in time" >&2; exit 1; }

# Every upstream on loopback: the simulators' settings, then the rest of the service's.
set -a
# shellcheck disable=SC1091
. "$state/env"
set +a
export GALLERY_SERVER_ADDR="127.0.0.1:$port"
export KELVO_API_KEY="${KELVO_API_KEY:-devstack-demo-key}"
export GALLERY_STORE_PATH=./data/gallery.json
export MODEL_PRESETS_PATH=./server/config/model_presets.json

./build/bin/gallery-api </dev/null &
service_pid=$!

echo "run: gallery API on http://127.0.0.1:$port  (try: curl http://127.0.0.1:$port/api/models)"
echo "run: Ctrl-C stops the service and the simulators"

# Returns when either process ends (or a signal arrives); the trap then stops the other.
status=0
wait -n "$service_pid" "$devstack_pid" || status=$?
exit "$status"
