#!/usr/bin/python3
"""Players that ask the local proxy for a video, as a browser's Flash player would.

  players.py --proxy PORT URL [--range N | --header 'Name: value' ...] [--out FILE] MODE
  modes:
    paced --rate BYTES_PER_S      read at a set pace until the server closes
    stop --after BYTES [--wait S] read BYTES of body, then stop reading (the socket stays open);
                                  after S seconds (default 20) drain and report
    pause --after BYTES --pause S read BYTES, pause S seconds, then read to the end

A player stops at Content-Length or when the server closes, whichever comes first.
Prints one JSON line: {"status": <HTTP status>, "headers": "...", "body": <bytes received>,
"eof": <server closed>, "seconds": <time to the end>, "first_byte": <seconds to the first byte>}.
Every wait is bounded (--timeout, default 120 s)."""
import argparse
import json
import socket
import sys
import time


def request(port, url, headers):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    lines = [f"GET {url} HTTP/1.1", "Host: " + url.split("/")[2], "User-Agent: orvo-test-player"]
    lines += headers
    s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
    return s


class Reader:
    def __init__(self, sock, out, deadline):
        self.sock = sock
        self.out = out
        self.deadline = deadline
        self.head = b""
        self.headers_done = False
        self.body = 0
        self.eof = False
        self.first_byte = None
        self.length = None  # Content-Length, once the head is in
        self.t0 = time.monotonic()

    def read(self, limit=65536):
        """Reads once; False at EOF, at Content-Length or at the deadline."""
        if self.length is not None and self.body >= self.length:
            return False
        left = self.deadline - time.monotonic()
        if left <= 0:
            return False
        self.sock.settimeout(min(left, 1.0))
        try:
            data = self.sock.recv(limit)
        except socket.timeout:
            return True
        except OSError:
            data = b""
        if not data:
            self.eof = True
            return False
        if self.first_byte is None:
            self.first_byte = time.monotonic() - self.t0
        if not self.headers_done:
            self.head += data
            end = self.head.find(b"\r\n\r\n")
            if end < 0:
                return True
            data = self.head[end + 4:]
            self.head = self.head[:end + 4]
            self.headers_done = True
            for line in self.head.decode("latin-1").split("\r\n"):
                name, _, value = line.partition(":")
                if name.strip().lower() == "content-length" and value.strip().isdigit():
                    self.length = int(value.strip())
        self.body += len(data)
        if self.out:
            self.out.write(data)
        return True

    def read_to_end(self):
        while self.read():
            pass

    def result(self):
        text = self.head.decode("latin-1")
        status = int(text.split(" ")[1]) if text.startswith("HTTP/") else 0
        return {"status": status, "headers": text, "body": self.body, "eof": self.eof,
                "seconds": round(time.monotonic() - self.t0, 3),
                "first_byte": None if self.first_byte is None else round(self.first_byte, 4)}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--proxy", type=int, required=True)
    ap.add_argument("url")
    ap.add_argument("--range", type=int)
    ap.add_argument("--header", action="append", default=[])
    ap.add_argument("--out")
    ap.add_argument("--timeout", type=float, default=120)
    sub = ap.add_subparsers(dest="mode", required=True)
    p = sub.add_parser("paced")
    p.add_argument("--rate", type=float, required=True)
    s = sub.add_parser("stop")
    s.add_argument("--after", type=int, required=True)
    s.add_argument("--wait", type=float, default=20)
    q = sub.add_parser("pause")
    q.add_argument("--after", type=int, required=True)
    q.add_argument("--pause", type=float, required=True)
    args = ap.parse_args()

    headers = list(args.header)
    if args.range is not None:
        headers.append(f"Range: bytes={args.range}-")
    sock = request(args.proxy, args.url, headers)
    # A small receive buffer makes "not reading" visible to the server soon.
    if args.mode in ("stop", "pause"):
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    out = open(args.out, "wb") if args.out else None
    r = Reader(sock, out, time.monotonic() + args.timeout)

    if args.mode == "paced":
        while r.read(min(65536, max(1, int(args.rate / 20)))):
            expected = r.body / args.rate
            ahead = expected - (time.monotonic() - r.t0)
            if ahead > 0:
                time.sleep(min(ahead, 1.0))
    else:
        while r.body < args.after and r.read(min(65536, args.after - r.body if r.headers_done else 65536)):
            pass
        time.sleep(args.wait if args.mode == "stop" else args.pause)
        r.read_to_end()
    if out:
        out.close()
    print(json.dumps(r.result()), flush=True)
    sock.close()


if __name__ == "__main__":
    sys.exit(main())
