#!/usr/bin/python3
"""The index server and name server of the engine's tests, on an ephemeral loopback port. Every
request is logged as a JSON line {"request", "headers", "body", "raw", "t"}: "raw" is the request
exactly as it arrived (head, CR LF CR LF and the body of a post), "t" the monotonic time.

  index_server.py --config FILE [--host 127.0.0.1] [--port 0] [--log FILE]

The JSON config names an answer for each kind of request:
  {"trackers": ANSWER,                       GET /GetTrackerList.aspx
   "resources": [{"match": TEXT, ...ANSWER}], GET /GetRidByUrl.aspx: the first entry whose "match"
                                              ends the "url" parameter (as sent) answers
   "ns": ANSWER,                              GET /ns?f=...
   "add": ANSWER}                             POST /AddResource.aspx (default: 200, empty body)
An ANSWER is {"body": TEXT, "status": 200, "delay": seconds before answering, "stall": true to
never answer, "redirect_port": N for a 302 to the same path on 127.0.0.1:N, "no_length": true
for a body without Content-Length, "split": N to send the first N bytes of the body, pause 200 ms,
then the rest}. Requests without an answer get 404 with no body.

Prints "port <n>" and "log <path>"; ends when stdin closes."""
import argparse
import json
import os
import socket
import sys
import tempfile
import threading
import time


class IndexServer:
    def __init__(self, host, port, log_path, config):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, port))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.log = open(log_path, "a", buffering=1)
        self.lock = threading.Lock()
        self.config = config
        self.held = []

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
            if b"\r\n\r\n" not in data:
                conn.close()
                return
            head, body = data.split(b"\r\n\r\n", 1)
            lines = head.decode("latin-1").split("\r\n")
            length = 0
            for line in lines[1:]:
                key, _, value = line.partition(":")
                if key.strip().lower() == "content-length":
                    length = int(value.strip() or 0)
            while len(body) < length:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                body += chunk
        except (OSError, ValueError):
            conn.close()
            return
        entry = {"request": lines[0], "headers": lines[1:], "body": body.decode("latin-1"),
                 "raw": (head + b"\r\n\r\n" + body).decode("latin-1"),
                 "t": round(time.monotonic(), 4)}
        with self.lock:
            self.log.write(json.dumps(entry, separators=(",", ":")) + "\n")
        try:
            self.answer(conn, lines[0], self.pick(lines[0]))
        except OSError:
            conn.close()

    def pick(self, request):
        parts = request.split(" ")
        target = parts[1] if len(parts) > 1 else "/"
        path = target.split("?", 1)[0]
        if path == "/GetTrackerList.aspx":
            return self.config.get("trackers")
        if path == "/GetRidByUrl.aspx":
            url = target.split("&url=", 1)[1] if "&url=" in target else ""
            for entry in self.config.get("resources", []):
                if url.endswith(entry.get("match", "")):
                    return entry
            return None
        if path == "/ns":
            return self.config.get("ns")
        if path == "/AddResource.aspx":
            return self.config.get("add", {"body": ""})
        return None

    def answer(self, conn, request, answer):
        if answer is None:
            conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            conn.close()
            return
        if answer.get("stall"):
            self.held.append(conn)
            return
        time.sleep(answer.get("delay", 0))
        if answer.get("redirect_port"):
            target = request.split(" ")[1].split("?", 1)[0]
            conn.sendall(("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:%d%s\r\n"
                          "Content-Length: 0\r\nConnection: close\r\n\r\n"
                          % (answer["redirect_port"], target)).encode("latin-1"))
            conn.close()
            return
        body = answer.get("body", "").encode("latin-1")
        status = answer.get("status", 200)
        head = "HTTP/1.1 %d X\r\n" % status
        if not answer.get("no_length"):
            head += "Content-Length: %d\r\n" % len(body)
        head = (head + "Connection: close\r\n\r\n").encode("latin-1")
        split = answer.get("split", 0)
        if split:
            conn.sendall(head + body[:split])
            time.sleep(0.2)
            conn.sendall(body[split:])
        else:
            conn.sendall(head + body)
        conn.shutdown(socket.SHUT_WR)
        conn.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--config", required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--log", default="")
    args = parser.parse_args()
    with open(args.config) as f:
        config = json.load(f)
    log = args.log
    if not log:
        fd, log = tempfile.mkstemp(prefix="orvo-index-", suffix=".jsonl")
        os.close(fd)
    server = IndexServer(args.host, args.port, log, config)
    threading.Thread(target=server.serve, daemon=True).start()
    print(f"port {server.port}", flush=True)
    print(f"log {log}", flush=True)
    sys.stdin.read()
    if not args.log:
        os.unlink(log)
    os._exit(0)


if __name__ == "__main__":
    main()
