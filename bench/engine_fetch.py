#!/usr/bin/python3
"""Engine fetch benchmark: a 256 MiB video from nginx (gzip off, no rate limit) fetched by curl and
by the engine (the C++ driver engine_play, optimised build), alternating for five rounds. The index
server (index_server.py) knows the video with its 64 digests of 4 MiB. Not run in CI.

    bench/engine_fetch.py [BIN_DIR]     (default: build-bench/bin)

Both write the bytes to a file in the same temporary folder: curl its output, the engine its cache
file (and it checks each segment's MD5 on the way). Every result is compared with the video byte
for byte, after its timing. Each child is reaped with os.wait4 for its CPU time."""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TESTING = os.path.join(HERE, "..", "testing")
sys.path.insert(0, TESTING)
from bench_support import (PYTHON, Column, alternate, machine, print_table, run_reaped,  # noqa: E402
                           same_file)
from origin import Origin, record_of  # noqa: E402

MIB = 1024 * 1024
COLUMNS = [Column("wall", "wall s", "%.3f"), Column("mibps", "MiB/s", "%.1f"),
           Column("cpu_per_mib", "CPU ms/MiB", "%.2f")]


def main():
    bin_dir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build-bench/bin")
    driver = os.path.join(bin_dir, "engine_play")
    cache = os.path.join(os.path.expanduser("~"), ".cache", "orvo-bench")
    os.makedirs(cache, exist_ok=True)
    big = os.path.join(cache, "big.bin")
    subprocess.run([PYTHON, os.path.join(TESTING, "media.py"), "big", "--out", big], check=True)
    size = os.path.getsize(big)
    started = machine()

    with tempfile.TemporaryDirectory(prefix="orvo-bench-") as work:
        os.makedirs(os.path.join(work, "root", "v", "b"))
        os.symlink(big, os.path.join(work, "root", "v", "b", "big.flv"))
        origin = Origin(os.path.join(work, "root"), work, [{"match": "", "body": record_of(big)}])
        url = "http://127.0.0.1:%d/v/b/big.flv" % origin.nginx_port
        env = dict(os.environ, **origin.engine_env())

        def figures(wall, cpu):
            return {"wall": wall, "mibps": size / MIB / wall, "cpu_per_mib": cpu * 1000 / (size / MIB)}

        def curl():
            out = os.path.join(work, "curl.out")
            run = run_reaped(["curl", "-s", "-o", out, url])
            same_file(out, big)
            os.unlink(out)
            return figures(run.wall, run.cpu)

        def engine():
            # The driver compares its finished cache file with the video after the last byte.
            run = run_reaped([driver, "--source", big, url], env)
            fields = dict(line.split(" ", 1) for line in run.out.splitlines() if " " in line)
            if fields.get("cmp") != "same" or int(fields.get("bytes", 0)) != size:
                raise RuntimeError("the engine's cache file differs: %s" % run.out)
            return figures(int(fields["ms"]) / 1000.0, int(fields["cpu_ms"]) / 1000.0)

        try:
            results = alternate([("curl", curl), ("engine", engine)])
        finally:
            origin.close()

    print("256 MiB from nginx on loopback, written to a file by each")
    summary = print_table(COLUMNS, results, started)
    c, e = summary["curl"], summary["engine"]
    print("engine / curl: wall time %.2fx, CPU per MiB %.2fx" % (e["wall"] / c["wall"],
                                                                 e["cpu_per_mib"] / c["cpu_per_mib"]))
    print("curl: wall and CPU time of the process; engine: add_download to the last byte read, CPU "
          "of the process up to then (its start included)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
