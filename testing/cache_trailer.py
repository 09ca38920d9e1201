#!/usr/bin/python3
"""Writer and parser of the engine's partial cache files ("<name>.core.tmp"), written from the
format alone so that the engine's own code is checked against an independent reading. A partial
file is the video's bytes (length L) followed by a 1896-byte trailer, little-endian:
  16 signature bytes, 16-byte rid, u64 L, 64 records of 29 bytes {done u8, md5[16], offset u64,
  length u32}.

  cache_trailer.py parse --file F
      prints one JSON object: {"size", "length", "rid", "signature_ok", "records": [{"index",
      "done", "md5", "offset", "length"} for every record that is not all zero]}
  cache_trailer.py write --file F --length L --rid HEX [--source SRC] [--segment-size S]
                         [--done I ...] [--bad I ...] [--record I:DONE:MD5HEX:OFFSET:LENGTH ...]
      writes the first L bytes of SRC (zeros without one) and a trailer. --done I records segment
      I of the plan with its true MD5; --bad I records it with the MD5 of different bytes;
      --record writes a record verbatim.
"""
import argparse
import hashlib
import json
import os
import struct
import sys

SIGNATURE = bytes([0x23, 0x46, 0x4A, 0x9D, 0x83, 0xAF, 0x41, 0x88,
                   0xA9, 0x67, 0xAD, 0x8D, 0x3D, 0x51, 0x4F, 0x87])
RECORD = struct.Struct("<B16sQI")
TRAILER = 40 + 64 * RECORD.size


def parse(path):
    size = os.path.getsize(path)
    out = {"size": size}
    if size < TRAILER:
        out["error"] = "short"
        return out
    with open(path, "rb") as f:
        f.seek(size - TRAILER)
        t = f.read(TRAILER)
    out["signature_ok"] = t[:16] == SIGNATURE
    out["rid"] = t[16:32].hex()
    out["length"] = struct.unpack_from("<Q", t, 32)[0]
    records = []
    for i in range(64):
        done, md5, offset, length = RECORD.unpack_from(t, 40 + i * RECORD.size)
        if done or offset or length or any(md5):
            records.append({"index": i, "done": done, "md5": md5.hex(), "offset": offset,
                            "length": length})
    out["records"] = records
    return out


def write(args):
    length = args.length
    if args.source:
        with open(args.source, "rb") as f:
            data = f.read(length)
        data += bytes(length - len(data))
    else:
        data = bytes(length)
    table = [RECORD.pack(0, bytes(16), 0, 0) for _ in range(64)]
    size = args.segment_size
    for i in args.done + args.bad:
        start = i * size
        part = data[start:start + size]
        digest = hashlib.md5(part if i in args.done else part + b"x").digest()
        table[i] = RECORD.pack(1, digest, start, len(part))
    for text in args.record:
        i, done, md5, offset, rec_length = text.split(":")
        table[int(i)] = RECORD.pack(int(done), bytes.fromhex(md5), int(offset), int(rec_length))
    with open(args.file, "wb") as f:
        f.write(data)
        f.write(SIGNATURE + bytes.fromhex(args.rid) + struct.pack("<Q", length) + b"".join(table))


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    a = sub.add_parser("parse")
    a.add_argument("--file", required=True)
    w = sub.add_parser("write")
    w.add_argument("--file", required=True)
    w.add_argument("--length", type=int, required=True)
    w.add_argument("--rid", required=True)
    w.add_argument("--source", default="")
    w.add_argument("--segment-size", type=int, default=2097152)
    w.add_argument("--done", type=int, action="append", default=[])
    w.add_argument("--bad", type=int, action="append", default=[])
    w.add_argument("--record", action="append", default=[])
    args = p.parse_args()
    if args.cmd == "parse":
        json.dump(parse(args.file), sys.stdout, separators=(",", ":"))
        print()
    else:
        write(args)


if __name__ == "__main__":
    main()
