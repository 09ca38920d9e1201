#!/usr/bin/env python3
"""Self-update benchmark: the live service (in our runner, optimised build, from a temporary
program folder) updating itself from nginx, beside curl downloading the same package and Python's
zipfile unpacking it. The package is 20 MiB: a random 16 MiB "new_version.dll" (stored) and 400
small deflated files. Ours is timed from the page request in nginx's log to the swap of the
library file; its memory is the runner's peak RSS above that of a run that finds nothing newer.
Not run in CI.

    bench/self_update.py [BIN_DIR]     (default: build-bench/bin)"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "testing", "python"))
from bench_support import PYTHON, peak_rss_kib  # noqa: E402
from nginx_site import NginxSite  # noqa: E402

MIB = 1 << 20
VERSION_22 = b"ORVOVREC\x01ProductVersion\x0022\x00FileVersion\x0022\x00\x00"


def make_package(path):
    with zipfile.ZipFile(path, "w") as z:
        z.writestr(zipfile.ZipInfo("new_version.dll", (2020, 1, 1, 0, 0, 0)),
                   VERSION_22 + os.urandom(16 * MIB - len(VERSION_22)), compress_type=zipfile.ZIP_STORED)
        for i in range(400):
            # Half random, half text: about 10 KiB each once deflated.
            data = os.urandom(10 * 1024) + b"self-update bench %d\n" % i * 600
            z.writestr(zipfile.ZipInfo("files/f%03d.txt" % i, (2020, 1, 1, 0, 0, 0)), data,
                       compress_type=zipfile.ZIP_DEFLATED)


def page(version, url):
    return ("[BC_CORE_VERSION]\ncore_version=%s\nurl=%s\n" % (version, url)).encode()


def port_free(port):
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def run_service(bin_dir, work, site, version):
    """Runs the service from a fresh program folder until it swapped its library (version 22) or
    for 3 s (21): (seconds from the page request to the swap or None, peak RSS in KiB)."""
    prog = tempfile.mkdtemp(dir=work, prefix="prog-")
    for name in ("livepeer_runner", "libplatform.so", "liblivepeer.so"):
        shutil.copy2(os.path.join(bin_dir, name), prog)
    lib = os.path.join(prog, "liblivepeer.so")
    inode = os.stat(lib).st_ino
    with open(os.path.join(site.root, "bc_core_update.htm"), "wb") as f:
        f.write(page(version, site.url("pkg.zip")))
    # Its firewall records go to a store of the benchmark's own.
    env = dict(os.environ, ORVO_LIVE_UPDATE_HOST="127.0.0.1:%d" % site.port,
               ORVO_REGISTRY_DIR=os.path.join(work, "registry"))
    runner = subprocess.Popen([os.path.join(prog, "livepeer_runner")], env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    swapped = None
    peak = 0
    try:
        deadline = time.monotonic() + (60 if version == "22" else 3)
        while time.monotonic() < deadline:
            peak = max(peak, peak_rss_kib(runner.pid))
            if os.stat(lib).st_ino != inode:
                swapped = time.time()
                break
            time.sleep(0.001)
        peak = max(peak, peak_rss_kib(runner.pid))
    finally:
        runner.terminate()
        try:
            runner.wait(timeout=30)
        except subprocess.TimeoutExpired:
            runner.kill()
            runner.wait()
    if version == "22" and swapped is None:
        sys.exit("the service did not swap its library")
    requested = [float(line[0]) for line in site.access_lines() if "bc_core_update.htm" in line[4]]
    return (swapped - requested[-1] if swapped else None), peak


def main():
    bin_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build-bench", "bin")
    if not port_free(32768) or not port_free(1936):
        sys.exit("port 32768 or 1936 is in use: stop the other service first")
    work = tempfile.mkdtemp(prefix="orvo-bench-update-")
    try:
        package = os.path.join(work, "pkg.zip")
        make_package(package)
        size = os.path.getsize(package)
        with open(package, "rb") as f:
            files = {"pkg.zip": f.read(), "bc_core_update.htm": b""}
        with NginxSite(files, access_log=True) as site:
            _, idle_peak = run_service(bin_dir, work, site, "21")
            seconds, update_peak = run_service(bin_dir, work, site, "22")

            out = os.path.join(work, "curl.zip")
            unpacked = os.path.join(work, "unpacked")
            start = time.monotonic()
            subprocess.run(["curl", "-sS", "-o", out, site.url("pkg.zip")], check=True, timeout=120)
            subprocess.run([PYTHON, "-m", "zipfile", "-e", out, unpacked], check=True, timeout=120)
            reference = time.monotonic() - start
    finally:
        shutil.rmtree(work, ignore_errors=True)
    mb = size / 1e6
    print("package: %.1f MB (16 MiB stored library, 400 deflated files)" % mb)
    print("%-44s %8s %9s" % ("", "seconds", "MB/s"))
    print("%-44s %8.3f %9.1f" % ("service: page request to swap", seconds, mb / seconds))
    print("%-44s %8.3f %9.1f" % ("curl -o + python3 -m zipfile -e", reference, mb / reference))
    print("service peak RSS above a run without update: %.1f MB" % ((update_peak - idle_peak) / 1024))


if __name__ == "__main__":
    main()
