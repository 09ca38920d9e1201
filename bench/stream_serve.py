#!/usr/bin/python3
"""Stream serving benchmark: a 200 MB synthetic FLV played through the local proxy and the stream
server (va_stack: engine, proxy, stream server; optimised build) beside the same file straight from
nginx, in one run. nginx (gzip off) is the origin and the index fixture knows the video. One play
through the proxy puts the video in the cache; then 5 timed plays through the proxy alternate with
5 plays from nginx. Every play's bytes are compared with the video after its timing. Not run in
CI.

    bench/stream_serve.py [BIN_DIR]     (default: build-bench/bin)

Prints per play and as medians: time to first byte (curl's time_starttransfer), wall-clock MB/s,
CPU per delivered MB (user + system time from /proc/<pid>/stat of va_stack and of the nginx worker,
before and after each play), then the idle CPU of va_stack (and of nginx) per second. The stream
server sends at most 32768 bytes per connection every 5 ms (about 6.5 MB/s) by design.

    bench/stream_serve.py --first-byte [--index-delay SECONDS] [BIN_DIR]

After the play into the cache, only first bytes, in 5 alternating rounds: a new player of the
cached video on the running va_stack, the same once va_stack has been started again on the cache
folder (the time from its ready line; its start-up beside it), the index server's answer to the
engine's rid request (curl), and the video's first byte straight from nginx. Each player closes its
connection at the first body byte. --index-delay makes the index server wait before every answer.
The engine's own wait for the index server, where it logs one, is listed after the table."""
import argparse
import os
import re
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTING = os.path.join(HERE, "..", "testing")
sys.path.insert(0, TESTING)
from bench_support import (TICK, Column, alternate, cpu_seconds, machine, print_table,  # noqa: E402
                           same_file, start_fixture, stop_fixture)
from origin import Origin, record_of  # noqa: E402
from synthetic_flv import synthetic_flv  # noqa: E402

SIZE = 200 * 1000 * 1000
MB = 1000 * 1000
IDLE_SECONDS = 10
COLUMNS = [Column("ttfb", "TTFB ms", "%.2f"), Column("mbps", "MB/s", "%.2f"),
           Column("cpu_per_mb", "CPU ms/MB", "%.3f")]


def curl(url, out, proxy=None):
    """(time to first byte, total time, bytes) of one play into the file `out`."""
    argv = ["curl", "-s", "--max-time", "300", "-o", out, "-w",
            "%{http_code} %{time_starttransfer} %{time_total} %{size_download}"]
    if proxy:
        argv += ["-x", proxy]
    r = subprocess.run(argv + [url], capture_output=True, text=True, timeout=320)
    code, ttfb, total, size = r.stdout.split()
    if r.returncode != 0 or code != "200" or int(size) != SIZE:
        raise RuntimeError("play of %s%s: curl %d, status %s, %s bytes" % (
            url, " via " + proxy if proxy else "", r.returncode, code, size))
    return float(ttfb), float(total), int(size)


def timed(pid, url, video, out, proxy=None):
    """The figures of one play, measured on the serving process `pid`; its bytes are then
    compared with the video."""
    before = cpu_seconds(pid)
    ttfb, total, size = curl(url, out, proxy)
    cpu = cpu_seconds(pid) - before
    same_file(out, video)
    os.unlink(out)
    return {"ttfb": ttfb * 1000, "mbps": size / MB / total, "cpu_per_mb": cpu * 1000 / (size / MB),
            "seconds": total}


def idle_cpu(pids):
    """CPU milliseconds per second of each process over IDLE_SECONDS without players."""
    before = [cpu_seconds(pid) for pid in pids]
    time.sleep(IDLE_SECONDS)
    return [(cpu_seconds(pid) - b) * 1000 / IDLE_SECONDS for pid, b in zip(pids, before)]


def first_byte(proxy_port, url):
    """Seconds from the request through the proxy to the response's status line and to its first
    body byte; the connection is closed then. A 503 (the stream server not ready) is asked again."""
    t0 = time.monotonic()
    deadline = t0 + 60
    while time.monotonic() < deadline:
        with socket.create_connection(("127.0.0.1", proxy_port), timeout=60) as s:
            s.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (url, url.split("/")[2])).encode())
            got, head = b"", None
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                head = head or time.monotonic()
                got += chunk
                end = got.find(b"\r\n\r\n")
                if end >= 0 and len(got) > end + 4:
                    break
        if got.startswith(b"HTTP/1.1 200") or got.startswith(b"HTTP/1.0 200"):
            return head - t0, time.monotonic() - t0
        if not got.startswith(b"HTTP/1.1 503"):
            raise RuntimeError("unexpected answer %r" % got[:100])
        time.sleep(0.002)
    raise RuntimeError("no first byte in time")


def curl_times(url):
    """(time to the first byte, total time) of a GET whose body is discarded."""
    r = subprocess.run(["curl", "-s", "-o", "/dev/null", "--max-time", "60", "-w",
                        "%{http_code} %{time_starttransfer} %{time_total}", url],
                       capture_output=True, text=True, timeout=70)
    code, ttfb, total = r.stdout.split()
    if r.returncode != 0 or code != "200":
        raise RuntimeError("%s: curl %d, status %s" % (url, r.returncode, code))
    return float(ttfb), float(total)


FIRST_BYTE_COLUMNS = [Column("head", "head ms", "%.2f"), Column("ttfb", "first byte ms", "%.2f"),
                      Column("up", "start-up ms", "%.1f")]


def ranged_gets(log):
    n = 0
    with open(log) as f:
        for line in f:
            if not line.endswith("\n"):
                break  # still being written
            parts = line.split('"')
            n += len(parts) > 3 and parts[3] not in ("", "-")
    return n


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bin_dir", nargs="?", default="build-bench/bin")
    parser.add_argument("--first-byte", action="store_true")
    parser.add_argument("--index-delay", type=float, default=0.0)
    args = parser.parse_args()
    bin_dir = os.path.abspath(args.bin_dir)
    stack_program = os.path.join(bin_dir, "va_stack")
    if not os.path.exists(stack_program):
        raise SystemExit("no %s: build the benchmarks first (bench/run.sh)" % stack_program)
    store = os.path.join(os.path.expanduser("~"), ".cache", "orvo-bench")
    os.makedirs(store, exist_ok=True)
    video = os.path.join(store, "stream200.flv")
    if not os.path.exists(video) or os.path.getsize(video) != SIZE:
        synthetic_flv(video, SIZE, seed=200)
    record = record_of(video)
    started = machine()

    with tempfile.TemporaryDirectory(prefix="orvo-bench-") as work:
        os.makedirs(os.path.join(work, "root", "v", "b"))
        os.symlink(video, os.path.join(work, "root", "v", "b", "movie.flv"))
        origin = None
        stack = None
        stack_log = None
        try:
            answer = {"match": "", "body": record}
            if args.index_delay:
                answer["delay"] = args.index_delay
            origin = Origin(os.path.join(work, "root"), work, [answer])
            nginx_port, nginx_log = origin.nginx_port, origin.nginx_log
            nginx_pid = origin.nginx_pid()
            env = dict(os.environ, ORVO_PROXY_PORT="0", ORVO_UPNP_MULTICAST_IF="127.0.0.1",
                       **origin.engine_env())
            cache = os.path.join(work, "cache")
            # The engine's diagnostics would bury the figures; they are shown when something fails.
            stack_log = open(os.path.join(work, "va_stack.log"), "w+")
            stack, lines = start_fixture([stack_program, cache], env=env, ready="engine address",
                                         stderr=stack_log)
            proxy = "http://127.0.0.1:%s" % lines["proxy"].split()[-1]
            url = "http://127.0.0.1:%d/v/b/movie.flv" % nginx_port

            out = os.path.join(work, "played.flv")
            # Into the cache: the first play fetches from the origin.
            first = timed(stack.pid, url, video, out, proxy)
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and not any(n.endswith(".flv") for n in os.listdir(cache)):
                time.sleep(0.1)
            if not any(n.endswith(".flv") for n in os.listdir(cache)):
                raise RuntimeError("the video did not reach the cache: %s" % os.listdir(cache))
            origin_before = ranged_gets(nginx_log)
            time.sleep(1)
            if args.first_byte:
                proxy_port = int(proxy.rsplit(":", 1)[1])

                def running():
                    head, ttfb = first_byte(proxy_port, url)
                    return {"head": head * 1000, "ttfb": ttfb * 1000, "up": 0.0}

                def restarted():
                    nonlocal stack, proxy_port
                    stop_fixture(stack, signal_first=True, timeout=30)
                    stack = None
                    t0 = time.monotonic()
                    stack, lines = start_fixture([stack_program, cache], env=env, ready="engine address",
                                                 stderr=stack_log)
                    up = time.monotonic() - t0
                    proxy_port = int(lines["proxy"].split()[-1])
                    head, ttfb = first_byte(proxy_port, url)
                    return {"head": head * 1000, "ttfb": ttfb * 1000, "up": up * 1000}

                def index_answer():
                    ttfb, total = curl_times("http://127.0.0.1:%d/GetRidByUrl.aspx?url=%s" % (
                        origin.index_port, url))
                    return {"head": ttfb * 1000, "ttfb": total * 1000, "up": 0.0}

                def direct():
                    ttfb, _ = curl_times(url)
                    return {"head": ttfb * 1000, "ttfb": ttfb * 1000, "up": 0.0}

                # The stream server drops a video's download once its last player has gone.
                results = alternate([("running va_stack", running), ("restarted va_stack", restarted),
                                     ("index answer", index_answer), ("nginx", direct)],
                                    between=lambda: time.sleep(0.5))
                origin_during = ranged_gets(nginx_log) - origin_before
                stack_log.seek(0)
                waits = re.findall(r"is told by its (rid|length) after (\d+) ms", stack_log.read())
                stop_fixture(stack, signal_first=True, timeout=30)
                stack = None
                print("%d MB synthetic FLV on loopback, already whole in the cache; index server delay "
                      "%.3f s" % (SIZE // MB, args.index_delay))
                print("first play through the proxy (from the origin into the cache): TTFB %.1f ms" %
                      first["ttfb"])
                print_table(FIRST_BYTE_COLUMNS, results, started)
                print("head: request to the status line; first byte: request to the first body byte "
                      "(index answer: curl's first byte and total; nginx: curl's first byte)")
                print("start-up: va_stack started to its ready line, before the request")
                print("the engine's wait to tell the cached file apart, per play (ms): %s" % (
                    " ".join("%s:%s" % (how, ms) for how, ms in waits) or "none logged"))
                print("ranged GETs at the origin during the plays: %d" % origin_during)
                return 0
            idle_before = idle_cpu([stack.pid, nginx_pid])

            results = alternate([("stream server", lambda: timed(stack.pid, url, video, out, proxy)),
                                 ("nginx", lambda: timed(nginx_pid, url, video, out))])
            origin_during = ranged_gets(nginx_log) - origin_before

            time.sleep(1)
            idle_after = idle_cpu([stack.pid, nginx_pid])
        except Exception:
            if stack_log:
                stack_log.seek(0)
                sys.stderr.write("".join(stack_log.readlines()[-30:]))
            raise
        finally:
            if stack:
                stop_fixture(stack, signal_first=True, timeout=30)
            if origin:
                origin.close()
            if stack_log:
                stack_log.close()

    print("%d MB synthetic FLV on loopback; CPU resolution %d ms" % (SIZE // MB, 1000 // TICK))
    print("first play through the proxy (from the origin into the cache): TTFB %.1f ms, %.2f MB/s" % (
        first["ttfb"], first["mbps"]))
    print("stream server: the proxy's plays from the cache, CPU of va_stack; nginx: the file, CPU of "
          "its worker")
    summary = print_table(COLUMNS, results, started)
    ours = summary["stream server"]
    theirs = summary["nginx"]
    print("stream server / nginx: TTFB %.2fx, CPU per MB %.2fx" % (ours["ttfb"] / theirs["ttfb"],
                                                                  ours["cpu_per_mb"] / theirs["cpu_per_mb"]))
    print("idle CPU over %d s before / after the timed plays: va_stack %.1f / %.1f ms/s, nginx %.1f / %.1f ms/s"
          % (IDLE_SECONDS, idle_before[0], idle_after[0], idle_before[1], idle_after[1]))
    print("(va_stack's CPU per MB includes its idle CPU for the %.0f s a play lasts)" % ours["seconds"])
    print("ranged GETs at the origin during the timed plays: %d (0: every proxy play came from the cache)"
          % origin_during)
    print("the stream server's bound: 32768 bytes per 5 ms = %.2f MB/s" % (32768 / 0.005 / MB))
    return 0


if __name__ == "__main__":
    sys.exit(main())
