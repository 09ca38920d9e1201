#!/usr/bin/python3
"""Updater benchmark, three comparisons in one run (optimised build, never in CI):

  - a 256 MiB file from nginx on loopback through CHTTPWrapper beside `curl -s -o`, both writing
    the file: median MB/s and CPU s over 3 rounds;
  - FileMd5 of a 512 MiB file beside md5sum: time and peak RSS (FileMd5 holds the whole file in
    memory by design);
  - a package of one 256 MiB file through the checked unpack beside python's zipfile.

    bench/updater_fetch.py [BIN_DIR]     (default: build-bench/bin)
"""
import os
import statistics
import sys
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
TESTING = os.path.join(HERE, "..", "testing")
sys.path.insert(0, TESTING)
sys.path.insert(0, os.path.join(TESTING, "python"))
from bench_support import PYTHON, run_reaped, start_fixture, stop_fixture  # noqa: E402

MIB = 1024 * 1024
ROUNDS = 3


def cached_files(cache):
    """The 256 MiB file, a 512 MiB file made of it twice, and a zip package holding it."""
    big = os.path.join(cache, "big.bin")
    run_reaped([PYTHON, os.path.join(TESTING, "media.py"), "big", "--out", big], timeout=600)
    double = os.path.join(cache, "big512.bin")
    if not (os.path.exists(double) and os.path.getsize(double) == 2 * os.path.getsize(big)):
        with open(double, "wb") as out, open(big, "rb") as src:
            for _ in range(2):
                src.seek(0)
                while True:
                    chunk = src.read(8 * MIB)
                    if not chunk:
                        break
                    out.write(chunk)
    package = os.path.join(cache, "big256.zip")
    if not os.path.exists(package):
        with zipfile.ZipFile(package + ".part", "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
            z.write(big, "big.bin")
        os.rename(package + ".part", package)
    return big, double, package


def fields(text):
    return dict(line.split(" ", 1) for line in text.splitlines() if " " in line)


def main():
    bin_dir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build-bench/bin")
    driver = os.path.join(bin_dir, "updater_bench")
    cache = os.path.join(os.path.expanduser("~"), ".cache", "orvo-bench")
    os.makedirs(cache, exist_ok=True)
    big, double, package = cached_files(cache)
    size = os.path.getsize(big)

    # On the disk of the cache, not in a memory file system: the files are large.
    with tempfile.TemporaryDirectory(prefix="updater-", dir=cache) as work:
        root = os.path.join(work, "root")
        os.makedirs(root)
        os.makedirs(os.path.join(work, "nginx"))
        os.symlink(big, os.path.join(root, "big.zip"))
        nginx, lines = start_fixture([PYTHON, os.path.join(TESTING, "nginx_runner.py"), "--root", root,
                                      "--workdir", os.path.join(work, "nginx")])
        url = "http://127.0.0.1:%s/big.zip" % lines["port"]
        out = os.path.join(work, "out.bin")
        fetch = []
        try:
            for _ in range(ROUNDS):
                curl = run_reaped(["curl", "-s", "-o", out, url])
                ours = run_reaped([driver, "fetch", url, out])
                if int(fields(ours.out)["bytes"]) != size or os.path.getsize(out) != size:
                    raise RuntimeError("the wrapper's file differs: %s" % ours.out)
                fetch.append((curl, ours))
                os.unlink(out)
        finally:
            stop_fixture(nginx)

        print("256 MiB from nginx on loopback into a file, %d rounds (median)" % ROUNDS)
        print("%-12s %10s %10s" % ("", "MB/s", "CPU s"))
        for label, i in (("curl -s -o", 0), ("CHTTPWrapper", 1)):
            walls = [r[i].wall for r in fetch]
            cpus = [r[i].cpu for r in fetch]
            print("%-12s %10.1f %10.2f" % (label, size / 1e6 / statistics.median(walls),
                                           statistics.median(cpus)))

        md5sum = run_reaped(["md5sum", double], poll_rss=True)
        ours = run_reaped([driver, "md5", double], poll_rss=True)
        if fields(ours.out)["md5"] != md5sum.out.split()[0]:
            raise RuntimeError("FileMd5 differs from md5sum")
        print()
        print("MD5 of 512 MiB: FileMd5 reads the file into memory at once, md5sum streams it")
        print("%-12s %10s %14s" % ("", "s", "peak RSS MiB"))
        print("%-12s %10.2f %14.1f" % ("md5sum", md5sum.wall, md5sum.peak_rss_kib / 1024))
        print("%-12s %10.2f %14.1f" % ("FileMd5", ours.wall, ours.peak_rss_kib / 1024))

        unpacked = os.path.join(work, "unzip")
        zip_py = run_reaped([PYTHON, "-c", "import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])",
                             package, unpacked + "-py"])
        ours = run_reaped([driver, "unzip", package, unpacked])
        if os.path.getsize(os.path.join(unpacked, "big.bin")) != size:
            raise RuntimeError("the checked unpack wrote a different file")
        print()
        print("A 256 MiB package (one deflated file) unpacked")
        print("%-16s %10s %10s" % ("", "s", "CPU s"))
        print("%-16s %10.2f %10.2f" % ("python zipfile", zip_py.wall, zip_py.cpu))
        print("%-16s %10.2f %10.2f" % ("checked unpack", ours.wall, ours.cpu))
    return 0


if __name__ == "__main__":
    sys.exit(main())
