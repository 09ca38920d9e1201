"""A raw HTTP/1.1 fixture server for the download engine's tests. It reads each request head,
logs it as one JSON line {"request": <request line>, "headers": [<header lines in order>]} and
answers what its responder decides, one request per connection. Loopback only.

On start it prints "port <n>" and "log <path>"; it ends when its stdin closes."""
import argparse
import json
import os
import socket
import sys
import tempfile
import threading


class RawServer:
    def __init__(self, host, port, log_path, respond):
        self.host = host
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, port))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.log_path = log_path
        self.log = open(log_path, "a", buffering=1)
        self.lock = threading.Lock()
        self.respond = respond
        self.held = []  # connections that are never answered

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.handle, args=(conn,), daemon=True).start()

    def handle(self, conn):
        conn.settimeout(30)
        data = b""
        try:
            while b"\r\n\r\n" not in data and len(data) < 65536:
                chunk = conn.recv(4096)
                if not chunk:
                    break
                data += chunk
        except OSError:
            conn.close()
            return
        if b"\r\n\r\n" not in data:
            conn.close()
            return
        lines = data.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
        with self.lock:
            self.log.write(json.dumps({"request": lines[0], "headers": lines[1:]},
                                      separators=(",", ":")) + "\n")
        try:
            self.respond(self, conn, lines[0], lines[1:])
        except OSError:
            conn.close()

    def answer(self, conn, text):
        conn.sendall(text.encode("latin-1"))
        conn.close()


def run(respond, extra_args=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--log", default="")
    if extra_args:
        extra_args(parser)
    args = parser.parse_args()
    log = args.log
    if not log:
        fd, log = tempfile.mkstemp(prefix="orvo-fixture-", suffix=".jsonl")
        os.close(fd)
    server = RawServer(args.host, args.port, log, lambda s, c, r, h: respond(args, s, c, r, h))
    threading.Thread(target=server.serve, daemon=True).start()
    print(f"port {server.port}", flush=True)
    print(f"log {log}", flush=True)
    sys.stdin.read()
    if not args.log:
        os.unlink(log)
    os._exit(0)
