#!/usr/bin/python3
"""Live segment fetch benchmark: meta.dat and 30 segments of 2-4 MiB from nginx on loopback (gzip
off, no rate limit), fetched by the real download module (live_module_driver: time-server client,
NAT module, HTTP source, storage, a sink that reports stream_stat 0 and writes each feed to a
file) until all are fed, and by one curl process fetching the same files one after another into
files. Three alternating rounds; each child is reaped with os.wait4 for its CPU time, and its
peak RSS is polled from /proc. Not run in CI.

    bench/live_segment_fetch.py [BIN_DIR]     (default: build-bench/bin)

The media are synthetic (random video tag bodies, a key frame every second), cut by the
segment packager every 4 s of media time. Wall time is the whole process: for the module it
includes its time-server exchange and its 20 ms task ticks between files (one file at a time)."""
import json
import os
import random
import shutil
import statistics
import sys
import tempfile
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
TESTING = os.path.normpath(os.path.join(HERE, "..", "testing"))
sys.path.insert(0, TESTING)
sys.path.insert(0, os.path.join(TESTING, "python"))

import segment_packager  # noqa: E402
from bench_support import PYTHON, run_reaped, start_fixture, stop_fixture  # noqa: E402
from nginx_site import NginxSite  # noqa: E402
from synthetic_flv import HEADER, tag  # noqa: E402

MIB = 1024 * 1024
SEGMENTS = 30
TAGS_PER_SEGMENT = 100  # 40 ms apart: 4 s
ROUNDS = 3
PROGRAM, STREAM = "prog", "bench"
INI = ("[time_server]\naccess_interval = 1000\n[/time_server]\n"
       "[global_config]\ncache_interval=4\n[/global_config]\n"
       "[source_info]\ndownload_use_time=60000\n[/source_info]\n"
       "[download_info]\ntask_check_interval = 20\nfirst_http_check_time=0\n[/download_info]\n")


def make_flv(path, segments=SEGMENTS):
    """Segment k of n gets tag bodies that make it about 2.1 + 1.8 k / (n - 1) MiB."""
    rng = random.Random(6)
    with open(path, "wb") as f:
        f.write(HEADER)
        f.write(tag(0x12, rng.randbytes(300)))
        for k in range(segments):
            body = int((2.1 + 1.8 * k / (segments - 1)) * MIB) // TAGS_PER_SEGMENT - 12
            for i in range(TAGS_PER_SEGMENT):
                first = 0x12 if i % 25 == 0 else 0x22  # key frame, inter frame
                ts = 40 * (k * TAGS_PER_SEGMENT + i)
                f.write(tag(0x09, bytes([first]) + rng.randbytes(body - 1), ts))
    return path


def main():
    bin_dir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build-bench/bin")
    driver = os.path.join(bin_dir, "live_module_driver")
    work = tempfile.mkdtemp(prefix="orvo-bench-live-")
    try:
        flv = make_flv(os.path.join(work, "media.flv"))
        packaged = os.path.join(work, "site")
        listing = segment_packager.package(flv, packaged, interval=4, path="live/%s/" % STREAM)
        os.remove(flv)
        path = listing["path"]
        names = ["meta.dat"] + [s["name"] for s in listing["segments"]]
        if len(names) != SEGMENTS + 1:
            raise RuntimeError("the packager made %d segments" % (len(names) - 1))
        files = {}
        for n in names:
            with open(os.path.join(packaged, path, n), "rb") as f:
                files[path + n] = f.read()
        shutil.rmtree(packaged)
        sizes = [len(files[path + n]) for n in names[1:]]
        if min(sizes) < 2 * MIB or max(sizes) > 4 * MIB:
            raise RuntimeError("segment sizes %d..%d are outside 2-4 MiB" % (min(sizes), max(sizes)))
        total = sum(len(files[path + n]) for n in names)
        expected = [files[path + n] for n in names]

        ts, lines = start_fixture([PYTHON, os.path.join(TESTING, "python", "time_server_fixture.py")],
                                  timeout=30)
        ts_port = int(lines["port"])
        rows = []
        try:
            query = urllib.parse.urlencode({"stream": STREAM, "ini": INI,
                                            "query_body": segment_packager.query_body(listing)},
                                           encoding="latin-1")
            with urllib.request.urlopen("http://127.0.0.1:%d/fixture?%s" % (ts_port, query),
                                        timeout=5) as r:
                if r.read() != b"ok":
                    raise RuntimeError("time-server fixture refused its settings")
            with NginxSite(files) as site:
                for round_ in range(1, ROUNDS + 1):
                    out = tempfile.mkdtemp(dir=work)
                    argv = ["curl", "-s", "--fail"]
                    for i, n in enumerate(names):
                        argv += ["-o", os.path.join(out, "curl_%d.bin" % i), site.url(path + n)]
                    curl = run_reaped(argv, poll_rss=True)
                    got = []
                    for i in range(len(names)):
                        with open(os.path.join(out, "curl_%d.bin" % i), "rb") as f:
                            got.append(f.read())
                    if got != expected:
                        raise RuntimeError("curl's files differ")

                    module = run_reaped([driver, "--time-server", "127.0.0.1:%d" % ts_port,
                                         "--http-source", "127.0.0.1:%d" % site.port,
                                         "--program", PROGRAM, "--stream", STREAM, "--out", out,
                                         "--feeds", str(len(names)), "--deadline", "120000",
                                         "--linger", "0"], poll_rss=True)
                    feeds = [json.loads(line) for line in module[3].splitlines()
                             if line.startswith('{"feed"')]
                    got = []
                    for i in range(len(feeds)):
                        with open(os.path.join(out, "feed_%d.bin" % i), "rb") as f:
                            got.append(f.read())
                    if got != expected:
                        raise RuntimeError("the module fed %d files, not the %d expected in order" %
                                           (len(got), len(expected)))
                    span = (feeds[-1]["ms"] - feeds[0]["ms"]) / 1000.0
                    rows.append((round_, curl, module, span))
                    shutil.rmtree(out)
        finally:
            stop_fixture(ts)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    mb = total / MIB
    print("meta.dat + %d segments of %.1f-%.1f MiB, %.1f MiB in all, from nginx on loopback; "
          "both write every file" % (SEGMENTS, min(sizes) / MIB, max(sizes) / MIB, mb))
    print("%-7s %-7s %9s %9s %11s %13s" % ("round", "who", "wall s", "MiB/s", "CPU s/MiB",
                                           "peak RSS MiB"))

    def line(label, who, wall, cpu, rss):
        print("%-7s %-7s %9.3f %9.1f %11.4f %13.1f" % (label, who, wall, mb / wall, cpu / mb,
                                                       rss / 1024.0))

    for round_, curl, module, _ in rows:
        line(str(round_), "curl", *curl[:3])
        line("", "module", *module[:3])
    med = statistics.median
    line("median", "curl", med(r[1][0] for r in rows), med(r[1][1] for r in rows),
         med(r[1][2] for r in rows))
    line("", "module", med(r[2][0] for r in rows), med(r[2][1] for r in rows),
         med(r[2][2] for r in rows))
    print("module, meta.dat fed to last segment fed: median %.3f s" % med(r[3] for r in rows))
    print("the module keeps every segment in memory (cache count 30): its RSS holds them all")
    return 0


if __name__ == "__main__":
    sys.exit(main())
