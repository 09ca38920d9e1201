#!/usr/bin/python3
"""A fast FLV of the right shape for large sizes (64 MiB, 200 MB), where an encoded video would
take too long to make: the FLV header, a script tag of --script data bytes (0: none), then video
tags with seeded random bodies up to exactly --size bytes. For a real, playable video use
media.py flv (ffmpeg, with the onMetaData script tag).

  synthetic_flv.py OUT --size BYTES [--script BYTES] [--seed N]

Prints "<size> <md5>" of the file written. Importable: synthetic_flv(path, size, script, seed)."""
import argparse
import hashlib
import os
import random
import struct
import sys

HEADER = b"FLV\x01\x05\x00\x00\x00\x09" + b"\x00\x00\x00\x00"
TAG_BODY = 64 * 1024


def tag(kind, body, timestamp=0):
    head = bytes([kind]) + struct.pack(">I", len(body))[1:] + struct.pack(">I", timestamp)[1:] + \
        bytes([(timestamp >> 24) & 0xff]) + b"\x00\x00\x00"
    return head + body + struct.pack(">I", len(body) + 11)


def synthetic_flv(path, size, script=300, seed=1):
    rng = random.Random(seed)
    with open(path, "wb") as f:
        written = f.write(HEADER)
        if script:
            written += f.write(tag(0x12, rng.randbytes(script)))
        ts = 0
        while written < size:
            left = size - written
            if left < 16:  # no room for another tag: the file ends in a few loose bytes
                written += f.write(rng.randbytes(left))
                break
            written += f.write(tag(0x09, rng.randbytes(min(TAG_BODY, left - 15)), ts))
            ts += 40


def md5_of(path):
    h = hashlib.md5()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--size", type=int, required=True)
    ap.add_argument("--script", type=int, default=300)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    synthetic_flv(args.out, args.size, args.script, args.seed)
    print(os.path.getsize(args.out), md5_of(args.out))


if __name__ == "__main__":
    sys.exit(main())
