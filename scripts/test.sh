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
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNOLU_SANITIZE=ON -DNOLU_UPDATER_TESTING=ON
cmake --build "$build" -j "$jobs"
cd "$build"
ctest_status=0
ctest -j "$jobs" --output-on-failure --no-tests=error "$@" || ctest_status=$?
if [ "$fuzz_status" -ne 0 ]; then
  echo "the fuzz targets found a fault (see above)"
  exit "$fuzz_status"
fi
exit "$ctest_status"
