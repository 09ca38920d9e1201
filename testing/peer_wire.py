#!/usr/bin/python3
"""The on-demand peer protocol written out with struct, for tests: one encoder and one decoder per
message type and for peer_info, a UDP endpoint that speaks it, and hostile datagrams.

A datagram is the type byte and the body; integers and floats little-endian, IPv4 addresses and
ports in network order (a port travels in a 4-byte word: its 2 bytes, then 2 zero bytes).

  peer_info   id(16) observed{ip(4) port word(4)} count(1) count x {ip(4) port word(4)}
  3  find_peers         rid(16) peer_info
  4  peer_list          count(1) id(16) count x peer_info
  5  query_resource     rid(16) peer_info tick(u32) offset(u64)
  6  resource_reply     rid(16) has(1) peer_info tick(u32)
  7  piece_request      rid(16) sender(16) sequence(u32) tick(u32) count(1) progress(f32)
                        ratio(f32) count x index(u32)
  8  piece_data         rid(16) sender(16) sequence(u32) tick(u32) priority(1) index(u32)
                        length(u16) data
  9  peer_leave, 10 download_stop, 11 upload_stop: id(16)
  12 peer_introduce, 14 lan_hello, 16 tracker_keepalive: peer_info
  13 peer_hello         ack(1) peer_info
  15 resource_announce  rid(16) peer_info

  peer_wire.py seeds DIR     writes one valid datagram per type 3-16 into DIR
"""
import os
import random
import select
import socket
import struct
import sys
import time

NAMES = {3: "find_peers", 4: "peer_list", 5: "query_resource", 6: "resource_reply",
         7: "piece_request", 8: "piece_data", 9: "peer_leave", 10: "download_stop",
         11: "upload_stop", 12: "peer_introduce", 13: "peer_hello", 14: "lan_hello",
         15: "resource_announce", 16: "tracker_keepalive"}
TYPES = {name: t for t, name in NAMES.items()}
PIECE = 1024
MAX_DATAGRAM = 4096


class Truncated(ValueError):
    pass


# --- peer_info -------------------------------------------------------------------------------

def address_bytes(ip, port):
    return socket.inet_aton(ip) + struct.pack(">HH", port, 0)


def peer_info(node_id, addresses=(), observed=("0.0.0.0", 0), count=None):
    """addresses: [(ip, port)]; count: the count byte as sent (default: len(addresses))."""
    assert len(node_id) == 16
    n = len(addresses) if count is None else count
    return (node_id + address_bytes(*observed) + bytes([n]) +
            b"".join(address_bytes(ip, port) for ip, port in addresses))


def _take(buf, at, n):
    if at + n > len(buf):
        raise Truncated(f"needs {n} bytes at {at}, has {len(buf) - at}")
    return buf[at:at + n], at + n


def _address(buf, at):
    raw, at = _take(buf, at, 8)
    ip = socket.inet_ntoa(raw[:4])
    port, high = struct.unpack(">HH", raw[4:])
    return {"ip": ip, "port": port, "high": high}, at


def read_peer_info(buf, at):
    """(record, next offset); a count above 3 reads 3 addresses, as the engine reads it."""
    node_id, at = _take(buf, at, 16)
    observed, at = _address(buf, at)
    count_raw, at = _take(buf, at, 1)
    count = min(count_raw[0], 3)
    addresses = []
    for _ in range(count):
        a, at = _address(buf, at)
        addresses.append(a)
    return {"id": node_id.hex(), "observed": observed, "count": count_raw[0],
            "addresses": addresses}, at


def info_length(info):
    return 25 + 8 * min(info[24], 3)


# --- encoders --------------------------------------------------------------------------------

def find_peers(rid, info):
    return bytes([3]) + rid + info


def peer_list(entries, list_id=bytes(16), count=None):
    n = len(entries) if count is None else count
    return bytes([4, n]) + list_id + b"".join(entries)


def query_resource(rid, info, tick, offset):
    return bytes([5]) + rid + info + struct.pack("<IQ", tick, offset)


def resource_reply(rid, has, info, tick, has_byte=None):
    b = (1 if has else 0) if has_byte is None else has_byte
    return bytes([6]) + rid + bytes([b]) + info + struct.pack("<I", tick)


def piece_request(rid, sender, sequence, tick, pieces, progress=0.0, ratio=0.0, count=None):
    n = len(pieces) if count is None else count
    return (bytes([7]) + rid + sender + struct.pack("<IIBff", sequence, tick, n, progress, ratio) +
            b"".join(struct.pack("<I", p) for p in pieces))


def piece_data(rid, sender, sequence, tick, priority, index, data, length=None):
    n = len(data) if length is None else length
    return (bytes([8]) + rid + sender + struct.pack("<IIBIH", sequence, tick, priority, index, n) +
            data)


def id_message(type_, node_id):
    return bytes([type_]) + node_id


def peer_leave(node_id):
    return id_message(9, node_id)


def download_stop(node_id):
    return id_message(10, node_id)


def upload_stop(node_id):
    return id_message(11, node_id)


def peer_introduce(info):
    return bytes([12]) + info


def peer_hello(ack, info):
    return bytes([13, 1 if ack else 0]) + info


def lan_hello(info):
    return bytes([14]) + info


def resource_announce(rid, info):
    return bytes([15]) + rid + info


def tracker_keepalive(info):
    return bytes([16]) + info


# --- decoder ---------------------------------------------------------------------------------

def decode(buf):
    """A dict with "type", "name" and the fields; Truncated when the body ends early, ValueError
    for an empty or unknown datagram."""
    if not buf:
        raise ValueError("empty datagram")
    t = buf[0]
    if t not in NAMES:
        raise ValueError(f"type {t}")
    m = {"type": t, "name": NAMES[t]}
    at = 1
    if t in (3, 5, 6, 7, 8, 15):
        rid, at = _take(buf, at, 16)
        m["rid"] = rid.hex()
    if t in (3, 5, 15):
        m["peer"], at = read_peer_info(buf, at)
    if t == 4:
        raw, at = _take(buf, at, 1)
        n = raw[0]
        lid, at = _take(buf, at, 16)
        m["list_id"] = lid.hex()
        m["count"] = n
        m["entries"] = []
        for _ in range(min(n, 40)):
            e, at = read_peer_info(buf, at)
            m["entries"].append(e)
    if t == 5:
        raw, at = _take(buf, at, 12)
        m["tick"], m["offset"] = struct.unpack("<IQ", raw)
    if t == 6:
        raw, at = _take(buf, at, 1)
        m["has"] = raw[0] == 1
        m["peer"], at = read_peer_info(buf, at)
        raw, at = _take(buf, at, 4)
        m["tick"] = struct.unpack("<I", raw)[0]
    if t in (7, 8):
        sender, at = _take(buf, at, 16)
        m["sender"] = sender.hex()
        raw, at = _take(buf, at, 8)
        m["sequence"], m["tick"] = struct.unpack("<II", raw)
    if t == 7:
        raw, at = _take(buf, at, 9)
        n, m["progress"], m["ratio"] = struct.unpack("<Bff", raw)
        m["count"] = n
        m["pieces"] = []
        for _ in range(min(n, 2)):
            raw, at = _take(buf, at, 4)
            m["pieces"].append(struct.unpack("<I", raw)[0])
    if t == 8:
        raw, at = _take(buf, at, 7)
        m["priority"], m["index"], m["length"] = struct.unpack("<BIH", raw)
        data, at = _take(buf, at, m["length"])
        m["data"] = data
    if t in (9, 10, 11):
        node_id, at = _take(buf, at, 16)
        m["id"] = node_id.hex()
    if t in (12, 14, 16):
        m["peer"], at = read_peer_info(buf, at)
    if t == 13:
        raw, at = _take(buf, at, 1)
        m["ack"] = raw[0] == 1
        m["peer"], at = read_peer_info(buf, at)
    return m


def loggable(m):
    """The decoded message as JSON can take it (piece bytes as their length and a prefix)."""
    out = dict(m)
    if "data" in out:
        out["data"] = out["data"][:8].hex()
    return out


# --- an endpoint -----------------------------------------------------------------------------

class Endpoint:
    """A UDP socket bound to (host, port) (port 0: any) that sends and receives datagrams."""

    def __init__(self, host="127.0.0.1", port=0, rcvbuf=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.bind((host, port))
        self.host, self.port = self.sock.getsockname()

    def send(self, datagram, to):
        self.sock.sendto(datagram, to)

    def receive(self, timeout=2.0):
        """(bytes, (ip, port)) or None after `timeout` seconds."""
        r, _, _ = select.select([self.sock], [], [], max(timeout, 0))
        if not r:
            return None
        return self.sock.recvfrom(65536)

    def expect(self, predicate, timeout=5.0):
        """The first decodable datagram (message, source) that satisfies predicate within the
        time, else None; others are passed over."""
        deadline = time.monotonic() + timeout
        while True:
            got = self.receive(deadline - time.monotonic())
            if got is None:
                return None
            try:
                m = decode(got[0])
            except ValueError:
                continue
            if predicate(m):
                return m, got[1]

    def drain(self, seconds):
        """Every decodable message received within `seconds`, as (message, source)."""
        out = []
        deadline = time.monotonic() + seconds
        while True:
            got = self.receive(deadline - time.monotonic())
            if got is None:
                return out
            try:
                out.append((decode(got[0]), got[1]))
            except ValueError:
                pass

    def close(self):
        self.sock.close()


# --- hostile datagrams -----------------------------------------------------------------------

def samples(rid=bytes(range(16)), node_id=bytes(range(0xA0, 0xB0))):
    """One valid datagram per type 3-16, by type."""
    info = peer_info(node_id, [("127.0.0.1", 35682)], ("10.0.0.1", 35681))
    return {
        3: find_peers(rid, info),
        4: peer_list([info, peer_info(bytes(range(0xB0, 0xC0)))]),
        5: query_resource(rid, info, 0x12345678, 131072),
        6: resource_reply(rid, True, info, 0x12345678),
        7: piece_request(rid, node_id, 1, 0x12345678, [3, 9228], 50.0, 0.5),
        8: piece_data(rid, node_id, 1, 0x12345678, 7, 9228, bytes(range(57))),
        9: peer_leave(node_id),
        10: download_stop(node_id),
        11: upload_stop(node_id),
        12: peer_introduce(info),
        13: peer_hello(False, info),
        14: lan_hello(info),
        15: resource_announce(rid, info),
        16: tracker_keepalive(info),
    }


def hostile(rid, node_id, seed=24):
    """(label, datagram) batches of bad input: empty, 1 byte, 4096 random bytes, 4097 and 65507
    bytes, every type cut at every shorter length, count bytes of 0xFF, piece lengths of 1025,
    65535 and past the datagram, NaN and infinite floats, types 0-2 and 17-255. Each carries
    `rid` and `node_id` where it has them, so that it reaches the handlers."""
    rng = random.Random(seed)
    out = [("empty", b""), ("one byte", b"\x05"),
           ("4096 random", rng.randbytes(4096)), ("4097", bytes([5]) + rng.randbytes(4096)),
           ("65507", bytes([8]) + rng.randbytes(65506))]
    valid = samples(rid, node_id)
    for t, d in valid.items():
        for cut in range(1, len(d)):
            out.append((f"type {t} cut at {cut}", d[:cut]))
    info = peer_info(node_id, [("127.0.0.1", 35682)])
    ff_info = peer_info(node_id, [("127.0.0.1", 1)] * 3, count=0xFF)
    out += [("peer_info count 0xff", find_peers(rid, ff_info)),
            ("peer_list count 0xff", peer_list([info], count=0xFF)),
            ("piece_request count 0xff", piece_request(rid, node_id, 1, 1, [1, 2, 3], count=0xFF)),
            ("piece_data 1025", piece_data(rid, node_id, 1, 1, 0, 3, bytes(1025))),
            ("piece_data 65535", piece_data(rid, node_id, 1, 1, 0, 3, bytes(100), length=65535)),
            ("piece_data past the datagram", piece_data(rid, node_id, 1, 1, 0, 3, bytes(10),
                                                         length=1024))]
    for f in (float("nan"), float("inf"), float("-inf")):
        out.append((f"floats {f}", piece_request(rid, node_id, 1, 1, [3], f, f)))
    for t in list(range(0, 3)) + list(range(17, 256)):
        out.append((f"type {t}", bytes([t]) + valid[5][1:]))
    return out


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "seeds":
        os.makedirs(sys.argv[2], exist_ok=True)
        for t, d in samples().items():
            with open(os.path.join(sys.argv[2], NAMES[t]), "wb") as f:
                f.write(d)
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
