#!/usr/bin/python3
"""Accelerator end-to-end benchmark (optimised build, not run in CI): the shell driver with the
real bridge starts OrvoVAClient, which loads the pace controller, engine, proxy stand-in and stream
server; nginx (gzip off) is the origin and the index fixture knows the videos.

    bench/accel_e2e.py [BIN_DIR]     (default: build-bench/bin)

Start-up, RUNS times with a fresh cache folder each: startVA -> the first body byte of a video
through the proxy, split into startVA -> proxy accepting and request -> first byte; beside it, in
the same run, a new video's first byte on the already running host and curl's first byte straight
from nginx. CPU: the host idle, and with one download through the proxy from the rate-limited
location (4 MB/s), beside curl fetching the same rate-limited file straight from nginx; utime +
stime from /proc/<pid>/stat as % of one core over a fixed window."""
import os
import socket
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BIN = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build-bench", "bin"))
os.environ["ORVO_BIN_DIR"] = BIN
sys.path.insert(0, os.path.join(BIN, "..", "python"))
sys.path.insert(0, os.path.join(HERE, "..", "testing"))
from accel_stack import PROXY_PORT, AccelStack, cpu_ticks  # noqa: E402
from bridge_support import wait_until  # noqa: E402
from synthetic_flv import synthetic_flv  # noqa: E402

RUNS = 5
MIB = 1024 * 1024
WINDOW = 5.0
TICK = os.sysconf("SC_CLK_TCK")


def first_byte(address, deadline, t0=None):
    """Asks the proxy for `address` as soon as it accepts, again while it answers 503 (the stream
    server is not its observer yet): (seconds from t0 (default: now) until the proxy first
    accepted, seconds from the request that was served to its first body byte)."""
    t0 = time.monotonic() if t0 is None else t0
    accepted = None
    while time.monotonic() < deadline:
        try:
            s = socket.create_connection(("127.0.0.1", PROXY_PORT), timeout=1)
        except OSError:
            time.sleep(0.002)
            continue
        try:
            asked = time.monotonic()
            accepted = accepted or asked
            s.settimeout(max(1.0, deadline - asked))
            s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % address).encode())
            got = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
                end = got.find(b"\r\n\r\n")
                if end >= 0 and len(got) > end + 4 and got.startswith(b"HTTP/1.1 200"):
                    return accepted - t0, time.monotonic() - asked
        finally:
            s.close()
        if not got.startswith(b"HTTP/1.1 503"):
            raise RuntimeError("unexpected answer %r" % got[:100])
        time.sleep(0.002)
    raise RuntimeError("no first byte in time")


def nginx_first_byte(url):
    r = subprocess.run(["curl", "-s", "-o", "/dev/null", "--max-time", "60", "-w", "%{time_starttransfer}", url],
                       capture_output=True, text=True, timeout=70)
    return float(r.stdout)


def summary(name, values):
    ms = [v * 1000 for v in values]
    print("  %-50s median %8.1f ms   min %8.1f   max %8.1f" % (name, statistics.median(ms), min(ms), max(ms)))


def cpu_percent(pid, stack, seconds=WINDOW):
    """CPU of a process over a fixed window, as % of one core (pumps the driver meanwhile)."""
    a = cpu_ticks(pid)
    t0 = time.monotonic()
    while time.monotonic() - t0 < seconds:
        stack.driver.pump(0.05)
    b = cpu_ticks(pid)
    if a is None or b is None:
        return float("nan")
    return (b - a) / TICK / (time.monotonic() - t0) * 100


def main():
    videos = {"start%d.flv" % i: (lambda p, i=i: synthetic_flv(p, 8 * MIB, seed=100 + i)) for i in range(RUNS)}
    videos.update({"next%d.flv" % i: (lambda p, i=i: synthetic_flv(p, 8 * MIB, seed=200 + i)) for i in range(RUNS)})
    videos["long.flv"] = lambda p: synthetic_flv(p, 96 * MIB, seed=300)
    stack = AccelStack(videos)
    try:
        d = stack.start_driver()
        up, accept, request, running, direct = [], [], [], [], []
        for i in range(RUNS):
            cache = os.path.join(stack.box.root, "cache%d" % i)
            os.makedirs(cache)
            with open(os.path.join(stack.box.client_dir, "Orvo.ini"), "w") as f:
                f.write("[PATH]\nOrvoP2SP_path=%s\n" % cache)
            t0 = time.monotonic()
            d.command("startVA")
            a, r = first_byte(stack.url("start%d.flv" % i), t0 + 60, t0)
            up.append(time.monotonic() - t0)
            accept.append(a)
            request.append(r)
            # A new video on the running host, and the same size straight from nginx.
            running.append(sum(first_byte(stack.url("next%d.flv" % i), time.monotonic() + 60)))
            direct.append(nginx_first_byte(stack.url("next%d.flv" % i)))
            d.command("stopVA")
            if not wait_until(lambda: not stack.host_pids() and stack.mutex_free(), 30, d):
                raise RuntimeError("the host did not end after stopVA")
        print("start-up, %d runs, fresh cache folder each (optimised build)" % RUNS)
        summary("startVA -> first body byte", up)
        summary("  startVA -> proxy accepting", accept)
        summary("  request served -> first body byte", request)
        summary("new video on the running host: first byte", running)
        summary("reference: curl straight from nginx: first byte", direct)

        d.command("startVA")
        first_byte(stack.url("start0.flv"), time.monotonic() + 60)
        pid, = stack.host_pids()
        time.sleep(1)
        idle = cpu_percent(pid, stack)
        player = subprocess.Popen(["curl", "-s", "-o", "/dev/null", "--max-time", "120", "-x",
                                   "http://127.0.0.1:%d" % PROXY_PORT, stack.url("long.flv", "s")])
        time.sleep(2)
        busy = cpu_percent(pid, stack)
        player.kill()
        player.wait()
        d.command("stopVA")
        wait_until(lambda: not stack.host_pids(), 30, d)
        ref = subprocess.Popen(["curl", "-s", "-o", "/dev/null", "--max-time", "120", stack.url("long.flv", "s")])
        time.sleep(2)
        curl_cpu = cpu_percent(ref.pid, stack)
        ref.kill()
        ref.wait()
        print("CPU over %.0f s windows, %% of one core (origin rate-limited to 4 MB/s)" % WINDOW)
        print("  %-50s %6.2f %%" % ("host idle", idle))
        print("  %-50s %6.2f %%" % ("host, one download through the proxy", busy))
        print("  %-50s %6.2f %%" % ("reference: curl, same download from nginx", curl_cpu))
        d.finish()
    finally:
        stack.close()


if __name__ == "__main__":
    main()
