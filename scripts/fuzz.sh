#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in their own folder and runs each for a bounded time,
# starting from its corpus in fuzz/corpus/<name>. A finding fails the run; its input is kept in
# <build>/findings/<name>/ (add it to the corpus once it is fixed).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${NOLU_FUZZ_BUILD:-build-fuzz}
seconds=${NOLU_FUZZ_SECONDS:-20}
jobs=$(nproc)

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DNOLU_FUZZ=ON -DNOLU_TESTS=OFF -DNOLU_BENCH=OFF >/dev/null
cmake --build "$build" --target fuzz_all -j "$jobs"

targets=()
for binary in "$build"/fuzz/fuzz_*; do
  [ -x "$binary" ] && targets+=("$(basename "$binary" | sed 's/^fuzz_//')")
done

run_one() {
  local name=$1 work="$build/corpus/$1" findings="$build/findings/$1"
  mkdir -p "$work" "$findings"
  # New inputs go to the work folder; the corpus in the tree is only read.
  if "$build/fuzz/fuzz_$name" "$work" "fuzz/corpus/$name" -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=2048 -artifact_prefix="$findings/" -print_final_stats=0 >"$build/findings/$name.log" 2>&1; then
    echo "fuzz $name: clean after ${seconds}s"
  else
    echo "fuzz $name: FINDING (input and log in $findings)"
    tail -n 30 "$build/findings/$name.log"
    return 1
  fi
}

# A build that made no target would otherwise pass as "every target of 0 ran clean".
if [ "${#targets[@]}" -eq 0 ]; then
  echo "fuzz: no target was built in $build/fuzz"
  exit 1
fi

failed=0
running=0
pids=()
names=()
for name in "${targets[@]}"; do
  run_one "$name" & pids+=($!); names+=("$name")
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || failed=$((failed + 1))
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=$((failed + 1))
  running=$((running - 1))
done
if [ "$failed" -ne 0 ]; then
  echo "fuzz: $failed of ${#targets[@]} targets found a fault"
  exit 1
fi
echo "fuzz: every target of ${#targets[@]} ran clean"
