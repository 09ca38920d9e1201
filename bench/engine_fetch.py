#!/usr/bin/python3
"""Engine fetch benchmark: a 256 MiB video from nginx (gzip off, no rate limit) fetched by curl and
by the engine (the C++ driver engine_play, optimised build), three alternating rounds. The index
server (index_server.py) knows the video with its 64 digests of 4 MiB. Each child is reaped with
os.wait4 for its peak RSS. Not run in CI.

    bench/engine_fetch.py [BIN_DIR]     (default: build-bench/bin)

curl discards the bytes, while the engine also writes them to its cache file (and checks each
segment's MD5): the two times are not the same work."""
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TESTING = os.path.join(HERE, "..", "testing")
sys.path.insert(0, TESTING)
from bench_support import PYTHON, run_reaped  # noqa: E402
from origin import Origin, record_of  # noqa: E402

MIB = 1024 * 1024
ROUNDS = 3


def main():
    bin_dir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build-bench/bin")
    driver = os.path.join(bin_dir, "engine_play")
    cache = os.path.join(os.path.expanduser("~"), ".cache", "orvo-bench")
    os.makedirs(cache, exist_ok=True)
    big = os.path.join(cache, "big.bin")
    subprocess.run([PYTHON, os.path.join(TESTING, "media.py"), "big", "--out", big], check=True)

    with tempfile.TemporaryDirectory(prefix="orvo-bench-") as work:
        os.makedirs(os.path.join(work, "root", "v", "b"))
        os.symlink(big, os.path.join(work, "root", "v", "b", "big.flv"))
        origin = Origin(os.path.join(work, "root"), work, [{"match": "", "body": record_of(big)}])
        url = "http://127.0.0.1:%d/v/b/big.flv" % origin.nginx_port
        env = dict(os.environ, **origin.engine_env())
        size = os.path.getsize(big)
        rows = []
        try:
            for round_ in range(1, ROUNDS + 1):
                curl_s, _, curl_rss, _ = run_reaped(["curl", "-s", "-o", "/dev/null", url])
                _, _, engine_rss, text = run_reaped([driver, "--source", big, url], env)
                fields = dict(line.split(" ", 1) for line in text.splitlines() if " " in line)
                if fields.get("cmp") != "same" or int(fields.get("bytes", 0)) != size:
                    raise RuntimeError("the engine's cache file differs: %s" % text)
                engine_s = int(fields["ms"]) / 1000.0
                rows.append((round_, curl_s, engine_s, curl_rss, engine_rss))
        finally:
            origin.close()

    print("256 MiB from nginx on loopback; curl discards the bytes, the engine writes its cache file")
    print("%-7s %10s %10s %10s %10s %8s %12s %12s" % ("round", "curl s", "engine s", "curl MiB/s",
                                                       "eng MiB/s", "eng/curl", "curl RSS KiB",
                                                       "eng RSS KiB"))

    def line(label, curl_s, engine_s, curl_rss, engine_rss):
        print("%-7s %10.3f %10.3f %10.1f %10.1f %8.2f %12d %12d" % (
            label, curl_s, engine_s, size / MIB / curl_s, size / MIB / engine_s, engine_s / curl_s,
            curl_rss, engine_rss))

    for r in rows:
        line(str(r[0]), *r[1:])
    line("median", statistics.median(r[1] for r in rows), statistics.median(r[2] for r in rows),
         int(statistics.median(r[3] for r in rows)), int(statistics.median(r[4] for r in rows)))
    print("curl: wall time of the process; engine: add_download to the last byte read")
    return 0


if __name__ == "__main__":
    sys.exit(main())
