#!/usr/bin/python3
"""A stand-in for a live stream's NAT-test server, listening on two addresses A1:p and A2:p.

For each 1001 (20 bytes: session id) it sends one 1004, then connects back to the address and port
it saw, first from A2, then from A1 on a new port (1000 ms each). The first that connects gets a
1003 ('F' from A2, 'I' from A1, with the session id) and is closed; when neither does, the first
connection gets 1005 'U' with the port it came from and A2:p. On A2, a 1002 (14 bytes: a port) gets
a 1006: 'P' when the connection came from that port, else 'S'.

Modes (--mode): normal; waits_then_i (--waits 1004s, then 1005 'I'); wrong_session (the 1003 carries
another session id); second_u (the 1006 says 'U'); unknown_code (a message of code 1099 instead of
1004); close (the first connection is closed at once); silent (nothing is sent).

Standard input, one command a line:
  answer <where> <what> [bytewise] [close] [repeat:<n>]
      from now on, on every first connection (where = first: after its 1001, instead of the
      answer) or on the connection back to it from A2 (where = back: instead of the 1003; the
      first connection then gets its 1004 and is closed after the connection back) the server
      sends <what>: bytes in hex or "garbage:<n>" (n bytes 0x5a), n times with repeat; bytewise
      sends one byte per send, close closes the connection after them. Each is logged as
      scripted, with its "words" and "closed_by": client (the other end closed first), server, or
      open (neither within 10 s).
  answer normal
      the right answers again.

Options: --a1, --a2 (127.0.0.1, 127.0.0.2), --port (0: one free on both), --log. On start it prints
"port <n>" and "log <path>"; one JSON line per event: {"ms", "event": hello | second | 1003 | 1005
| 1006 | connect_back, ...}. It ends when its standard input closes."""
import argparse
import json
import os
import socket
import struct
import sys
import tempfile
import threading
import time

from nat_broker import payload, play


def ms():
    return int(time.monotonic() * 1000)


def ip_value(text):
    return struct.unpack("!I", socket.inet_aton(text))[0]


def message(code, body=b""):
    return struct.pack("<III", 12 + len(body), code, 0) + body


class Server:
    def __init__(self, args):
        self.args = args
        self.log = open(args.log, "a", buffering=1)
        self.lock = threading.Lock()
        self.listeners = []
        self.script = None  # (its command words, the bytes, bytewise, close)
        port = args.port
        for host in (args.a1, args.a2):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind((host, port))
            port = s.getsockname()[1]
            s.listen(64)
            self.listeners.append(s)
        self.port = port

    def note(self, event, **fields):
        with self.lock:
            self.log.write(json.dumps(dict(ms=ms(), event=event, **fields)) + "\n")

    @staticmethod
    def read_exactly(conn, n):
        data = b""
        while len(data) < n:
            part = conn.recv(n - len(data))
            if not part:
                return None
            data += part
        return data

    def connect_back(self, source, target):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.settimeout(1.0)
        try:
            s.bind((source, 0))
            s.connect(target)
            self.note("connect_back", source=source, target="%s:%d" % target, ok=True)
            return s
        except OSError as e:
            self.note("connect_back", source=source, target="%s:%d" % target, ok=False, error=str(e))
            s.close()
            return None

    def play_script(self, conn, script, source):
        words, data, bytewise, close = script
        closed_by = play(conn, data, bytewise, close)
        self.note("scripted", words=words, source=source, size=len(data), closed_by=closed_by)

    def first(self, conn, observed):
        mode = self.args.mode
        if mode == "close":
            return
        head = self.read_exactly(conn, 20)
        if head is None:
            return
        length, code, _, session = struct.unpack("<IIIQ", head)
        self.note("hello", source="%s:%d" % observed, length=length, code=code, session=session)
        script = self.script
        if script is not None and script[0][0] == "first":
            self.play_script(conn, script, "%s:%d" % observed)
            return
        if script is not None:
            conn.sendall(message(1004))
            back = self.connect_back(self.args.a2, observed)
            if back is not None:
                with back:
                    self.play_script(back, script, "%s:%d" % observed)
            return
        if mode == "silent":
            conn.recv(1)
            return
        if mode == "unknown_code":
            conn.sendall(message(1099))
            return
        if mode == "waits_then_i":
            conn.sendall(message(1004) * self.args.waits + message(1005, b"I" + bytes(8)))
            self.note("1005", letter="I")
            return
        conn.sendall(message(1004))
        for source, letter in ((self.args.a2, b"F"), (self.args.a1, b"I")):
            back = self.connect_back(source, observed)
            if back is None:
                continue
            sent = session + 1 if mode == "wrong_session" else session
            back.sendall(message(1003, letter + struct.pack("<Q", sent)))
            self.note("1003", letter=letter.decode(), session=sent)
            time.sleep(0.2)
            back.close()
            return
        conn.sendall(message(1005, b"U" + struct.pack("<HIH", observed[1], ip_value(self.args.a2), self.port)))
        self.note("1005", letter="U", out_port=observed[1])

    def second(self, conn, observed):
        data = self.read_exactly(conn, 14)
        if data is None:
            return
        length, code, _, port = struct.unpack("<IIIH", data)
        letter = b"P" if port == observed[1] else b"S"
        if self.args.mode == "second_u":
            letter = b"U"
        self.note("second", source="%s:%d" % observed, code=code, port=port)
        conn.sendall(message(1006, letter))
        self.note("1006", letter=letter.decode())

    def handle(self, conn, observed, index):
        try:
            conn.settimeout(10.0)
            # A1 sees first connections; A2 sees second ones (and, by chance, none else).
            if index == 0:
                self.first(conn, observed)
            else:
                self.second(conn, observed)
        except OSError:
            pass
        finally:
            time.sleep(0.2)
            conn.close()

    def serve(self, index):
        listener = self.listeners[index]
        while True:
            try:
                conn, observed = listener.accept()
            except OSError:
                return
            threading.Thread(target=self.handle, args=(conn, observed, index), daemon=True).start()

    def run(self):
        for i in range(2):
            threading.Thread(target=self.serve, args=(i,), daemon=True).start()
        print("port %d" % self.port, flush=True)
        print("log %s" % self.args.log, flush=True)
        for line in sys.stdin:
            words = line.split()
            if words[:2] == ["answer", "normal"]:
                self.script = None
            elif len(words) >= 3 and words[0] == "answer" and words[1] in ("first", "back"):
                flags = words[3:]
                repeat = [int(f[7:]) for f in flags if f.startswith("repeat:")]
                self.script = (words[1:], payload(words[2]) * (repeat[0] if repeat else 1), "bytewise" in flags,
                               "close" in flags)
            else:
                continue
            self.note("answer", words=words[1:])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--a1", default="127.0.0.1")
    parser.add_argument("--a2", default="127.0.0.2")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--log")
    parser.add_argument("--mode", default="normal")
    parser.add_argument("--waits", type=int, default=3)
    args = parser.parse_args()
    if not args.log:
        fd, args.log = tempfile.mkstemp(prefix="nat_test_server_", suffix=".log")
        os.close(fd)
    Server(args).run()


if __name__ == "__main__":
    main()
