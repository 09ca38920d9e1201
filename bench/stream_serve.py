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
The engine's own wait for the index server, where it logs one, is listed after the table.

    bench/stream_serve.py --gap [--span SECONDS] [BIN_DIR]

A 1 GiB synthetic FLV (64 segments of 16 MiB) and the 200 MB one are put in the cache through the
stack; then in 5 alternating rounds, each on a va_stack started again on the cache folder: a
steady player of the 200 MB video reads without pause, and once its bytes flow a second player
plays the 1 GiB video from its start for --span seconds (default 12); the reference round runs the
same steady player alone. Printed: the steady player's longest gap between two received pieces
and its gaps of 20 ms or more while the second player plays (the same span in the reference), the
1 GiB player's first byte and its MB/s. Both videos are found files after the restart: each
segment is checked against the index server's digests at its first read. The 1 GiB video stays in
the benchmarks' store (~/.cache/orvo-bench) for the next run."""
import argparse
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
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


BIG_SIZE = 1 << 30
GAP_NOTED = 0.020
GAP_COLUMNS = [Column("gap", "longest gap ms", "%.1f"), Column("gaps", "gaps>=20ms", "%d"),
               Column("ttfb", "1G first byte ms", "%.1f"), Column("mbps", "1G MB/s", "%.2f")]


class Player:
    """A player of `url` through the proxy on its own thread: reads the answer without pause and
    notes the time of every piece received, until stop() or `seconds` after its start."""

    def __init__(self, proxy_port, url, seconds):
        self.proxy_port, self.url, self.seconds = proxy_port, url, seconds
        self.times = []
        self.received = 0
        self.started = None
        self.error = None
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def start(self):
        self.started = time.monotonic()
        self.thread.start()
        return self

    def run(self):
        try:
            with socket.create_connection(("127.0.0.1", self.proxy_port), timeout=10) as s:
                s.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (
                    self.url, self.url.split("/")[2])).encode())
                s.settimeout(0.5)
                head = b""
                end = self.started + self.seconds
                while not self.stopping.is_set() and time.monotonic() < end:
                    try:
                        chunk = s.recv(262144)
                    except socket.timeout:
                        continue
                    if not chunk:
                        break
                    now = time.monotonic()
                    if head is not None:
                        head += chunk
                        cut = head.find(b"\r\n\r\n")
                        if cut < 0:
                            continue
                        if not head.startswith(b"HTTP/1.1 200") and not head.startswith(b"HTTP/1.0 200"):
                            raise RuntimeError("%s: %r" % (self.url, head[:80]))
                        chunk = head[cut + 4:]
                        head = None
                        if not chunk:
                            continue
                    self.times.append(now)
                    self.received += len(chunk)
        except Exception as e:  # reported by stop()
            self.error = e

    def stop(self):
        self.stopping.set()
        self.thread.join(timeout=30)
        if self.thread.is_alive() or self.error:
            raise RuntimeError("player of %s: %s" % (self.url, self.error or "did not stop"))

    def first_byte(self):
        return self.times[0] - self.started if self.times else float("inf")

    def gaps(self, start, end):
        """The gaps between pieces received within [start, end], the edges counted too."""
        inside = [start] + [t for t in self.times if start < t < end] + [end]
        return [b - a for a, b in zip(inside, inside[1:])]


def show_log_end(stack_log):
    """The end of va_stack's log, for a run that failed."""
    if stack_log:
        stack_log.seek(0)
        sys.stderr.write("".join(stack_log.readlines()[-30:]))


def close_run(stack, origin, stack_log):
    if stack:
        stop_fixture(stack, signal_first=True, timeout=30)
    if origin:
        origin.close()
    if stack_log:
        stack_log.close()


def cache_through(proxy_port, url, cache, size, timeout=600):
    """Plays `url` through the proxy until its finished file (of `size` bytes) is in the cache
    folder; the engine fetches ahead of the player."""
    player = Player(proxy_port, url, timeout).start()
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            if any(n.endswith(".flv") and os.path.getsize(os.path.join(cache, n)) == size
                   for n in os.listdir(cache)):
                return
            if player.error or not player.thread.is_alive():
                break
            time.sleep(0.2)
    finally:
        player.stop()
    raise RuntimeError("%s did not reach the cache: %s" % (url, os.listdir(cache)))


def gap_bench(args, stack_program, store, video, started):
    big = os.path.join(store, "stream1g.flv")
    if not os.path.exists(big) or os.path.getsize(big) != BIG_SIZE:
        synthetic_flv(big, BIG_SIZE, seed=1024)
    with tempfile.TemporaryDirectory(prefix="orvo-bench-") as work:
        os.makedirs(os.path.join(work, "root", "v", "b"))
        os.symlink(video, os.path.join(work, "root", "v", "b", "movie.flv"))
        os.symlink(big, os.path.join(work, "root", "v", "b", "big.flv"))
        origin = None
        stack = None
        stack_log = None
        try:
            origin = Origin(os.path.join(work, "root"), work,
                            [{"match": "movie.flv", "body": record_of(video)},
                             {"match": "big.flv", "body": record_of(big)}])
            env = dict(os.environ, ORVO_PROXY_PORT="0", ORVO_UPNP_MULTICAST_IF="127.0.0.1",
                       **origin.engine_env())
            cache = os.path.join(work, "cache")
            stack_log = open(os.path.join(work, "va_stack.log"), "w+")

            def start_stack():
                nonlocal stack
                if stack:
                    stop_fixture(stack, signal_first=True, timeout=30)
                    stack = None
                stack, lines = start_fixture([stack_program, cache], env=env, ready="engine address",
                                             stderr=stack_log)
                return int(lines["proxy"].split()[-1])

            base = "http://127.0.0.1:%d/v/b/" % origin.nginx_port
            steady_url, big_url = base + "movie.flv", base + "big.flv"
            proxy_port = start_stack()
            cache_through(proxy_port, steady_url, cache, SIZE)
            cache_through(proxy_port, big_url, cache, BIG_SIZE)
            time.sleep(1)

            def round_of(with_big):
                port = start_stack()
                steady = Player(port, steady_url, args.span + 30).start()
                deadline = time.monotonic() + 30
                while not steady.times and time.monotonic() < deadline and not steady.error:
                    time.sleep(0.01)
                time.sleep(0.5)
                t0 = time.monotonic()
                second = Player(port, big_url, args.span).start() if with_big else None
                if second:
                    second.thread.join(timeout=args.span + 30)
                    second.stop()
                else:
                    time.sleep(args.span)
                t1 = time.monotonic()
                steady.stop()
                gaps = steady.gaps(t0, t1)
                figures = {"gap": max(gaps) * 1000, "gaps": sum(1 for g in gaps if g >= GAP_NOTED),
                           "ttfb": 0.0, "mbps": 0.0}
                if second:
                    if not second.times:
                        raise RuntimeError("the 1 GiB player got nothing")
                    figures["ttfb"] = second.first_byte() * 1000
                    figures["mbps"] = second.received / MB / (t1 - t0)
                return figures

            results = alternate([("steady + 1 GiB player", lambda: round_of(True)),
                                 ("steady alone", lambda: round_of(False))],
                                between=lambda: time.sleep(0.5))
        except Exception:
            show_log_end(stack_log)
            raise
        finally:
            close_run(stack, origin, stack_log)
    print("a steady player of the %d MB video beside a player of the cached 1 GiB video, each "
          "round on a va_stack started again on the cache folder; span %.0f s" % (SIZE // MB,
                                                                                 args.span))
    summary = print_table(GAP_COLUMNS, results, started)
    print("longest gap: the steady player's longest wait between two received pieces over the "
          "span; gaps>=20ms: how many waits reached 20 ms")
    print("steady + 1 GiB / steady alone, longest gap: %.2fx" % (
        summary["steady + 1 GiB player"]["gap"] / summary["steady alone"]["gap"]))
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bin_dir", nargs="?", default="build-bench/bin")
    parser.add_argument("--first-byte", action="store_true")
    parser.add_argument("--index-delay", type=float, default=0.0)
    parser.add_argument("--gap", action="store_true")
    parser.add_argument("--span", type=float, default=12.0)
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
    if args.gap:
        return gap_bench(args, stack_program, store, video, machine())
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
            show_log_end(stack_log)
            raise
        finally:
            close_run(stack, origin, stack_log)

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
