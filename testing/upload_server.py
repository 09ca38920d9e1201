#!/usr/bin/python3
"""The upload server of the upload library's tests: the server side of its UDP protocol on one
socket, with files under a root folder, and switches that spoil what it sends.

  upload_server.py --root DIR [--bind ADDR] [--port N] [--log FILE | --no-log] [--seed N]
                   [--loss P] [--dup P] [--reorder MS [--reorder-rate P]] [--bad-crc P]
                   [--bad-session P] [--short P] [--foreign P] [--other-port KINDS] [--replay-stale]
                   [--restart-after-blocks N --down-ms T] [--final-size-bias B]

Per session: open mode 1 creates or opens a file under the root (no absolute names, no ".."), whose
base is its contiguous received prefix; size answers that prefix; data block k goes to base +
1024 k and is acknowledged with its length; open mode 2 creates the empty done marker; close
closes; bye forgets the session. Replies echo the request's sequence and type; a connect sent again
gets the same session. A request with a wrong check is dropped.

Faults (P: a probability, drawn from --seed):
  --loss P           a request is dropped, and a reply
  --dup P            a reply is sent twice
  --reorder MS       a reply (with --reorder-rate, default 0.2) is held back MS ms
  --bad-crc P        a success reply with a wrong check
  --bad-session P    a success reply (types 11-14) with another session
  --short P          a success reply cut after 12 bytes
  --foreign P        a success reply, right in all else, sent from 127.0.0.2
  --other-port KINDS the first request of each kind named (a comma list of connect, open, size,
                     data, close, marker; size names both size tasks of a session) gets a success
                     reply from a second socket on the server's own address, with a session the
                     server never gave (connect) or a size one block beyond its copy (size)
  A spoiled reply answers a request that the server did not handle: taking it would lose data.
  --replay-stale     the first marker open and the first size request after the first of a
                     session get the earlier open or size reply again; their resends are handled
  --restart-after-blocks N --down-ms T
                     after N blocks: prints "down", closes, cuts every file to its contiguous
                     prefix and forgets every session; T ms later opens the port again and prints
                     "up"
  --final-size-bias B
                     size replies after a session's first report B bytes more (B may be negative)

Prints "port <n>" and "log <path>"; logs every datagram in and out as a JSON line (unless
--no-log); ends when stdin closes."""
import argparse
import binascii
import heapq
import itertools
import json
import os
import random
import select
import socket
import struct
import sys
import tempfile
import time

CONNECT, OPEN, SIZE, DATA, CLOSE, BYE = 10, 11, 12, 13, 14, 30
HEADER = struct.Struct(">HIIH")


def crc(data):
    return binascii.crc_hqx(data, 0xFFFF)


def packet(seq, session, typ, payload=b""):
    body = struct.pack(">IIH", seq, session, typ) + payload
    return struct.pack(">H", crc(body)) + body


def reseal(data):
    return struct.pack(">H", crc(data[2:])) + data[2:]


class FileState:
    """A file under the root: its contiguous prefix and the ranges received beyond it."""

    def __init__(self, path, prefix):
        self.path = path
        self.prefix = prefix
        self.beyond = {}  # start -> end

    def wrote(self, start, end):
        if start > self.prefix:
            self.beyond[start] = max(self.beyond.get(start, start), end)
            return
        self.prefix = max(self.prefix, end)
        moved = True
        while moved:
            moved = False
            for s in list(self.beyond):
                if s <= self.prefix:
                    self.prefix = max(self.prefix, self.beyond.pop(s))
                    moved = True


class Session:
    def __init__(self, number):
        self.number = number
        self.file = None
        self.fd = -1
        self.base = 0
        self.size_requests = 0
        self.open_reply = None  # the mode 1 open reply, for --replay-stale
        self.size_reply = None
        self.replayed_open = False
        self.replayed_size = False


class Server:
    def __init__(self, args):
        self.args = args
        self.root = os.path.realpath(args.root)
        self.rng = random.Random(args.seed)
        self.log = None
        self.log_path = ""
        if not args.no_log:
            if args.log:
                self.log_path = args.log
            else:
                fd, self.log_path = tempfile.mkstemp(prefix="orvo-upload-", suffix=".jsonl")
                os.close(fd)
            self.log = open(self.log_path, "a", buffering=1)
        self.sock = self.open_socket(args.port)
        self.port = self.sock.getsockname()[1]
        self.foreign = None
        if args.foreign:
            self.foreign = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.foreign.bind(("127.0.0.2", 0))
        self.other_kinds = set(filter(None, args.other_port.split(",")))
        unknown = self.other_kinds - {"connect", "open", "size", "data", "close", "marker"}
        if unknown:
            raise SystemExit("unknown kinds for --other-port: %s" % ",".join(sorted(unknown)))
        self.other = None
        if self.other_kinds:
            self.other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.other.bind((args.bind, 0))
        self.forged = set()  # the --other-port keys already struck
        self.sessions = {}
        self.connects = {}  # (client, sequence, name) -> session
        self.files = {}  # path -> FileState
        self.numbers = itertools.count(self.rng.randrange(1, 1 << 20))
        self.blocks = 0
        self.timers = []  # (due, order, action)
        self.order = itertools.count()
        self.down_until = None

    def open_socket(self, port):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        s.bind((self.args.bind, port))
        return s

    # ---- logging ----

    def note(self, entry):
        if self.log:
            entry["t"] = round(time.monotonic(), 4)
            self.log.write(json.dumps(entry, separators=(",", ":")) + "\n")

    @staticmethod
    def describe(data, reply):
        """The fields of a request or a reply, for the log."""
        if len(data) < 12:
            return {"bytes": len(data)}
        _, seq, session, typ = HEADER.unpack_from(data)
        entry = {"type": typ, "seq": seq, "session": session, "bytes": len(data)}
        body = data[12:]
        if reply:
            if typ == DATA and len(body) >= 5:
                entry["block"] = struct.unpack_from(">I", body)[0]
                entry["result"] = body[4]
                if len(body) >= 7:
                    entry["len"] = struct.unpack_from(">H", body, 5)[0]
            elif body:
                entry["result"] = body[0]
                if typ == SIZE and len(body) >= 9:
                    high, low = struct.unpack_from(">II", body, 1)
                    entry["size"] = (high << 32) | low
        elif typ == DATA and len(body) >= 6:
            entry["block"], entry["len"] = struct.unpack_from(">IH", body)
        elif typ == OPEN and body:
            entry["mode"] = body[0]
        return entry

    # ---- sending ----

    def after(self, ms, action):
        heapq.heappush(self.timers, (time.monotonic() + ms / 1000.0, next(self.order), action))

    def chance(self, p):
        return p > 0 and self.rng.random() < p

    def send(self, data, to, note=None, sock=None):
        sock = sock or self.sock
        entry = dict(self.describe(data, True), dir="out", to="%s:%d" % to)
        if note:
            entry["note"] = note
        if self.down_until is not None:
            entry["note"] = "down"
            self.note(entry)
            return
        self.note(entry)
        try:
            sock.sendto(data, to)
        except OSError:
            pass

    def reply(self, data, to):
        """A reply as the faults let it go: lost, held back, sent twice."""
        a = self.args
        if self.chance(a.loss):
            self.note(dict(self.describe(data, True), dir="out", to="%s:%d" % to, note="lost"))
            return
        if a.reorder and self.chance(a.reorder_rate):
            self.after(a.reorder, lambda: self.send(data, to, "held"))
            return
        self.send(data, to)
        if self.chance(a.dup):
            self.send(data, to, "dup")

    def spoil(self, success, to):
        """Instead of handling a request: a spoiled copy of its success reply. True when sent."""
        a = self.args
        typ = HEADER.unpack_from(success)[3]
        if self.chance(a.bad_crc):
            bad = bytearray(success)
            bad[0] ^= 0x5A
            self.send(bytes(bad), to, "bad-crc")
            return True
        if typ != CONNECT and self.chance(a.bad_session):
            changed = bytearray(success)
            session = struct.unpack_from(">I", changed, 6)[0]
            struct.pack_into(">I", changed, 6, (session + 1) & 0xFFFFFFFF)
            self.send(reseal(bytes(changed)), to, "bad-session")
            return True
        if self.chance(a.short):
            self.send(reseal(success[:12]), to, "short")
            return True
        if self.foreign and self.chance(a.foreign):
            self.send(success, to, "foreign", self.foreign)
            return True
        return False

    def from_other_port(self, kind, key, forged, to):
        """Instead of handling a request: `forged` from the second socket, once per key of a named
        kind. True when sent."""
        if kind not in self.other_kinds or key in self.forged:
            return False
        self.forged.add(key)
        self.send(forged, to, "other-port", self.other)
        return True

    # ---- requests ----

    def safe_path(self, raw):
        try:
            text = raw.decode("gbk")
        except UnicodeDecodeError:
            return None
        text = text.replace("\\", "/")
        if not text or text.startswith("/") or "\0" in text:
            return None
        if any(part in ("..", "") for part in text.split("/")):
            return None
        return os.path.join(self.root, text)

    def file_state(self, path):
        state = self.files.get(path)
        if state is None:
            state = FileState(path, os.path.getsize(path) if os.path.exists(path) else 0)
            self.files[path] = state
        return state

    def handle(self, data, client):
        entry = dict(self.describe(data, False), dir="in")
        entry["from"] = "%s:%d" % client
        if len(data) < 12 or struct.unpack_from(">H", data)[0] != crc(data[2:]):
            entry["note"] = "bad"
            self.note(entry)
            return
        if self.chance(self.args.loss):
            entry["note"] = "lost"
            self.note(entry)
            return
        self.note(entry)
        _, seq, number, typ = HEADER.unpack_from(data)
        body = data[12:]
        if typ == CONNECT:
            self.connect(seq, body, client)
            return
        session = self.sessions.get(number)
        if typ == BYE:
            if session:
                self.forget(session)
            return
        if typ not in (OPEN, SIZE, DATA, CLOSE):
            return
        if session is None:
            refusal = packet(seq, number, typ, (body[:4] if typ == DATA else b"") + b"\x01")
            self.reply(refusal, client)
            return
        if typ == OPEN:
            self.open(session, seq, body, client)
        elif typ == SIZE:
            self.size(session, seq, client)
        elif typ == DATA:
            self.data(session, seq, body, client)
        else:
            success = packet(seq, session.number, CLOSE, b"\x00")
            if self.from_other_port("close", "close", success, client) or self.spoil(success, client):
                return
            if session.fd >= 0:
                os.close(session.fd)
                session.fd = -1
            self.reply(success, client)

    def connect(self, seq, body, client):
        if len(body) < 2 or len(body) != 2 + struct.unpack_from(">H", body)[0]:
            return
        key = (client, seq, body[2:])
        number = self.connects.get(key)
        fresh = number is None
        if fresh:
            number = next(self.numbers) & 0xFFFFFFFF
        success = packet(seq, number, CONNECT, b"\x00" + struct.pack(">I", number))
        unknown = (number + 0x10000) & 0xFFFFFFFF
        forged = packet(seq, unknown, CONNECT, b"\x00" + struct.pack(">I", unknown))
        if self.from_other_port("connect", "connect", forged, client) or self.spoil(success, client):
            return
        if fresh:
            self.connects[key] = number
            self.sessions[number] = Session(number)
        self.reply(success, client)

    def open(self, session, seq, body, client):
        if len(body) < 3 or len(body) != 3 + struct.unpack_from(">H", body, 1)[0]:
            return
        mode = body[0]
        path = self.safe_path(body[3:])
        if path is None or mode not in (1, 2):
            self.reply(packet(seq, session.number, OPEN, b"\x02"), client)
            return
        if mode == 2 and self.args.replay_stale and not session.replayed_open and session.open_reply:
            session.replayed_open = True
            self.send(session.open_reply, client, "stale")
            return
        success = packet(seq, session.number, OPEN, b"\x00")
        kind = "marker" if mode == 2 else "open"
        if self.from_other_port(kind, kind, success, client) or self.spoil(success, client):
            return
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if mode == 2:
            open(path, "wb").close()
        else:
            if session.fd >= 0:
                os.close(session.fd)
            session.fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o644)
            session.file = self.file_state(path)
            session.base = session.file.prefix
            session.open_reply = success
        self.reply(success, client)

    def size(self, session, seq, client):
        if session.file is None:
            self.reply(packet(seq, session.number, SIZE, b"\x01"), client)
            return
        if self.args.replay_stale and session.size_requests >= 1 and not session.replayed_size \
                and session.size_reply:
            session.replayed_size = True
            self.send(session.size_reply, client, "stale")
            return
        size = session.file.prefix
        if session.size_requests >= 1:
            size += self.args.final_size_bias
        size &= 0xFFFFFFFFFFFFFFFF
        success = packet(seq, session.number, SIZE, b"\x00" + struct.pack(">II", size >> 32, size & 0xFFFFFFFF))
        beyond = (size + 1024) & 0xFFFFFFFFFFFFFFFF
        forged = packet(seq, session.number, SIZE, b"\x00" + struct.pack(">II", beyond >> 32, beyond & 0xFFFFFFFF))
        if self.from_other_port("size", ("size", session.number, session.size_requests), forged, client) \
                or self.spoil(success, client):
            return
        session.size_requests += 1
        if session.size_reply is None:
            session.size_reply = success
        self.reply(success, client)

    def data(self, session, seq, body, client):
        if len(body) < 6 or session.fd < 0:
            return
        block, length = struct.unpack_from(">IH", body)
        if len(body) != 6 + length:
            return
        success = packet(seq, session.number, DATA, struct.pack(">IBH", block, 0, length))
        if self.from_other_port("data", "data", success, client) or self.spoil(success, client):
            return
        start = session.base + 1024 * block
        os.pwrite(session.fd, body[6:], start)
        session.file.wrote(start, start + length)
        self.reply(success, client)
        self.blocks += 1
        if self.args.restart_after_blocks and self.blocks == self.args.restart_after_blocks:
            self.go_down()

    def forget(self, session):
        if session.fd >= 0:
            os.close(session.fd)
        self.sessions.pop(session.number, None)

    # ---- restart ----

    def go_down(self):
        print("down", flush=True)
        self.note({"event": "down"})
        self.sock.close()
        self.down_until = time.monotonic() + self.args.down_ms / 1000.0
        for session in list(self.sessions.values()):
            self.forget(session)
        self.connects.clear()
        for state in self.files.values():
            with open(state.path, "r+b") as f:
                f.truncate(state.prefix)
            state.beyond.clear()
        self.after(self.args.down_ms, self.come_up)

    def come_up(self):
        self.sock = self.open_socket(self.port)
        self.down_until = None
        self.note({"event": "up"})
        print("up", flush=True)

    # ---- loop ----

    def run(self):
        stdin = sys.stdin.fileno()
        while True:
            now = time.monotonic()
            while self.timers and self.timers[0][0] <= now:
                heapq.heappop(self.timers)[2]()
            wait = max(0.0, self.timers[0][0] - now) if self.timers else None
            sockets = [stdin] + ([self.sock] if self.down_until is None else [])
            readable, _, _ = select.select(sockets, [], [], wait)
            if stdin in readable and not os.read(stdin, 4096):
                return
            if self.down_until is None and self.sock in readable:
                for _ in range(64):
                    try:
                        data, client = self.sock.recvfrom(4096, socket.MSG_DONTWAIT)
                    except BlockingIOError:
                        break
                    except OSError:
                        break
                    self.handle(data, client)
                    if self.down_until is not None:
                        break


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--root", required=True)
    p.add_argument("--bind", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--log", default="")
    p.add_argument("--no-log", action="store_true")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--loss", type=float, default=0.0)
    p.add_argument("--dup", type=float, default=0.0)
    p.add_argument("--reorder", type=int, default=0)
    p.add_argument("--reorder-rate", type=float, default=0.2)
    p.add_argument("--bad-crc", type=float, default=0.0)
    p.add_argument("--bad-session", type=float, default=0.0)
    p.add_argument("--short", type=float, default=0.0)
    p.add_argument("--foreign", type=float, default=0.0)
    p.add_argument("--other-port", default="")
    p.add_argument("--replay-stale", action="store_true")
    p.add_argument("--restart-after-blocks", type=int, default=0)
    p.add_argument("--down-ms", type=int, default=1000)
    p.add_argument("--final-size-bias", type=int, default=0)
    server = Server(p.parse_args())
    print("port %d" % server.port, flush=True)
    print("log %s" % server.log_path, flush=True)
    server.run()
    os._exit(0)


if __name__ == "__main__":
    main()
