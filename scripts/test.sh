#!/usr/bin/env bash
# Builds nolu with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test; the
# fuzz targets run first for a bounded time (scripts/fuzz.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${NOLU_TEST_BUILD:-build-test}
jobs=$(nproc)
fuzz_status=0
if [ "${NOLU_SKIP_FUZZ:-0}" != 1 ]; then
  bash scripts/fuzz.sh || fuzz_status=$?
fi
# The real engine (built once, then taken from its cache) for the end-to-end scenarios: the
# build checks its archive against this SHA-256, and fetches models through a test host name
# that the scenarios answer on loopback.
engine=$(scripts/build-engine.sh --out "$build/engine" | tail -n 2)
engine_sha256=$(tail -n 1 <<<"$engine")
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNOLU_SANITIZE=ON -DNOLU_AUTOMATION=ON -DNOLU_UPDATER_TESTING=ON \
  -DNOLU_ENGINE_SHA256="$engine_sha256" -DNOLU_MODEL_REPOSITORY_URL=http://models.nolu.test
cmake --build "$build" -j "$jobs"
cd "$build"
ctest_status=0
ctest -j "$jobs" --output-on-failure --no-tests=error "$@" || ctest_status=$?
if [ "$fuzz_status" -ne 0 ]; then
  echo "the fuzz targets found a fault (see above)"
  exit "$fuzz_status"
fi
exit "$ctest_status"
