#!/usr/bin/python3
"""RTMP fan-out: one live stream played by 20 ffmpeg players for 60 s of wall time.

Ours: the live service in our service host, with the demo source (testing/demo_source.py: a
3-minute FLV in 20 s segments, served by nginx and the time-server fixture) and one stream created
on the control port (binds ports 32768 and 1936). Reference: nginx with Debian's RTMP module (one
worker, a "live on" application), fed the same FLV by `ffmpeg -re`. Printed for each: MB
delivered (the players' files), CPU seconds of the server processes over the window, CPU ms per
delivered MB, and peak resident memory.

    rtmp_fanout.py BIN_DIR [--players N] [--seconds S]
"""
import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "testing"))
import rtmp_players as players  # noqa: E402
from bench_support import children  # noqa: E402
from demo_source import DemoSource  # noqa: E402
from live_demo import RTMP_PORT, ServiceHost, control, ports_taken, runtime_page  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=20):
    return players.wait_for(lambda: connectable(port), timeout)


def connectable(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total / TICK


def peak_rss_kb(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass
    return total


def play_window(url, work, tag, count, seconds, server_pids):
    """Starts the players, measures the servers over the window, stops the players."""
    ps = [players.ffmpeg_copy(url, os.path.join(work, f"{tag}{i}.flv"), seconds + 30,
                              os.path.join(work, f"{tag}{i}.log")) for i in range(count)]
    try:
        cpu0 = cpu_seconds(server_pids())
        time.sleep(seconds)
        cpu1 = cpu_seconds(server_pids())
        rss = peak_rss_kb(server_pids())
    finally:
        for p in ps:
            p.stop()
    delivered = sum(players.file_size(os.path.join(work, f"{tag}{i}.flv")) for i in range(count))
    return delivered / 1e6, cpu1 - cpu0, rss


def ours(bin_dir, source, work, count, seconds):
    host = ServiceHost(bin_dir, os.path.join(work, "service.log")).start()
    try:
        handle = control(source.add("demo", "live")) or ""
        if not re.fullmatch(r"[0-9A-F]{8}", handle) or handle == "00000000":
            raise SystemExit(f"the service did not create the stream: {handle!r}")
        players.wait_for(lambda: int(runtime_page("demo", "live").get("play_buffer_times") or 0) > 0, 90, 0.5)
        url = f"rtmp://127.0.0.1:{RTMP_PORT}/demo/live"
        return play_window(url, work, "ours", count, seconds, lambda: [host.pid])
    finally:
        host.stop()


def reference(flv, work, count, seconds):
    so = [line for line in subprocess.run(["dpkg", "-L", "libnginx-mod-rtmp"], capture_output=True,
                                          text=True).stdout.split() if line.endswith(".so")]
    if not so:
        return None
    port = free_port()
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""load_module {so[0]};
worker_processes 1;
daemon off;
pid {work}/nginx.pid;
error_log {work}/nginx-error.log;
events {{ worker_connections 256; }}
rtmp {{
  server {{
    listen 127.0.0.1:{port};
    application live {{ live on; }}
  }}
}}
""")
    nginx = subprocess.Popen(["nginx", "-p", work, "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    publisher = None
    try:
        if not wait_port(port):
            raise SystemExit("nginx did not start")
        url = f"rtmp://127.0.0.1:{port}/live/stream"
        publisher = players.Player(["ffmpeg", "-hide_banner", "-nostdin", "-re", "-stream_loop", "-1", "-i", flv,
                                    "-c", "copy", "-f", "flv", url], os.path.join(work, "publisher.log"))
        time.sleep(3)
        return play_window(url, work, "ref", count, seconds, lambda: [nginx.pid] + children(nginx.pid))
    finally:
        if publisher:
            publisher.stop()
        nginx.send_signal(signal.SIGQUIT)
        try:
            nginx.wait(timeout=20)
        except subprocess.TimeoutExpired:
            nginx.kill()
            nginx.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bin_dir")
    ap.add_argument("--players", type=int, default=20)
    ap.add_argument("--seconds", type=int, default=60)
    a = ap.parse_args()
    if ports_taken():
        raise SystemExit("ports 32768 and 1936 must be free for the live service")
    work = tempfile.mkdtemp(prefix="orvo-rtmp-fanout-")
    source = DemoSource(seconds=180)
    try:
        source.start()
        flv = os.path.join(source.work, "media.flv")
        rows = [("ours", ours(a.bin_dir, source, work, a.players, a.seconds)),
                ("nginx-rtmp", reference(flv, work, a.players, a.seconds))]
        print(f"{a.players} players, {a.seconds} s of wall time, one stream")
        print(f"{'server':<12}{'MB delivered':>14}{'CPU s':>9}{'CPU ms/MB':>11}{'peak RSS MB':>13}")
        for name, r in rows:
            if r is None:
                print(f"{name:<12}  (libnginx-mod-rtmp is not installed)")
                continue
            mb, cpu, rss = r
            per_mb = cpu * 1000 / mb if mb else float("nan")
            print(f"{name:<12}{mb:>14.1f}{cpu:>9.2f}{per_mb:>11.2f}{rss / 1024:>13.1f}")
        print("ours: includes fetching the segments over HTTP from the demo source;"
              " nginx: the publisher's own CPU is not counted")
    finally:
        source.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
