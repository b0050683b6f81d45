#!/usr/bin/env bash
# Builds nolu for use and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${NOLU_BUILD:-build-release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNOLU_TESTS=OFF -DNOLU_BENCH=OFF -DNOLU_AUTOMATION=OFF
cmake --build "$build" -j "$(nproc)"
exec "$build/nolu" "$@"
