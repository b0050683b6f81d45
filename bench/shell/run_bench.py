#!/usr/bin/env python3
"""Start to first script: the shell with the embedded interface against a minimal WebKitGTK
program, each started fresh on a private Xvfb. Prints medians, their ratio and memory."""
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from xvfb import start_xvfb  # noqa: E402


def run_once(program, env):
    start = time.monotonic_ns()
    child = subprocess.run([program], env=env, capture_output=True, text=True, timeout=60)
    values = {}
    for line in child.stdout.splitlines():
        for field in line.split():
            key, _, value = field.partition("=")
            values[key] = int(value)
    if "first_call_ns" not in values:
        raise SystemExit(f"{program} reported nothing:\n{child.stderr}")
    values["start_to_first_script_ms"] = (values["first_call_ns"] - start) / 1e6
    return values


def main():
    shell_program, baseline_program = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 7
    xvfb, display = start_xvfb()
    env = dict(os.environ, DISPLAY=display, GDK_BACKEND="x11", NO_AT_BRIDGE="1",
               WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS="1", WEBKIT_DISABLE_COMPOSITING_MODE="1")
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    env.pop("WAYLAND_DISPLAY", None)
    try:
        results = {"shell": [], "baseline": []}
        run_once(baseline_program, env)  # warms the file cache for both
        for _ in range(runs):
            results["baseline"].append(run_once(baseline_program, env))
            results["shell"].append(run_once(shell_program, env))
    finally:
        xvfb.terminate()
        xvfb.wait()
    summary = {}
    for name, samples in results.items():
        summary[name] = {key: statistics.median(s[key] for s in samples)
                         for key in ("start_to_first_script_ms", "native_rss_kib", "web_rss_kib", "web_processes")}
    for name in ("baseline", "shell"):
        s = summary[name]
        print(f"{name:9} start→first script {s['start_to_first_script_ms']:7.1f} ms   native RSS {s['native_rss_kib'] / 1024:6.1f} MiB"
              f"   web processes {int(s['web_processes'])} RSS {s['web_rss_kib'] / 1024:6.1f} MiB")
    ratio = summary["shell"]["start_to_first_script_ms"] / summary["baseline"]["start_to_first_script_ms"]
    print(f"ratio shell/baseline (median of {runs}): {ratio:.2f}")


if __name__ == "__main__":
    main()
