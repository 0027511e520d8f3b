#!/usr/bin/env bash
# Configures and builds one build tree.
#   scripts/build.sh [build-dir] [extra cmake arguments...]
# The default tree is ./build; the service lands at <build-dir>/bin/gallery-api.
# BUILD_TARGET=<name> builds that target alone (scripts/run.sh builds only gallery-api).
# When ccache is installed, compiles go through it; paths inside the repository are cached
# relative to its root, so several checkouts (git worktrees) share one cache.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
launcher=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="$PWD"
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$dir" -G Ninja "${launcher[@]}" "$@" >/dev/null
target=()
if [ -n "${BUILD_TARGET:-}" ]; then target=(--target "$BUILD_TARGET"); fi
cmake --build "$dir" -j "$(nproc)" "${target[@]}"
