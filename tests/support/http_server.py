#!/usr/bin/env python3
"""Loopback HTTP server for tests.

Listens on 127.0.0.1 at a port the system picks and writes that port to --port-file.
Replies come from the routes file (JSON, read again at every request, so a test can change
them between requests); every request is appended to the log file as one JSON line.

A route: {"method": "POST" or null, "path": "/v1/x" or null, "status": 200,
          "headers": [["Name", "value"], ...], "body_b64": "...", "delay": seconds,
          "chunk_size": bytes, "chunk_delay": seconds,
          "send_length": false to leave Content-Length out (the body then ends with the
          connection), "cut_after": bytes of the body sent before the connection is dropped,
          "body_file": a file streamed as the body instead of body_b64,
          "chunk_sizes": [bytes, ...] the body's pieces in order (the rest is one more),
          "held": true to answer only once the --release-file exists (then after "delay")}
The first route whose method and path match (null matches anything) answers; none gives 404.
"""
import argparse
import base64
import json
import os
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

log_lock = threading.Lock()


def load_routes(path):
    try:
        with open(path, "r", encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return []


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        record = {
            "method": self.command,
            "path": self.path,
            "headers": [[name, value] for name, value in self.headers.items()],
            "body_b64": base64.b64encode(body).decode("ascii"),
        }
        with log_lock:
            with open(self.server.log_path, "a", encoding="utf-8") as f:
                f.write(json.dumps(record) + "\n")

        route = None
        for candidate in load_routes(self.server.routes_path):
            if candidate.get("method") not in (None, self.command):
                continue
            if candidate.get("path") not in (None, self.path.split("?")[0]):
                continue
            route = candidate
            break
        if route is None:
            route = {"status": 404, "body_b64": base64.b64encode(b"no route").decode("ascii")}

        if route.get("held") and self.server.release_path:
            while not os.path.exists(self.server.release_path):
                time.sleep(0.01)
        time.sleep(float(route.get("delay", 0)))
        body_file = route.get("body_file")
        if body_file:
            size = os.path.getsize(body_file)
        else:
            payload = base64.b64decode(route.get("body_b64", ""))
            size = len(payload)
        self.send_response(int(route.get("status", 200)))
        names = set()
        for name, value in route.get("headers", []):
            names.add(name.lower())
            self.send_header(name, value)
        if "content-length" not in names and route.get("send_length", True):
            self.send_header("Content-Length", str(size))
        self.send_header("Connection", "close")
        self.end_headers()
        chunk_size = int(route.get("chunk_size", 0)) or (1 << 20 if body_file else size) or 1
        chunk_delay = float(route.get("chunk_delay", 0))
        cut_after = route.get("cut_after")
        end = size if cut_after is None else min(size, int(cut_after))
        pieces, at = [], 0
        for piece_size in route.get("chunk_sizes") or []:
            if at >= end:
                break
            pieces.append((at, min(end, at + int(piece_size))))
            at = pieces[-1][1]
        while at < end:
            pieces.append((at, min(end, at + chunk_size)))
            at = pieces[-1][1]
        try:
            source = open(body_file, "rb") if body_file else None
            for start, stop in pieces:
                piece = source.read(stop - start) if source else payload[start:stop]
                self.wfile.write(piece)
                self.wfile.flush()
                if chunk_delay:
                    time.sleep(chunk_delay)
            if source:
                source.close()
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.close_connection = True

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = handle_any


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--routes", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--release-file")
    args = parser.parse_args()

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.routes_path = args.routes
    server.log_path = args.log
    server.release_path = args.release_file
    open(args.log, "a").close()
    partial = args.port_file + ".part"
    with open(partial, "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(partial, args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
