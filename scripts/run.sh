#!/usr/bin/env bash
# Builds nolu for use and starts it. Run it as the desktop user, in the desktop's session: nolu
# keeps its data in that user's ~/.nolu and needs the display.
#
# When ~/.nolu holds no recognition engine, it is built from source and installed there first
# (scripts/build-engine.sh --install, cached), so the first start needs only a speech model.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -eq 0 ]; then
  echo "[run] running as root: nolu keeps its data in $HOME/.nolu and needs this user's display;" \
    "start it as the desktop user instead" >&2
fi

build=${NOLU_BUILD:-build-release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNOLU_TESTS=OFF -DNOLU_BENCH=OFF -DNOLU_AUTOMATION=OFF
cmake --build "$build" -j "$(nproc)"

# The places nolu looks for the engine: bin-cuda and bin, and one folder below either.
engine_installed() {
  local data=$1 folder name
  for folder in "$data/bin-cuda" "$data/bin" "$data"/bin-cuda/*/ "$data"/bin/*/; do
    for name in whisper-cli.exe main.exe whisper-cli main; do
      [ -f "${folder%/}/$name" ] && return 0
    done
  done
  return 1
}

data="${USERPROFILE-${HOME:-.}}/.nolu"
if ! engine_installed "$data"; then
  echo "[run] no recognition engine in $data: building whisper-cli from source and installing it" \
    "(the first time takes a few minutes)" >&2
  if ! scripts/build-engine.sh --install >/dev/null; then
    echo "[run] the engine could not be built (see above); nolu is not started" >&2
    exit 1
  fi
fi

exec "$build/nolu" "$@"
