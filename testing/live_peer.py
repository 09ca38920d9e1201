#!/usr/bin/python3
"""A live peer of our own, written from the protocol alone, for tests and benchmarks.

Wire (integers little-endian; IPv4 addresses as host-order numbers, so a.b.c.d travels d, c, b, a):
  peer record  30 bytes: peer_id (u32 public IPv4, u16 listen port, 6-byte MAC), public IPv4,
               local IPv4, broker IPv4, u16 broker port, NAT letter, UPnP state, u16 UPnP port
  handshake    "PEER" "1.03" u16 total_length u16 lan_rank record u8 kind; a request (kind 1) adds
               the path "<stream_id>/<program_id>" (total_length 43 + path), an answer (kind 2)
               is exactly 43 bytes
  frame        u8 type (0 message, 1 logout, 2 busy_break), u32 total_length (5 to 0xA00000),
               then a message: u8 type and its fields (see the encoders below)

What is here:
  - the codec (Record, request/answer, frame and one encoder per message, parse());
  - Peer: one connection that finished its handshake, dialled (Peer.dial) or accepted on a
    listener (Peer.accept) after registering with a tracker (register()); it keeps what the other
    side announced, answers its peer queries, and fetches data with fetch();
  - the good client's checks (check_segment, fetch_all) against the packager's files;
  - HOSTILE, the table of bad inputs, each a function of a Bench (the target and its helpers).

Command line (each prints JSON lines; every wait is bounded):
  live_peer.py fetch --target HOST:PORT ... --ids STREAM/PROGRAM --packaged DIR [--bind ADDR]
      dials every target, waits until each announced every segment of DIR/segments.json it
      lists, fetches each by kind 3 and one of them by kinds 1, 2 and 4 and compares them with the
      files; prints {"target", "segments", "acked", ...} per target and "fetched", holds the
      connections until its standard input closes, then prints "closed".
  live_peer.py hostile --target HOST:PORT --ids STREAM/PROGRAM --packaged DIR [--e2e] [--bind ADDR]
      runs the rows of HOSTILE (only those marked e2e with --e2e), one connection each; prints
      {"row", "ok", "detail"} per row and "done".
  live_peer.py loop --target HOST:PORT --ids STREAM/PROGRAM --packaged DIR --seconds S
      fetches the target's complete segments by kind 3 in turn for S seconds (each checked by MD5
      the first time); prints {"bytes", "fetches", "seconds", "cpu_ms"}.
Standard library only."""
import argparse
import fcntl
import hashlib
import json
import os
import select
import socket
import struct
import sys
import termios
import time
import urllib.request

MAGIC = b"PEER"
VERSION = b"1.03"
HANDSHAKE = 43
FRAME_HEAD = 5
MAX_FRAME = 0xA00000

BLOCK_HAVE, SEGMENT_HAVE, SEGMENT_BITMAPS, SEGMENT_DROP = 1, 2, 3, 4
DATA_REQUEST, DATA_ANSWER, DATA_BLOCK, DATA_ACK = 5, 6, 7, 8
PEER_QUERY, PEER_LIST_REPLY, POLL_SLOWDOWN = 9, 10, 12
FIXED = {BLOCK_HAVE: 29, SEGMENT_HAVE: 17, SEGMENT_DROP: 9, DATA_REQUEST: 30, DATA_ANSWER: 13, DATA_ACK: 13,
         PEER_QUERY: 3}


class ProtocolError(Exception):
    pass


class Closed(Exception):
    """The other side ended the connection."""


def ip_value(dotted):
    return struct.unpack(">I", socket.inet_aton(dotted))[0]


def ip_text(value):
    return socket.inet_ntoa(struct.pack(">I", value))


class Record:
    """A 30-byte peer record."""

    def __init__(self, ip, port, mac=b"\0" * 6, public_ip=None, local_ip=None, broker_ip=0, broker_port=0,
                 nat_type=b"R", upnp_state=b"\0", upnp_port=0):
        self.ip = ip_value(ip) if isinstance(ip, str) else ip
        self.port = port
        self.mac = bytes(mac)
        self.public_ip = self.ip if public_ip is None else public_ip
        self.local_ip = self.public_ip if local_ip is None else local_ip
        self.broker_ip, self.broker_port = broker_ip, broker_port
        self.nat_type, self.upnp_state, self.upnp_port = nat_type, upnp_state, upnp_port

    def id_bytes(self):
        return struct.pack("<IH", self.ip, self.port) + self.mac

    def key(self):
        """The order of peer ids: the address as a number, the port, then the MAC bytes."""
        return (self.ip, self.port, self.mac)

    def encode(self):
        return self.id_bytes() + struct.pack("<IIIH", self.public_ip, self.local_ip, self.broker_ip,
                                             self.broker_port) + self.nat_type + self.upnp_state + \
            struct.pack("<H", self.upnp_port)

    @classmethod
    def decode(cls, b):
        if len(b) != 30:
            raise ProtocolError("a record is 30 bytes, not %d" % len(b))
        ip, port = struct.unpack_from("<IH", b)
        public, local, broker, broker_port = struct.unpack_from("<IIIH", b, 12)
        return cls(ip, port, b[6:12], public, local, broker, broker_port, b[26:27], b[27:28],
                   struct.unpack_from("<H", b, 28)[0])

    def __eq__(self, other):
        return isinstance(other, Record) and self.encode() == other.encode()

    def __repr__(self):
        return "Record(%s:%d %s local %s %r)" % (ip_text(self.ip), self.port, self.mac.hex(),
                                                 ip_text(self.local_ip), self.nat_type)


# --- handshakes and frames --------------------------------------------------------------------

def handshake(kind, rank, record, path=b"", total=None, magic=MAGIC, version=VERSION):
    total = HANDSHAKE + len(path) if total is None else total
    return magic + version + struct.pack("<HH", total, rank) + record.encode() + bytes([kind]) + path


def path_of(stream, program):
    return ("%s/%s" % (stream, program)).encode()


def request(stream, program, rank, record, **kw):
    return handshake(1, rank, record, path_of(stream, program), **kw)


def answer(rank, record, **kw):
    return handshake(2, rank, record, **kw)


def parse_handshake(b):
    """The fields of the 43 fixed bytes of a handshake."""
    if len(b) < HANDSHAKE:
        raise ProtocolError("a handshake is at least 43 bytes")
    total, rank = struct.unpack_from("<HH", b, 8)
    return {"magic": b[:4], "version": b[4:8], "total": total, "rank": rank,
            "record": Record.decode(b[12:42]), "kind": b[42]}


def frame(payload, type_=0, total=None):
    return struct.pack("<BI", type_, len(payload) + FRAME_HEAD if total is None else total) + payload


# --- messages (each a whole frame) ------------------------------------------------------------

def block_have(start, count, first, run, block=None):
    return frame(struct.pack("<Bqqiii", BLOCK_HAVE, start, start if block is None else block, count, first, run))


def segment_have(start, size, count):
    return frame(struct.pack("<Bqii", SEGMENT_HAVE, start, size, count))


def segment_bitmaps(entries, count=None):
    """entries: (start frame, bit count, bitmap bytes)."""
    body = b"".join(struct.pack("<qi", s, n) + bits for s, n, bits in entries)
    return frame(struct.pack("<Bi", SEGMENT_BITMAPS, len(entries) if count is None else count) + body)


def segment_drop(start):
    return frame(struct.pack("<Bq", SEGMENT_DROP, start))


def data_request(kind, request_id, start, block=0, count=0):
    return frame(struct.pack("<BBQqqi", DATA_REQUEST, kind, request_id, start, block, count))


def data_answer(request_id, length):
    return frame(struct.pack("<BQi", DATA_ANSWER, request_id, length))


def data_block(request_id, transfer_id, data):
    return frame(struct.pack("<BQQ", DATA_BLOCK, request_id, transfer_id) + data)


def data_ack(transfer_id, count):
    return frame(struct.pack("<BQi", DATA_ACK, transfer_id, count))


def peer_query(direction, maximum):
    return frame(bytes([PEER_QUERY, direction, maximum]))


def peer_list_reply(known, records, n=None):
    body = b"".join(r.encode() for r in records)
    return frame(struct.pack("<Bii", PEER_LIST_REPLY, known, len(records) if n is None else n) + body)


def parse(payload):
    """(type, fields) of one message payload; ProtocolError when its length is wrong."""
    if not payload:
        raise ProtocolError("an empty message")
    t, n = payload[0], len(payload)
    if t in FIXED and n != FIXED[t]:
        raise ProtocolError("message %d of %d bytes" % (t, n))
    if t == BLOCK_HAVE:
        s, b, c, f, r = struct.unpack_from("<qqiii", payload, 1)
        return t, {"start": s, "block": b, "count": c, "first": f, "run": r}
    if t == SEGMENT_HAVE:
        s, size, c = struct.unpack_from("<qii", payload, 1)
        return t, {"start": s, "size": size, "count": c}
    if t == SEGMENT_BITMAPS:
        if n < 5:
            raise ProtocolError("segment_bitmaps of %d bytes" % n)
        count, at, entries = struct.unpack_from("<i", payload, 1)[0], 5, []
        for _ in range(max(count, 0)):
            if n - at < 12:
                raise ProtocolError("a bitmaps entry's head is cut")
            s, bits = struct.unpack_from("<qi", payload, at)
            size = (bits + 7) // 8
            if bits < 0 or n - at - 12 < size:
                raise ProtocolError("a bitmaps entry's bits are cut")
            entries.append((s, bits, payload[at + 12:at + 12 + size]))
            at += 12 + size
        if at != n:
            raise ProtocolError("bytes after the bitmaps")
        return t, {"entries": entries}
    if t == SEGMENT_DROP:
        return t, {"start": struct.unpack_from("<q", payload, 1)[0]}
    if t == DATA_REQUEST:
        kind, rid, s, b, c = struct.unpack_from("<BQqqi", payload, 1)
        return t, {"kind": kind, "id": rid, "start": s, "block": b, "count": c}
    if t == DATA_ANSWER:
        rid, length = struct.unpack_from("<Qi", payload, 1)
        return t, {"id": rid, "length": length}
    if t == DATA_BLOCK:
        if n <= 17:
            raise ProtocolError("data_block of %d bytes" % n)
        rid, tid = struct.unpack_from("<QQ", payload, 1)
        return t, {"id": rid, "transfer": tid, "data": payload[17:]}
    if t == DATA_ACK:
        tid, count = struct.unpack_from("<Qi", payload, 1)
        return t, {"transfer": tid, "count": count}
    if t == PEER_QUERY:
        return t, {"direction": payload[1], "max": payload[2]}
    if t == PEER_LIST_REPLY:
        if n <= 8:
            raise ProtocolError("peer_list_reply of %d bytes" % n)
        known, count = struct.unpack_from("<ii", payload, 1)
        if count < 0 or n != 9 + 30 * count:
            raise ProtocolError("peer_list_reply of %d bytes for %d records" % (n, count))
        return t, {"known": known, "records": [Record.decode(payload[9 + 30 * i:39 + 30 * i]) for i in range(count)]}
    if t == POLL_SLOWDOWN:
        return t, {"text": payload[1:]}
    raise ProtocolError("message type %d" % t)


# --- connections ------------------------------------------------------------------------------

class Conn:
    """A TCP connection with bounded reads."""

    def __init__(self, sock):
        self.sock = sock
        self.buffer = bytearray()
        self.received = 0

    @classmethod
    def dial(cls, host, port, bind=None, timeout=5.0):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if bind:
            s.bind((bind, 0))
        s.settimeout(timeout)
        s.connect((host, port))
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return cls(s)

    def send(self, data):
        self.sock.settimeout(20.0)
        self.sock.sendall(data)

    def _fill(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("nothing within the time allowed")
        readable, _, _ = select.select([self.sock], [], [], left)
        if not readable:
            raise TimeoutError("nothing within the time allowed")
        try:
            chunk = self.sock.recv(1 << 20)
        except ConnectionResetError:
            raise Closed("reset") from None
        if not chunk:
            raise Closed("closed")
        self.received += len(chunk)
        self.buffer += chunk

    def _take(self, start, end):
        out = bytes(self.buffer[start:end])
        del self.buffer[:end]
        return out

    def read_exact(self, n, timeout=10.0):
        deadline = time.monotonic() + timeout
        while len(self.buffer) < n:
            self._fill(deadline)
        return self._take(0, n)

    def read_frame(self, timeout=10.0):
        """(frame type, payload) of the next frame. A large payload is a memoryview of a buffer
        of its own, read straight into it."""
        deadline = time.monotonic() + timeout
        while len(self.buffer) < FRAME_HEAD:
            self._fill(deadline)
        type_, total = struct.unpack_from("<BI", self.buffer)
        if type_ in (1, 2):
            del self.buffer[:FRAME_HEAD]
            return type_, b""
        if type_ != 0 or total < FRAME_HEAD or total > MAX_FRAME:
            raise ProtocolError("a frame of type %d and total_length %d" % (type_, total))
        if len(self.buffer) >= total:
            return 0, self._take(FRAME_HEAD, total)
        whole = bytearray(total)
        view = memoryview(whole)
        have = len(self.buffer)
        view[:have] = self.buffer
        self.buffer.clear()
        while have < total:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.sock], [], [], left)[0]:
                raise TimeoutError("a frame did not arrive in the time allowed")
            try:
                n = self.sock.recv_into(view[have:])
            except ConnectionResetError:
                raise Closed("reset") from None
            if n == 0:
                raise Closed("closed")
            self.received += n
            have += n
        return 0, view[FRAME_HEAD:]

    def closed_within(self, timeout):
        """Whether the other side closes within `timeout` seconds; what it sends meanwhile is
        read and dropped (self.received counts it)."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                self._fill(deadline)
            except Closed:
                return True
            except (TimeoutError, OSError):
                return False
            self.buffer.clear()

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


class Peer:
    """One connection whose handshake is done. It keeps what the other side announced (bitmaps
    per segment, in arrival order the have/drop messages and every message type), answers its peer
    queries with this peer's known records, and fetches data."""

    def __init__(self, conn, record, rank, remote, remote_rank):
        self.conn = conn
        self.record = record
        self.rank = rank
        self.remote = remote
        self.remote_rank = remote_rank
        self.bitmaps = {}      # start frame -> (bit count, set of block indexes)
        self.events = []       # (type, fields) of every message, in order
        self.times = []        # when each of them arrived (time.monotonic())
        self.lists = []        # peer_list_reply fields, in order
        self.known = [record]  # what a peer query is told
        self.acked = 0         # bytes this peer acknowledged
        self._next_id = 1
        self._pending = []     # data answers and blocks not yet taken

    @classmethod
    def dial(cls, host, port, stream, program, record, rank=0, bind=None, timeout=10.0):
        conn = Conn.dial(host, port, bind=bind)
        conn.send(request(stream, program, rank, record))
        h = parse_handshake(conn.read_exact(HANDSHAKE, timeout))
        if (h["magic"], h["version"], h["total"], h["kind"]) != (MAGIC, VERSION, HANDSHAKE, 2):
            raise ProtocolError("not an answer: %r" % h)
        return cls(conn, record, rank, h["record"], h["rank"])

    @classmethod
    def accept(cls, listener, stream, program, record, rank=0, timeout=30.0, reply=None):
        """Takes the next connection on `listener` and its request; answers it with `reply` (the
        bytes to send, by default a valid answer). (Peer, the request's fields and path)."""
        listener.settimeout(timeout)
        s, _ = listener.accept()
        conn = Conn(s)
        head = conn.read_exact(HANDSHAKE, timeout)
        h = parse_handshake(head)
        path = conn.read_exact(max(h["total"] - HANDSHAKE, 0), timeout)
        conn.send(answer(rank, record) if reply is None else reply)
        return cls(conn, record, rank, h["record"], h["rank"]), h, path

    def new_id(self):
        self._next_id += 1
        return self._next_id

    def pump(self, timeout=10.0):
        """Reads and handles one message; returns its (type, fields)."""
        type_, payload = self.conn.read_frame(timeout)
        self.times.append(time.monotonic())
        if type_ != 0:
            self.events.append((-type_, {}))
            return -type_, {}
        t, f = parse(payload)
        self.events.append((t, f) if t != DATA_BLOCK else (t, {"id": f["id"], "length": len(f["data"])}))
        if t == SEGMENT_BITMAPS:
            for s, n, bits in f["entries"]:
                self.bitmaps[s] = (n, {i for i in range(n) if bits[i // 8] >> (i % 8) & 1})
        elif t == SEGMENT_HAVE:
            n = self.bitmaps.get(f["start"], (0, set()))[0] or f["count"]
            self.bitmaps[f["start"]] = (n, set(range(n)))
        elif t == BLOCK_HAVE:
            n, bits = self.bitmaps.get(f["start"], (0, set()))
            n = n or f["count"]
            bits = bits | {i for i in range(max(f["first"], 0), min(f["first"] + f["run"], n))}
            self.bitmaps[f["start"]] = (n, bits)
        elif t == SEGMENT_DROP:
            self.bitmaps.pop(f["start"], None)
        elif t == PEER_QUERY:
            self.conn.send(peer_list_reply(len(self.known), []))
        elif t == PEER_LIST_REPLY:
            self.lists.append(f)
        elif t in (DATA_ANSWER, DATA_BLOCK):
            self._pending.append((t, f))
        return t, f

    def until(self, predicate, timeout=30.0):
        """Pumps messages until predicate() holds; False at the deadline."""
        deadline = time.monotonic() + timeout
        while not predicate():
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            try:
                self.pump(min(left, 1.0))
            except TimeoutError:
                pass
        return True

    def complete(self, start):
        n, bits = self.bitmaps.get(start, (0, set()))
        return n > 0 and len(bits) == n

    def _take(self, type_, request_id, deadline):
        while True:
            for i, (t, f) in enumerate(self._pending):
                if t == type_ and f["id"] == request_id:
                    del self._pending[i]
                    return f
            self.pump(max(deadline - time.monotonic(), 0.001))

    def fetch(self, kind, start, block=0, count=0, timeout=30.0, ack=True):
        """The data of one request (bytes, or a memoryview for large data): b"" when the answer
        says 0. Each block is acknowledged before this returns, unless ack is False."""
        rid = self.new_id()
        self.conn.send(data_request(kind, rid, start, block, count))
        deadline = time.monotonic() + timeout
        a = self._take(DATA_ANSWER, rid, deadline)
        if a["length"] == 0:
            return b""
        b = self._take(DATA_BLOCK, rid, deadline)
        if len(b["data"]) != a["length"]:
            raise ProtocolError("announced %d bytes, sent %d" % (a["length"], len(b["data"])))
        if ack:
            self.conn.send(data_ack(b["transfer"], len(b["data"])))
            self.acked += len(b["data"])
        self.last_transfer = b["transfer"]
        return b["data"]

    def sent_types(self):
        return [t for t, _ in self.events]

    def close(self):
        self.conn.close()


def listen(host, port=0, backlog=64):
    """A listening socket on host (port 0: any free one)."""
    lst = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lst.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lst.bind((host, port))
    lst.listen(backlog)
    return lst


def register(tracker, media_id, record, timeout=10.0):
    """Announces `record` to a tracker at "host:port" as the service does; the reply body."""
    url = "http://%s/track?version=2&media_id=%s&peer_id=%s&cmd=keep&peer_addr=%s" % (
        tracker, media_id, record.id_bytes().hex().upper(), record.encode()[12:].hex().upper())
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return r.read()


# --- the good client --------------------------------------------------------------------------

def load_listing(packaged):
    with open(os.path.join(packaged, "segments.json")) as f:
        listing = json.load(f)
    folder = os.path.join(packaged, listing["path"])
    return listing, {s["start_frame"]: os.path.join(folder, s["name"]) for s in listing["segments"]}


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def header_of(seg):
    """(base frame, [block frames], [(offset, length)] in the file) from a segment's header."""
    base, n = struct.unpack_from("<qi", seg, 12)
    h = (n + 4) * 8
    entries = [struct.unpack_from("<Ii", seg, 24 + 8 * i) for i in range(n + 1)]
    frames = [base + entries[i][0] for i in range(n)]
    spans = [(h + entries[i][1], entries[i + 1][1] - entries[i][1]) for i in range(n)]
    return base, frames, spans


def check_segment(peer, start, file_bytes, kinds=(1, 2, 3, 4)):
    """Fetches one segment by the kinds asked for and compares every answer with the file's
    bytes; the problems found (empty when all is byte-identical)."""
    problems = []
    _, frames, spans = header_of(file_bytes)
    if 1 in kinds:
        header = bytes(peer.fetch(1, start))
        if header != file_bytes[:len(frames) * 8 + 32]:
            problems.append("kind 1 of %d differs" % start)
        else:
            _, frames, spans = header_of(header + file_bytes[len(header):])
    if 2 in kinds:
        for f, (at, n) in zip(frames, spans):
            if peer.fetch(2, start, f) != file_bytes[at:at + n]:
                problems.append("kind 2 of %d frame %d differs" % (start, f))
        if peer.fetch(2, start, frames[-1] + 1000000) != b"":
            problems.append("kind 2 of a frame that is no block was answered")
    if 3 in kinds and peer.fetch(3, start) != file_bytes:
        problems.append("kind 3 of %d differs" % start)
    if 4 in kinds:
        for run in sorted({1, min(3, len(frames)), len(frames)}):
            at, _ = spans[0]
            end = spans[run - 1][0] + spans[run - 1][1]
            if peer.fetch(4, start, frames[0], run) != file_bytes[at:end]:
                problems.append("kind 4 of %d run %d differs" % (start, run))
    return problems


def fetch_all(peer, starts, files, detail_starts=1):
    """Kind 3 of every start; the first `detail_starts` also by kinds 1, 2 and 4. Problems found."""
    problems = []
    for i, start in enumerate(starts):
        data = read_file(files[start])
        problems += check_segment(peer, start, data, (1, 2, 3, 4) if i < detail_starts else (3,))
    return problems


# --- the hostile table ------------------------------------------------------------------------

class Bench:
    """What a hostile row needs: the target, the ids, a held segment, fresh identities, and
    listeners the target can be sent to (through a good peer's list)."""

    def __init__(self, host, port, stream, program, held=None, bind=None, good=None, listen_host=None):
        self.host, self.port, self.stream, self.program = host, port, stream, program
        self.held = held            # (start frame, file bytes) of a segment the target holds whole
        self.bind = bind
        self.good = good            # a ready Peer that stays connected, when the runner has one
        self.listen_host = listen_host
        self.n = 0
        self.peers = []             # every Peer the rows dialled, for the bytes they acknowledged

    def record(self):
        self.n += 1
        ip = self.bind or "127.0.0.1"
        return Record(ip, 30000 + self.n % 30000, bytes([0xB0, 0, 0, 0, self.n >> 8 & 0xFF, self.n & 0xFF]))

    def raw(self):
        return Conn.dial(self.host, self.port, bind=self.bind)

    def peer(self):
        p = Peer.dial(self.host, self.port, self.stream, self.program, self.record(), 0, bind=self.bind)
        self.peers.append(p)
        return p

    def acked(self):
        """Bytes the rows' peers (and the good one) acknowledged, so counted by the target."""
        return sum(p.acked for p in self.peers) + (self.good.acked if self.good else 0)

    def request(self, **kw):
        return request(self.stream, self.program, 0, self.record(), **kw)


def refused_silently(conn, timeout=10.0):
    """Closed with nothing sent back."""
    closed = conn.closed_within(timeout)
    return closed and conn.received == 0, "closed %s after %d bytes" % (closed, conn.received)


def closes(peer, timeout=10.0):
    closed = peer.conn.closed_within(timeout)
    return closed, "closed" if closed else "still open"


def _on_peer(body):
    """A row on a peer of its own, dialled and closed around body(bench, peer)."""
    def run(b):
        p = b.peer()
        try:
            return body(b, p)
        finally:
            p.close()
    return run


def _handshake_row(make):
    def run(b):
        c = b.raw()
        c.send(make(b))
        try:
            return refused_silently(c)
        finally:
            c.close()
    return run


def _path(b, delta):
    p = path_of(b.stream, b.program)
    return p[:-1] if delta < 0 else p + b"x"


def _message_row(data_of, expect_close=True):
    def body(b, p):
        p.conn.send(data_of(b))
        return closes(p) if expect_close else (not p.conn.closed_within(2.0), "open")
    return _on_peer(body)


def _answered_zero(make_request):
    def body(b, p):
        p.conn.send(make_request(b))
        p.until(lambda: any(t == DATA_ANSWER for t, _ in p.events), 10.0)
        got = [f for t, f in p.events if t == DATA_ANSWER]
        return got == [{"id": 5, "length": 0}] and not p.conn.closed_within(1.0), "answers %r" % got
    return _on_peer(body)


def _silent(b):
    c = b.raw()
    try:
        t0 = time.monotonic()
        closed = c.closed_within(13.0)
        spent = time.monotonic() - t0
        return closed and 9.5 <= spent <= 12.5 and c.received == 0, "closed %s after %.2f s" % (closed, spent)
    finally:
        c.close()


def _dialled(reply_of):
    """The target dials a listener it hears of from the good peer's list, and gets `reply_of`."""
    def run(b):
        if not b.good or not b.listen_host:
            return True, "skipped: no good peer or listen address"
        lst = listen(b.listen_host)
        try:
            me = Record(b.listen_host, lst.getsockname()[1], b"\xD1\0\0\0\0" + bytes([b.n & 0xFF]))
            b.n += 1
            b.good.conn.send(peer_list_reply(2, [me]))
            peer, h, path = Peer.accept(lst, b.stream, b.program, me, reply=reply_of(me))
            try:
                return closes(peer)
            finally:
                peer.close()
        finally:
            lst.close()
    return run


def header_len(seg):
    return (struct.unpack_from("<i", seg, 20)[0] + 4) * 8


def _first_transfer_ack(count_of):
    """A request whose block is taken, then an ack made by count_of(transfer id, bytes)."""
    def body(b, p):
        start, data = b.held
        got = p.fetch(3, start, ack=False)
        if got != data:
            return False, "the segment itself differs"
        p.conn.send(count_of(p.last_transfer, len(got)))
        return closes(p)
    return _on_peer(body)


@_on_peer
def _repeated_ack(b, p):
    p.fetch(1, b.held[0])
    p.conn.send(data_ack(p.last_transfer, 1))
    return closes(p)


def _sent_out(sock, timeout):
    """Waits until the other side's kernel holds every byte written to sock (nothing unacknowledged
    in sock's send queue); False at the deadline."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, b"\0" * 4))[0] == 0:
            return True
        time.sleep(0.01)
    return False


def _caught_up(peer, timeout=30.0):
    """Whether the target, within `timeout`, has handled what waited on its sockets when this was
    called. Three peer queries on `peer`, each sent once the one before is answered: the target
    answers each in a later pass of its one loop than the one before, the second's pass began after
    the first query was sent, and the third's after that pass ended."""
    deadline = time.monotonic() + timeout
    for _ in range(3):
        before = len(peer.lists)
        peer.conn.send(peer_query(0, 0))
        if not peer.until(lambda: len(peer.lists) > before, max(deadline - time.monotonic(), 0.001)):
            return False
    return True


def _never_reading(b):
    if not b.good:
        return True, "skipped: no good peer"
    start, data = b.held
    c = b.raw()
    try:
        c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        c.send(request(b.stream, b.program, 0, b.record()))
        # The handshake's answer, unread, says the connection is one the target watches.
        if not select.select([c.sock], [], [], 30.0)[0]:
            return False, "no answer to the handshake"
        c.send(b"".join(data_request(3, 100 + i, start) for i in range(1000)))
        # Nothing is read before the target has handled every request: a loaded target may take
        # seconds over them, and a read before it is done would let it go on answering.
        if not _sent_out(c.sock, 30.0) or not _caught_up(b.good):
            return False, "the target does not take up the requests"
        closed = c.closed_within(30.0)
        sent = c.received
        # It stopped long before 1000 answers: about 16 MiB (and what the sockets held) at most.
        return closed and sent < 16 * 2 ** 20 + 16 * len(data), "closed %s after %d bytes" % (closed, sent)
    finally:
        c.close()


def _many_peers(b):
    """5000 new peers at one listener; the table stops at 4096 and at most 5 connects come per
    second."""
    if not b.listen_host:
        return True, "skipped: no listen address"
    lst = listen(b.listen_host)
    lst.setblocking(False)
    port = lst.getsockname()[1]
    records = [Record(b.listen_host, port, struct.pack(">HI", 0xE000, i)) for i in range(5000)]
    p = b.peer()
    accepted, held = [], []
    try:
        p.conn.send(peer_list_reply(5000, records))
        p.conn.send(peer_query(0, 0))
        if not p.until(lambda: p.lists, 10.0):
            return False, "no reply to the query"
        known = p.lists[-1]["known"]
        deadline = time.monotonic() + 6.0
        while time.monotonic() < deadline:
            r, _, _ = select.select([lst], [], [], 0.1)
            if r:
                try:
                    s, _ = lst.accept()
                    held.append(s)
                    accepted.append(time.monotonic())
                except BlockingIOError:
                    pass
        worst = max((sum(1 for t in accepted if a <= t < a + 1.0) for a in accepted), default=0)
        open_ = not p.conn.closed_within(0.5)
        return known <= 4096 and worst <= 5 and open_ and accepted != [], \
            "table %d, %d connects, at most %d in a second" % (known, len(accepted), worst)
    finally:
        for s in held:
            s.close()
        lst.close()
        p.close()


def _claims_good_id(b):
    if not b.good:
        return True, "skipped: no good peer"
    c = b.raw()
    try:
        c.send(request(b.stream, b.program, 0, b.good.record))
        c.closed_within(2.0)
        start, data = b.held
        ok = b.good.fetch(3, start) == data
        return ok, "the good peer still fetches: %s" % ok
    finally:
        c.close()


@_on_peer
def _block_acked(b, p):
    p.conn.send(data_block(9, 0x55, b"y" * 40))
    p.until(lambda: any(t == DATA_ACK for t, _ in p.events), 10.0)
    acks = [f for t, f in p.events if t == DATA_ACK]
    return acks == [{"transfer": 0x55, "count": 40}] and not p.conn.closed_within(1.0), "acks %r" % acks


@_on_peer
def _two_then_first(b, p):
    start, data = b.held
    p.conn.send(data_request(1, 11, start) + data_request(3, 12, start))
    if not p.until(lambda: sum(1 for t, _ in p.events if t == DATA_BLOCK) == 2, 20.0):
        return False, "answers %r" % p.sent_types()
    transfers = [f for t, f in p._pending if t == DATA_BLOCK]
    p.conn.send(data_ack(transfers[0]["transfer"], len(transfers[0]["data"])))
    closed, what = closes(p)
    return closed and [len(f["data"]) for f in transfers] == [header_len(data), len(data)], what


# Each row: (name, marked for the namespace run, function of a Bench -> (ok, detail)).
HOSTILE = [
    ("total_length 1024 (only 43 bytes)", True, _handshake_row(lambda b: b.request(total=1024)[:43])),
    ("total_length 40", False, _handshake_row(lambda b: b.request(total=40)[:43])),
    ("the path one byte short", False,
     _handshake_row(lambda b: handshake(1, 0, b.record(), _path(b, -1)))),
    ("the path one byte long", False,
     _handshake_row(lambda b: handshake(1, 0, b.record(), _path(b, +1)))),
    ("another stream", False,
     _handshake_row(lambda b: request(b.stream + "x", b.program, 0, b.record()))),
    ("no '/'", False,
     _handshake_row(lambda b: handshake(1, 0, b.record(), path_of(b.stream, b.program).replace(b"/", b"_")))),
    ("PEEX", False, _handshake_row(lambda b: b.request(magic=b"PEEX"))),
    ("1.02", False, _handshake_row(lambda b: b.request(version=b"1.02"))),
    ("kind 2", False, _handshake_row(lambda b: handshake(2, 0, b.record(), path_of(b.stream, b.program)))),
    ("a data_request frame instead of a handshake", False,
     _handshake_row(lambda b: data_request(3, 1, 0) * 2)),
    ("nothing after connecting", True, _silent),
    ("dialled: a 44-byte answer", False, _dialled(lambda me: answer(0, me, total=44) + b"x")),
    ("dialled: frames before the answer", False, _dialled(lambda me: peer_query(1, 5) + answer(0, me))),
    ("a frame of total_length 0", False, _message_row(lambda b: struct.pack("<BI", 0, 0) + b"\0" * 8)),
    ("a frame of total_length 4", False, _message_row(lambda b: struct.pack("<BI", 0, 4) + b"\0" * 8)),
    ("a frame of type 3", False, _message_row(lambda b: frame(b"\x09\x01\x05", type_=3))),
    ("type 0 of 0xA00001", True, _message_row(lambda b: struct.pack("<BI", 0, 0xA00001) + b"\0" * 16)),
    ("an empty payload", False, _message_row(lambda b: frame(b""))),
] + [
    ("message %d of %d bytes" % (t, n + d), False,
     _message_row(lambda b, t=t, n=n, d=d: frame(bytes([t]) + b"\0" * (n + d - 1))))
    for t, n in sorted(FIXED.items()) for d in (-1, 1)
] + [
    ("message type %d" % t, False, _message_row(lambda b, t=t: frame(bytes([t]) + b"\0" * 12)))
    for t in (0, 11, 13, 255)
] + [
    ("block_have count -1", False, _message_row(lambda b: block_have(5000, -1, 0, 1))),
    ("block_have count 0x7FFFFFFF", False, _message_row(lambda b: block_have(5000, 0x7FFFFFFF, 0, 0x7FFFFFFF))),
    ("segment_have count -1", False, _message_row(lambda b: segment_have(5000, 10, -1))),
    ("segment_have count 0x7FFFFFFF", False, _message_row(lambda b: segment_have(5000, 10, 0x7FFFFFFF))),
    ("segment_bitmaps of 4 bytes", False, _message_row(lambda b: frame(b"\x03\0\0\0"))),
    ("segment_bitmaps n = -1", False, _message_row(lambda b: segment_bitmaps([(5000, -1, b"")]))),
    ("segment_bitmaps n = 0x7FFFFFF9", False,
     _message_row(lambda b: segment_bitmaps([(5000, 0x7FFFFFF9, b"\xff" * 64)]))),
    ("segment_bitmaps count 10^9 with one entry", True,
     _message_row(lambda b: segment_bitmaps([(5000, 8, b"\xff")], count=10 ** 9))),
    ("kind 4 count 0", False, _message_row(lambda b: data_request(4, 5, b.held[0], b.held[0], 0))),
    ("kind 4 count -1", False, _message_row(lambda b: data_request(4, 5, b.held[0], b.held[0], -1))),
    ("kind 4 count 0x7FFFFFFF", False,
     _message_row(lambda b: data_request(4, 5, b.held[0], b.held[0], 0x7FFFFFFF))),
] + [
    ("kind %d for a held segment" % k, False, _message_row(lambda b, k=k: data_request(k, 5, b.held[0], b.held[0], 1)))
    for k in (0, 5, 255)
] + [
    ("kind 2 for a frame that is no block", False,
     _answered_zero(lambda b: data_request(2, 5, b.held[0], b.held[0] + 1000000, 1))),
] + [
    ("kind %d for an absent segment" % k, False, _answered_zero(lambda b, k=k: data_request(k, 5, 0x7FFF0000, 0, 1)))
    for k in (1, 2, 3, 4, 0, 255)
] + [
    ("data_answer for any id", False, _message_row(lambda b: data_answer(0xABCDEF, 77), expect_close=False)),
    ("a data_block of 18 bytes", False, _block_acked),
    ("a data_block of 17 bytes", False, _message_row(lambda b: data_block(1, 2, b""))),
    ("two requests, then the first data_ack", False, _two_then_first),
    ("1000 kind-3 requests, never reading", True, _never_reading),
    ("data_ack of a wrong id", True, _first_transfer_ack(lambda t, n: data_ack(t + 1, n))),
    ("data_ack repeated", True, _repeated_ack),
    ("data_ack with none outstanding", True, _message_row(lambda b: data_ack(0, 0))),
    ("data_ack of more bytes than sent", True, _first_transfer_ack(lambda t, n: data_ack(t, n + 1))),
    ("data_ack of -1 bytes", True, _first_transfer_ack(lambda t, n: data_ack(t, -1))),
    ("peer_list_reply of length 8", False, _message_row(lambda b: frame(b"\x0a" + b"\0" * 7))),
    ("peer_list_reply n = 2 with one record", False,
     _message_row(lambda b: peer_list_reply(2, [b.record()], n=2))),
    ("peer_list_reply n = 143165577 in 23 bytes", False,
     _message_row(lambda b: frame(struct.pack("<Bii", 10, 3, 143165577) + b"\0" * 14))),
    ("peer_list_reply of 5000 new peers at one listener", False, _many_peers),
    ("a handshake claiming the good peer's id", False, _claims_good_id),
]


def run_hostile(bench, e2e_only=False, after=None, out=None):
    """Runs the rows; after(name) is called after each (the runner's own checks). The rows' results."""
    results = []
    for name, e2e, fn in HOSTILE:
        if e2e_only and not e2e:
            continue
        try:
            ok, detail = fn(bench)
        except (OSError, ProtocolError, TimeoutError, Closed) as e:
            ok, detail = False, "%s: %s" % (type(e).__name__, e)
        if after:
            extra = after(name)
            if extra:
                ok, detail = False, detail + "; " + extra
        results.append({"row": name, "ok": ok, "detail": detail})
        if out:
            out.write(json.dumps(results[-1]) + "\n")
            out.flush()
    return results


# --- command line -----------------------------------------------------------------------------

def _target(text):
    host, _, port = text.rpartition(":")
    return host, int(port)


def _ids(text):
    stream, _, program = text.partition("/")
    return stream, program


def _main_fetch(args):
    stream, program = _ids(args.ids)
    listing, files = load_listing(args.packaged)
    wanted = [s["start_frame"] for s in listing["segments"]]
    if args.starts:
        wanted = [int(x) for x in args.starts.split(",")]
    peers = []
    for i, t in enumerate(args.target):
        host, port = _target(t)
        rec = Record(args.bind or "127.0.0.1", 31000 + i, b"\xF0\0\0\0\0" + bytes([i]))
        peers.append((t, Peer.dial(host, port, stream, program, rec, 0, bind=args.bind)))
    for t, p in peers:
        complete = p.until(lambda: all(p.complete(s) for s in wanted), args.timeout)
        announced = sorted(s for s in p.bitmaps if p.complete(s))
        problems = [] if complete else ["not every segment was announced complete: %r" % sorted(p.bitmaps)]
        problems += fetch_all(p, announced, files)
        print(json.dumps({"target": t, "segments": len(announced), "acked": p.acked, "problems": problems,
                          "types": sorted(set(p.sent_types()))}), flush=True)
    print("fetched", flush=True)
    # Held (and still answering queries) until told to go.
    while True:
        r, _, _ = select.select([sys.stdin] + [p.conn.sock for _, p in peers], [], [], 1.0)
        if sys.stdin in r and not sys.stdin.readline():
            break
        for _, p in peers:
            if p.conn.sock in r:
                try:
                    p.pump(0.5)
                except (TimeoutError, Closed, ProtocolError):
                    pass
    for _, p in peers:
        p.close()
    print("closed", flush=True)
    return 0


def _main_hostile(args):
    stream, program = _ids(args.ids)
    host, port = _target(args.target[0])
    listing, files = load_listing(args.packaged)
    start = listing["segments"][0]["start_frame"]
    bench = Bench(host, port, stream, program, (start, read_file(files[start])), bind=args.bind,
                  listen_host=args.bind)
    good = bench.peer()
    good.until(lambda: good.complete(start), 30.0)
    bench.good = good
    results = run_hostile(bench, e2e_only=args.e2e, out=sys.stdout)
    good.close()
    print(json.dumps({"acked": bench.acked()}), flush=True)
    print("done", flush=True)
    return 0 if all(r["ok"] for r in results) else 1


def timed_fetches(fetch, keys, digests, seconds):
    """Calls fetch(key) for the keys in turn for `seconds`, checking each key's data against its
    MD5 the first time. {"bytes", "fetches", "seconds", "cpu_ms"}, or {"error"} at a mismatch."""
    checked, total, fetches = set(), 0, 0
    cpu0, t0 = os.times(), time.monotonic()
    while time.monotonic() - t0 < seconds:
        key = keys[fetches % len(keys)]
        data = fetch(key)
        if key not in checked:
            if hashlib.md5(data).hexdigest() != digests[key]:
                return {"error": "%s differs" % (key,)}
            checked.add(key)
        total += len(data)
        fetches += 1
    spent, cpu1 = time.monotonic() - t0, os.times()
    return {"bytes": total, "fetches": fetches, "seconds": spent,
            "cpu_ms": round((cpu1.user - cpu0.user + cpu1.system - cpu0.system) * 1000)}


def _main_loop(args):
    stream, program = _ids(args.ids)
    host, port = _target(args.target[0])
    listing, files = load_listing(args.packaged)
    digests = {s: hashlib.md5(read_file(p)).hexdigest() for s, p in files.items()}
    rec = Record(args.bind or "127.0.0.1", 32000 + os.getpid() % 30000, struct.pack(">HI", 0xC0, os.getpid()))
    p = Peer.dial(host, port, stream, program, rec, 0, bind=args.bind)
    p.until(lambda: any(p.complete(s) for s in files) and all(p.complete(s) for s in p.bitmaps), 30.0)
    starts = sorted(s for s in p.bitmaps if p.complete(s))
    result = timed_fetches(lambda s: p.fetch(3, s), starts, digests, args.seconds)
    print(json.dumps(result), flush=True)
    p.close()
    return 1 if "error" in result else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("command", choices=("fetch", "hostile", "loop"))
    parser.add_argument("--target", action="append", required=True)
    parser.add_argument("--ids", required=True, metavar="STREAM/PROGRAM")
    parser.add_argument("--packaged", required=True)
    parser.add_argument("--bind")
    parser.add_argument("--starts", help="start frames to wait for and fetch (default: the whole listing)")
    parser.add_argument("--timeout", type=float, default=120.0)
    parser.add_argument("--e2e", action="store_true")
    parser.add_argument("--seconds", type=float, default=20.0)
    args = parser.parse_args()
    return {"fetch": _main_fetch, "hostile": _main_hostile, "loop": _main_loop}[args.command](args)


if __name__ == "__main__":
    sys.exit(main())
