#!/usr/bin/python3
"""A receiver of the service's HTTP reports, for tests inside network namespaces they made.

Every POST is appended to --record as one JSON line {"path", "headers": [[name, value], ...] in the
order received, "body" (the bytes as Latin-1 text), "ms" (arrival, CLOCK_MONOTONIC ms)}, then
answered as --answer says: "status:<code>" (an empty body; the default is status:200), "close"
(closed without an answer) or "silent" (no answer until the client closes or 60 s pass).

  report_receiver.py --record FILE [--host A] [--port 5252] [--probe-port P] [--answer ...]

--probe-port also accepts connections on P and closes them unread, as a host that is only
connected to (the UPnP gateway's probe). Prints "ready" once listening; ends when stdin closes."""
import argparse
import http.server
import json
import select
import socket
import sys
import threading
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--record", required=True)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=5252)
    ap.add_argument("--probe-port", type=int, default=0)
    ap.add_argument("--answer", default="status:200")
    args = ap.parse_args()
    lock = threading.Lock()
    open(args.record, "a").close()

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def do_POST(self):
            arrival = int(time.monotonic() * 1000)
            length = int(self.headers.get("Content-Length", "0") or 0)
            body = self.rfile.read(min(length, 1 << 22)).decode("latin-1")
            entry = {"path": self.path, "headers": [[k, v] for k, v in self.headers.items()], "body": body,
                     "ms": arrival}
            with lock, open(args.record, "a") as f:
                f.write(json.dumps(entry) + "\n")
            self.close_connection = True
            if args.answer == "close":
                return
            if args.answer == "silent":
                deadline = time.monotonic() + 60
                while time.monotonic() < deadline:
                    readable, _, _ = select.select([self.connection], [], [], 0.5)
                    if readable and not self.connection.recv(4096):
                        return
                return
            self.send_response(int(args.answer.split(":", 1)[1]))
            self.send_header("Content-Length", "0")
            self.send_header("Connection", "close")
            self.end_headers()

    server = http.server.ThreadingHTTPServer((args.host, args.port), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    if args.probe_port:
        probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        probe.bind((args.host, args.probe_port))
        probe.listen(16)

        def accept_and_close():
            while True:
                try:
                    conn, _ = probe.accept()
                except OSError:
                    return
                conn.close()
        threading.Thread(target=accept_and_close, daemon=True).start()
    print("ready", flush=True)
    for _ in sys.stdin:
        pass
    server.shutdown()


if __name__ == "__main__":
    main()
