#!/usr/bin/env bash
# The long soak: 300 dictations through the real program (see tests/e2e/soak_test.cpp), with
# the figures it prints: RSS and open descriptors after 30 and after 300 dictations.
# Usage: bench/soak/run_soak.sh [build folder with the tests, default build-bench] [count]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build-bench}
count=${2:-300}
NOLU_SOAK_COUNT=$count NOLU_SOURCE_DIR=$PWD NOLU_BINARY_DIR=$PWD/$build "$build/tests/e2e/nolu_soak_e2e_tests" | grep -E '^soak:|OK|FAILED'
