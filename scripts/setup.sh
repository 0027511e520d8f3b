#!/usr/bin/env bash
# Installs the Debian packages the project builds, tests and runs with.
# Idempotent and quick when everything is already present; never asks questions.
# Extra package names given as arguments are installed too (bench/run.sh asks for its yardsticks).
# --run-only, as the first argument, installs only what building and running the service needs
# (scripts/run.sh): no test, fuzz or load tools.
set -euo pipefail

run_only=false
if [ "${1:-}" = "--run-only" ]; then
  run_only=true
  shift
fi

# Building and running the service (python3-yaml turns docs/openapi.yaml into the JSON the
# service serves, at build time).
packages=(
  g++ cmake ninja-build pkg-config python3 python3-yaml curl
  libboost1.81-dev libcurl4-openssl-dev libssl-dev libcrypto++-dev libsecp256k1-dev
  libicu-dev libfmt-dev libpq-dev
)
if ! $run_only; then
  # Tests, fuzzing and load: the answers are checked against the API document (jsonschema), the
  # document is linted by a pinned npm tool, nginx and systemd-analyze check the deploy recipe.
  packages+=(
    libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev clang-tidy clang-format wrk
    python3-jsonschema nginx-light openssl systemd
    prometheus postgresql-15
  )
  # A Node.js from elsewhere that brings its own npm is kept; Debian's would conflict with it.
  command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)
fi
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}" >&2
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo -n); fi
export DEBIAN_FRONTEND=noninteractive
if ! "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null; then
  "${sudo_cmd[@]}" apt-get update -q </dev/null
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
fi
