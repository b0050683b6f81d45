#!/usr/bin/env python3
"""A large body from the loopback test server, fetched by download_file (download_fetch) and
by `curl -o` in the same run. Prints the throughput ratio, peak RSS at two body sizes (it
must not grow with the body) and the number of progress events (at most 101).

download_file syncs the file before renaming it; curl does not. So the ratio is also given
against curl followed by an fsync of its file ("curl+sync"), and the 1 GiB body is fetched
once more into tmpfs (/dev/shm), where a sync costs nothing."""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

MIB = 1 << 20
SIZES = [64 * MIB, 1024 * MIB]
ROUNDS = 3


def start_server(script, folder, body_file):
    with open(os.path.join(folder, "routes.json"), "w") as f:
        json.dump([{"path": "/body", "body_file": body_file}], f)
    port_file = os.path.join(folder, "port")
    if os.path.exists(port_file):
        os.unlink(port_file)
    server = subprocess.Popen([sys.executable, script, "--port-file", port_file,
                               "--routes", os.path.join(folder, "routes.json"),
                               "--log", os.path.join(folder, "requests.jsonl")])
    for _ in range(200):
        if os.path.exists(port_file):
            return server, int(open(port_file).read())
        time.sleep(0.05)
    raise SystemExit("the loopback server did not start")


def timed(argv):
    start = time.monotonic()
    child = subprocess.run(argv, capture_output=True, text=True)
    if child.returncode != 0:
        raise SystemExit(f"{argv[0]} failed: {child.stderr}")
    return time.monotonic() - start, child.stdout


def synced(path):
    start = time.monotonic()
    fd = os.open(path, os.O_RDONLY)
    os.fsync(fd)
    os.close(fd)
    return time.monotonic() - start


def main():
    fetch, server_script = sys.argv[1], sys.argv[2]
    runs = [(size, None) for size in SIZES]
    if os.path.isdir("/dev/shm"):
        runs.append((SIZES[-1], "/dev/shm"))
    with tempfile.TemporaryDirectory(prefix="nolu-bench-") as folder:
        print(f"{'body':>8} {'into':>9} {'curl MiB/s':>11} {'curl+sync':>10} {'nolu MiB/s':>11} {'ratio':>6} "
              f"{'vs sync':>8} {'peak RSS':>9} {'events':>7}")
        for size, into in runs:
            body = os.path.join(folder, "body")
            with open(body, "wb") as f:  # sparse: the server reads zeros at memory speed
                f.truncate(size)
            server, port = start_server(server_script, folder, body)
            url = f"http://127.0.0.1:{port}/body"
            dest_folder = tempfile.mkdtemp(prefix="nolu-bench-", dir=into) if into else folder
            dest = os.path.join(dest_folder, "ggml-bench.bin")
            try:
                curl_times, curl_sync_times, nolu_times, fields = [], [], [], {}
                for _ in range(ROUNDS):
                    seconds, _ = timed(["curl", "-sS", "-o", dest, url])
                    curl_times.append(seconds)
                    curl_sync_times.append(seconds + synced(dest))
                    os.unlink(dest)
                    seconds, out = timed([fetch, url, dest])
                    nolu_times.append(seconds)
                    fields = dict(item.split("=") for item in out.split())
                    if os.path.getsize(dest) != size:
                        raise SystemExit("the download is incomplete")
                    os.unlink(dest)
            finally:
                server.terminate()
                server.wait()
                if into:
                    os.rmdir(dest_folder)
            curl_rate = size / MIB / statistics.median(curl_times)
            curl_sync_rate = size / MIB / statistics.median(curl_sync_times)
            nolu_rate = size / MIB / statistics.median(nolu_times)
            print(f"{size // MIB:>5}MiB {into or 'disk':>9} {curl_rate:>11.0f} {curl_sync_rate:>10.0f} {nolu_rate:>11.0f} "
                  f"{nolu_rate / curl_rate:>6.2f} {nolu_rate / curl_sync_rate:>8.2f} "
                  f"{int(fields['peak_rss_kb']) // 1024:>6}MiB {fields['events']:>7}")
            os.unlink(body)


if __name__ == "__main__":
    main()
