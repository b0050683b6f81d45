#!/usr/bin/env python3
"""Runs the command round-trip benchmark on a private Xvfb and prints its figures."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from xvfb import start_xvfb  # noqa: E402


def main():
    xvfb, display = start_xvfb()
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0", DISPLAY=display, GDK_BACKEND="x11", NO_AT_BRIDGE="1",
               WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS="1", WEBKIT_DISABLE_COMPOSITING_MODE="1")
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    env.pop("WAYLAND_DISPLAY", None)
    try:
        child = subprocess.run([sys.argv[1]], env=env, capture_output=True, text=True, timeout=300)
    finally:
        xvfb.terminate()
        xvfb.wait()
    lines = [line for line in child.stdout.splitlines() if "median_us=" in line]
    if child.returncode != 0 or not lines:
        raise SystemExit(f"the benchmark failed ({child.returncode}):\n{child.stderr[-4000:]}")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
