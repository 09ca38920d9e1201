#!/usr/bin/python3
"""Test media for the download engine: seeded random files, an FLV made by ffmpeg from its test
sources, a copy with one byte flipped, and the per-segment MD5s the index server lists for a file
(with a mirror of the engine's segment plan).

  media.py random --out PATH --size BYTES [--seed N]   seeded random bytes
  media.py big --out PATH [--seed N]                   256 MiB of seeded random bytes (kept when
                                                       PATH already has that size)
  media.py flv --out PATH [--seconds 10]               about 1 MB per second of FLV
  media.py flip --src PATH --out PATH --offset N       a copy with the byte at N inverted
  media.py digests --file PATH [--sources 1]           prints "length L", "rid <md5 of the file>",
                                                       "size S", "count C", then "md5 <hex>" per
                                                       segment
  media.py record --file PATH                          the index server's answer body for it
"""
import argparse
import hashlib
import os
import random
import subprocess
import sys

QUANTUM = 2097152
MAX_SEGMENTS = 64
BIG = 256 * 1024 * 1024


def segment_plan(length, sources=1):
    """The engine's plan: (count, size), or None when it cannot be cut."""
    if length == 0:
        return None
    sources = max(sources, 1)
    q = length // (MAX_SEGMENTS * sources)
    round_up = lambda v: (v + QUANTUM - 1) // QUANTUM * QUANTUM
    size = QUANTUM if q == 0 else round_up(q)
    count = (length + size - 1) // size
    if count > MAX_SEGMENTS:
        size = round_up((length + MAX_SEGMENTS - 1) // MAX_SEGMENTS)
        count = (length + size - 1) // size
    if size > 0xFFFFFFFF:
        return None
    return count, size


def cache_name(address):
    """The cache file name of a video address (32 hexadecimal digits of the MD5 of its last
    directory and file part, then ".flv"), computed here apart from the engine."""
    cut = address.rsplit("?", 1)[0]
    head, _, file_part = cut.rpartition("/")
    directory = head[head.rfind("/") + 1:]
    return hashlib.md5(f"/{directory}/{file_part}".encode()).hexdigest() + ".flv"


def write_random(path, size, seed):
    rng = random.Random(seed)
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, 1 << 20)
            f.write(rng.randbytes(n))
            left -= n


def file_digests(path, sources=1):
    length = os.path.getsize(path)
    count, size = segment_plan(length, sources)
    whole = hashlib.md5()
    digests = []
    with open(path, "rb") as f:
        for _ in range(count):
            seg = hashlib.md5()
            left = size
            while left:
                chunk = f.read(min(left, 1 << 20))
                if not chunk:
                    break
                seg.update(chunk)
                whole.update(chunk)
                left -= len(chunk)
            digests.append(seg.hexdigest())
    return length, whole.hexdigest(), size, count, digests


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("random")
    p.add_argument("--out", required=True)
    p.add_argument("--size", type=int, required=True)
    p.add_argument("--seed", type=int, default=1)
    p = sub.add_parser("big")
    p.add_argument("--out", required=True)
    p.add_argument("--seed", type=int, default=256)
    p = sub.add_parser("flv")
    p.add_argument("--out", required=True)
    p.add_argument("--seconds", type=int, default=10)
    p = sub.add_parser("flip")
    p.add_argument("--src", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--offset", type=int, required=True)
    p = sub.add_parser("digests")
    p.add_argument("--file", required=True)
    p.add_argument("--sources", type=int, default=1)
    p = sub.add_parser("record")
    p.add_argument("--file", required=True)
    args = parser.parse_args()

    if args.command == "random":
        write_random(args.out, args.size, args.seed)
    elif args.command == "big":
        if not (os.path.exists(args.out) and os.path.getsize(args.out) == BIG):
            write_random(args.out, BIG, args.seed)
    elif args.command == "flv":
        subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y",
                        "-f", "lavfi", "-i", "testsrc2=size=640x480:rate=25,noise=alls=30:allf=t",
                        "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100",
                        "-t", str(args.seconds), "-c:v", "flv1", "-b:v", "8M", "-maxrate", "8M",
                        "-bufsize", "8M", "-c:a", "aac", "-b:a", "128k", args.out],
                       check=True, stdin=subprocess.DEVNULL)
    elif args.command == "flip":
        with open(args.src, "rb") as f:
            data = bytearray(f.read())
        data[args.offset] ^= 0xFF
        with open(args.out, "wb") as f:
            f.write(data)
    elif args.command == "digests":
        length, rid, size, count, digests = file_digests(args.file, args.sources)
        print(f"length {length}")
        print(f"rid {rid}")
        print(f"size {size}")
        print(f"count {count}")
        for d in digests:
            print(f"md5 {d}")
    elif args.command == "record":
        length, rid, _, _, digests = file_digests(args.file)
        sys.stdout.write(f'<div id="ovdata">rid={rid}||flen={length}||md5={"".join(digests)}')
    return 0


if __name__ == "__main__":
    sys.exit(main())
