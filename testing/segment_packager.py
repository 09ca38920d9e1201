#!/usr/bin/python3
"""Cuts an FLV into the live service's segment files, as a stream's HTTP source server holds them.

  segment_packager.py IN.flv OUT_DIR [--interval 4] [--first-frame 1000] [--path live/prog/]
                      [--create-time 1700000000] [--csid 5] [--corrupt KIND:INDEX ...]

Writes OUT_DIR/<path>meta.dat (the onMetaData script tags, as type-18 blocks), one file per
segment named by its start frame as 16 upper-case hex digits + ".dat", and OUT_DIR/segments.json,
the list a time-server fixture serves:

  {"path": "<path>", "meta": {...}, "segments": [{"name", "create_time", "start_frame",
   "end_frame", "count", "rate", "size", "block_starts", "corrupt", "line"}, ...]}

"line" is the segment's entry of a query answer ("create_time=..&start_frame=..&end_frame=..&
count=..&rate=.."); "block_starts" the file position of every block and, last, the file size.
query_body(listing, ...) builds a whole query answer from it.

Segment file: bytes 0-3 the u32 sum of the little-endian words of bytes 8 to the end, byte 4 the
count of bytes after the last whole word, 5-7 those bytes; 8-11 zero; 12-19 the base frame; 20-23
the block count n; n + 1 entries {frame delta u32, data offset i32}; the blocks. Little-endian
except inside a block: basic header byte (the chunk stream id), 24-bit big-endian time delta,
24-bit big-endian payload length, message type, message stream id 1 (little-endian), payload.

Media tags (audio 8, video 9) are numbered from the first frame on: a segment's base frame is
the number of its first message, block i has delta i. A block's time delta is its tag's timestamp
minus the previous message's. A new segment starts at the first video key frame (or, without
video, the first tag) at or past each multiple of the interval.

--corrupt damages the segment with that index (0-based, in start order) after it was written:
  flip      one payload byte changed, checksum left as it was
  wrong-l   one block announces a payload length one byte longer (checksum kept valid)
  truncate  the last 100 bytes cut off
  negative-n, decreasing, past-end
            the table: n < 0, offsets that decrease, an offset past the data length; the
            checksum is recomputed, so only a check of the table can catch them

Every file written is read back by an independent check (checksum, table, block headers, and
the blocks joined back into the FLV's tags); corrupted files are checked to be damaged as asked.
Standard library only."""
import argparse
import json
import os
import struct
import sys
import time

MEDIA = (8, 9)
SCRIPT = 18
CORRUPTIONS = ("flip", "wrong-l", "truncate", "negative-n", "decreasing", "past-end")


class Tag:
    __slots__ = ("type", "timestamp", "data")

    def __init__(self, type_, timestamp, data):
        self.type = type_
        self.timestamp = timestamp
        self.data = data

    def key_frame(self):
        return self.type == 9 and len(self.data) > 0 and (self.data[0] >> 4) == 1


def read_flv(path):
    with open(path, "rb") as f:
        raw = f.read()
    if raw[:3] != b"FLV":
        raise ValueError("not an FLV file")
    at = struct.unpack(">I", raw[5:9])[0] + 4  # header, then PreviousTagSize0
    tags = []
    while at + 11 <= len(raw):
        type_ = raw[at] & 0x1F
        size = int.from_bytes(raw[at + 1:at + 4], "big")
        ts = int.from_bytes(raw[at + 4:at + 7], "big") | (raw[at + 7] << 24)
        if at + 11 + size > len(raw):
            break
        tags.append(Tag(type_, ts, raw[at + 11:at + 11 + size]))
        at += 11 + size + 4
    return tags


def block(tag, delta, csid):
    if len(tag.data) >= 1 << 24:
        raise ValueError("tag too large for a block")
    return (bytes([csid & 0x3F]) + min(max(delta, 0), 0xFFFFFF).to_bytes(3, "big") +
            len(tag.data).to_bytes(3, "big") + bytes([tag.type]) + struct.pack("<I", 1) + tag.data)


def seal(buf):
    """Writes bytes 0-7 of a segment from bytes 8 to the end."""
    m = len(buf) - 8
    words = m // 4
    total = sum(struct.unpack_from("<%dI" % words, buf, 8)) & 0xFFFFFFFF if words else 0
    struct.pack_into("<I", buf, 0, total)
    tail = m % 4
    buf[4] = tail
    buf[5:8] = bytes(buf[len(buf) - tail:]) + bytes(3 - tail) if tail else bytes(3)


def segment_bytes(base_frame, blocks):
    n = len(blocks)
    buf = bytearray(8)
    buf += struct.pack("<I", 0) + struct.pack("<q", base_frame) + struct.pack("<i", n)
    offset = 0
    for i, b in enumerate(blocks):
        buf += struct.pack("<Ii", i, offset)
        offset += len(b)
    buf += struct.pack("<Ii", 0, offset)
    for b in blocks:
        buf += b
    seal(buf)
    return buf


def header_length(buf):
    return 8 * struct.unpack_from("<i", buf, 20)[0] + 32


def block_starts(buf):
    n = struct.unpack_from("<i", buf, 20)[0]
    h = 8 * n + 32
    return [h + struct.unpack_from("<i", buf, 28 + 8 * i)[0] for i in range(n + 1)]


def cut(tags, interval_ms):
    """Media tags grouped into segments; script tags apart."""
    media = [t for t in tags if t.type in MEDIA]
    has_video = any(t.type == 9 for t in media)
    groups, current, boundary = [], [], interval_ms
    for t in media:
        starts = (t.key_frame() if has_video else True) and t.timestamp >= boundary
        if starts and current:
            groups.append(current)
            current = []
            while boundary <= t.timestamp:
                boundary += interval_ms
        current.append(t)
    if current:
        groups.append(current)
    return [t for t in tags if t.type == SCRIPT], groups


# --- the independent check ---------------------------------------------------------------------

def verify_file(buf):
    """Problems of a segment file, as text; empty when it is sound."""
    problems = []
    if len(buf) < 32:
        return ["shorter than an empty table"]
    m = len(buf) - 8
    words = [int.from_bytes(buf[8 + 4 * i:12 + 4 * i], "little") for i in range(m // 4)]
    if sum(words) % (1 << 32) != int.from_bytes(buf[0:4], "little"):
        problems.append("word sum")
    if buf[4] != m % 4 or buf[5:5 + m % 4] != buf[len(buf) - m % 4:]:
        problems.append("tail")
    n = int.from_bytes(buf[20:24], "little", signed=True)
    if n < 0 or 8 * n + 32 > len(buf):
        return problems + ["block count"]
    offsets = [int.from_bytes(buf[28 + 8 * i:32 + 8 * i], "little", signed=True) for i in range(n + 1)]
    if any(b < a for a, b in zip([0] + offsets, offsets)):
        return problems + ["offsets"]
    if 8 * n + 32 + offsets[-1] != len(buf):
        return problems + ["size"]
    for i in range(n):
        at = 8 * n + 32 + offsets[i]
        size = offsets[i + 1] - offsets[i]
        if size < 12 or int.from_bytes(buf[at + 4:at + 7], "big") + 12 != size:
            problems.append("block %d length" % i)
        elif buf[at + 8:at + 12] != b"\x01\x00\x00\x00":
            problems.append("block %d stream id" % i)
    return problems


def blocks_of(buf):
    n = struct.unpack_from("<i", buf, 20)[0]
    starts = block_starts(buf)
    out = []
    for i in range(n):
        b = bytes(buf[starts[i]:starts[i + 1]])
        out.append((b[7], int.from_bytes(b[1:4], "big"), b[12:]))
    return out


def check_output(files, script_tags, groups, first_frame):
    """Joins the written blocks back into tags and compares them with the FLV's."""
    meta = files["meta"]
    assert not verify_file(meta), verify_file(meta)
    joined = [(t, d) for t, _, d in blocks_of(meta)]
    assert joined == [(t.type, t.data) for t in script_tags], "meta.dat differs from the script tags"
    previous, frame = 0, first_frame
    for group, buf in zip(groups, files["segments"]):
        if buf is None:
            previous = group[-1].timestamp
            frame += len(group)
            continue
        assert not verify_file(buf), verify_file(buf)
        assert struct.unpack_from("<q", buf, 12)[0] == frame, "base frame"
        n = struct.unpack_from("<i", buf, 20)[0]
        assert [struct.unpack_from("<I", buf, 24 + 8 * i)[0] for i in range(n)] == list(range(n))
        for tag, (type_, delta, data) in zip(group, blocks_of(buf)):
            assert (type_, data) == (tag.type, tag.data), "block differs from its tag"
            assert previous + delta == max(tag.timestamp, previous), "time delta"
            previous = max(tag.timestamp, previous)
        assert n == len(group)
        frame += n


# --- corruption --------------------------------------------------------------------------------

def corrupt(buf, kind):
    buf = bytearray(buf)
    h = header_length(buf)
    starts = block_starts(buf)
    n = len(starts) - 1
    if kind == "flip":
        buf[starts[0] + 12 + (starts[1] - starts[0] - 12) // 2] ^= 0x01
        return buf
    if kind == "wrong-l":
        i = n // 2
        length = int.from_bytes(buf[starts[i] + 4:starts[i] + 7], "big") + 1
        buf[starts[i] + 4:starts[i] + 7] = length.to_bytes(3, "big")
    elif kind == "truncate":
        return buf[:len(buf) - 100]
    elif kind == "negative-n":
        struct.pack_into("<i", buf, 20, -1)
    elif kind == "decreasing":
        i = max(1, n // 2)
        struct.pack_into("<i", buf, 28 + 8 * i, struct.unpack_from("<i", buf, 28 + 8 * (i - 1))[0] - 1)
    elif kind == "past-end":
        i = max(0, n - 1)
        struct.pack_into("<i", buf, 28 + 8 * i, len(buf) - h + 64)
    else:
        raise ValueError("unknown corruption " + kind)
    seal(buf)
    return buf


def expect_damaged(buf, kind):
    problems = verify_file(buf)
    expected = {"flip": ["word sum"], "truncate": None, "wrong-l": None,
                "negative-n": ["block count"], "decreasing": ["offsets"], "past-end": ["offsets"]}[kind]
    assert problems, kind + " left the file sound"
    if expected is not None:
        assert problems == expected, (kind, problems)
    if kind == "wrong-l":
        assert all(p.endswith("length") for p in problems), problems


# --- packaging ---------------------------------------------------------------------------------

def package(flv, out_dir, interval=4, first_frame=1000, path="live/prog/", create_time=1700000000,
            csid=5, corruptions=(), check=True):
    """Writes meta.dat, the segments and segments.json; answers the list (as written)."""
    if csid in (2, 4) or not 0 < csid < 64:
        raise ValueError("chunk stream id must be 1-63 and neither 2 nor 4")
    if path.startswith("/") or ".." in path.split("/"):
        raise ValueError("path must be relative")
    if path and not path.endswith("/"):
        path += "/"
    tags = read_flv(flv)
    script_tags, groups = cut(tags, int(interval * 1000))
    folder = os.path.join(out_dir, path)
    os.makedirs(folder, exist_ok=True)

    def write(name, data):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)

    previous = 0
    meta_blocks = []
    for t in script_tags:
        meta_blocks.append(block(t, t.timestamp - previous, csid))
        previous = t.timestamp
    meta = segment_bytes(0, meta_blocks)
    write("meta.dat", meta)

    damage = dict()
    for item in corruptions:
        kind, _, index = item.partition(":")
        if kind not in CORRUPTIONS:
            raise ValueError("unknown corruption " + kind)
        damage[int(index)] = kind

    listing = {"path": path, "interval": interval,
               "meta": {"name": "meta.dat", "size": len(meta), "block_starts": block_starts(meta)},
               "segments": []}
    written = []
    frame, previous = first_frame, 0
    for index, group in enumerate(groups):
        blocks = []
        for t in group:
            blocks.append(block(t, t.timestamp - previous, csid))
            previous = max(previous, t.timestamp)
        buf = segment_bytes(frame, blocks)
        sound = bytes(buf)
        kind = damage.get(index)
        if kind:
            buf = corrupt(buf, kind)
        name = "%016X.dat" % frame
        write(name, buf)
        duration = max(group[-1].timestamp - group[0].timestamp, 1)
        entry = {"name": name, "create_time": create_time + group[0].timestamp // 1000,
                 "start_frame": frame, "end_frame": frame + len(group) - 1, "count": len(group),
                 "rate": len(sound) * 1000 // duration, "size": len(buf),
                 "block_starts": block_starts(sound), "corrupt": kind or ""}
        entry["line"] = "create_time=%d&start_frame=%d&end_frame=%d&count=%d&rate=%d" % (
            entry["create_time"], frame, entry["end_frame"], entry["count"], entry["rate"])
        listing["segments"].append(entry)
        written.append((buf, kind))
        frame += len(group)

    with open(os.path.join(out_dir, "segments.json"), "w") as f:
        json.dump(listing, f, indent=1)

    if check:
        for buf, kind in written:
            if kind:
                expect_damaged(buf, kind)
        check_output({"meta": meta, "segments": [None if k else b for b, k in written]},
                     script_tags, groups, first_frame)
    return listing


def query_body(listing, your_ip="127.0.0.1", server_time=None, segments=None):
    """A time server's query answer listing the packaged segments (all, or the given entries)."""
    entries = listing["segments"] if segments is None else segments
    head = "your_ip=%s\nserver_time=%d\npath=%s\ncount=%d\n" % (
        your_ip, int(time.time()) if server_time is None else server_time, listing["path"], len(entries))
    return head + "".join(e["line"] + "\n" for e in entries)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("flv")
    parser.add_argument("out_dir")
    parser.add_argument("--interval", type=float, default=4)
    parser.add_argument("--first-frame", type=int, default=1000)
    parser.add_argument("--path", default="live/prog/")
    parser.add_argument("--create-time", type=int, default=1700000000)
    parser.add_argument("--csid", type=int, default=5)
    parser.add_argument("--corrupt", action="append", default=[], metavar="KIND:INDEX")
    args = parser.parse_args()
    listing = package(args.flv, args.out_dir, args.interval, args.first_frame, args.path,
                      args.create_time, args.csid, args.corrupt)
    for s in listing["segments"]:
        print(s["name"], s["size"], s["count"], s["corrupt"])
    return 0


if __name__ == "__main__":
    sys.exit(main())
