"""A raw HTTP/1.1 fixture server for the download engine's tests. It reads each request head,
logs it as one JSON line {"request": <request line>, "headers": [<header lines in order>]} (with
`detail`, also "conn": the connection's number and "t": when the request's first bytes reached the
server's socket, as the kernel stamped them, in seconds of the monotonic clock; with
`bodies`, for a request with a Content-Length, also "body": that many bytes and "raw": the request
exactly as it arrived, both as latin-1 text) and answers what its responder decides. A responder that returns True keeps the connection for the
next request; otherwise it has closed it. Loopback only.

On start it prints "port <n>" and "log <path>"; it ends when its stdin closes."""
import argparse
import itertools
import json
import os
import socket
import struct
import sys
import tempfile
import threading
import time

# Linux's option for the receive time of each packet as a timespec (Python has no name for it).
SO_TIMESTAMPNS = 35


def receive(conn, size):
    """(bytes, when they reached the socket on the monotonic clock) of one recv. The kernel's stamp
    is on the wall clock, taken before this thread ran: a busy machine delays the thread, not it."""
    data, ancillary, _, _ = conn.recvmsg(size, socket.CMSG_SPACE(16))
    for level, kind, value in ancillary:
        if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(value) >= 16:
            seconds, nanoseconds = struct.unpack("qq", value[:16])
            return data, time.monotonic() - (time.time() - (seconds + nanoseconds / 1e9))
    return data, time.monotonic()


class RawServer:
    def __init__(self, host, port, log_path, respond, detail=False, bodies=False):
        self.host = host
        self.detail = detail
        self.bodies = bodies
        self.connections = itertools.count(1)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if detail:
            # Set on the listener, so that every connection has it from its first packet on.
            self.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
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
        number = next(self.connections)
        data = b""
        when = time.monotonic()
        while True:
            # Bytes left over from the last read came with it.
            arrived = when if data else None
            try:
                while b"\r\n\r\n" not in data and len(data) < 65536:
                    chunk, when = receive(conn, 4096)
                    if not chunk:
                        break
                    if arrived is None:
                        arrived = when
                    data += chunk
            except OSError:
                conn.close()
                return
            if b"\r\n\r\n" not in data:
                conn.close()
                return
            head, data = data.split(b"\r\n\r\n", 1)
            lines = head.decode("latin-1").split("\r\n")
            entry = {"request": lines[0], "headers": lines[1:]}
            length = self.content_length(lines[1:]) if self.bodies else None
            if length is not None:
                body, data = self.read_body(conn, length, data)
                if body is None:
                    conn.close()
                    return
                entry["body"] = body.decode("latin-1")
                entry["raw"] = (head + b"\r\n\r\n" + body).decode("latin-1")
            if self.detail:
                entry["conn"] = number
                entry["t"] = round(arrived, 4)
            with self.lock:
                self.log.write(json.dumps(entry, separators=(",", ":")) + "\n")
            try:
                keep = self.respond(self, conn, lines[0], lines[1:])
            except OSError:
                conn.close()
                return
            if not keep:
                return

    @staticmethod
    def content_length(headers, limit=16 << 20):
        """The announced body length (at most `limit`; 0 when unreadable), or None without one."""
        for line in headers:
            key, _, value = line.partition(":")
            if key.strip().lower() == "content-length":
                try:
                    return min(max(int(value.strip()), 0), limit)
                except ValueError:
                    return 0
        return None

    @staticmethod
    def read_body(conn, length, data):
        """`length` body bytes (None when they do not arrive) and what follows them."""
        try:
            while len(data) < length:
                chunk = conn.recv(65536)
                if not chunk:
                    return None, b""
                data += chunk
        except OSError:
            return None, b""
        return data[:length], data[length:]

    def answer(self, conn, text):
        conn.sendall(text.encode("latin-1"))
        conn.close()


def run(respond, extra_args=None, detail=False, bodies=False):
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
    server = RawServer(args.host, args.port, log, lambda s, c, r, h: respond(args, s, c, r, h),
                       detail, bodies)
    threading.Thread(target=server.serve, daemon=True).start()
    print(f"port {server.port}", flush=True)
    print(f"log {log}", flush=True)
    sys.stdin.read()
    if not args.log:
        os.unlink(log)
    os._exit(0)
