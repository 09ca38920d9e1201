#!/usr/bin/python3
"""RTMP fan-out: one live stream played by 1, 20 and 100 rtmpdump players, by our service and by
nginx's RTMP module in turn, for five rounds.

Ours: the live service in our service host, with the demo source (testing/demo_source.py: an FLV
as long as the whole run in 20 s segments, served by nginx and the time-server fixture) and one
stream created on the control port (binds ports 32768 and 1936). Reference: nginx with Debian's
RTMP module (one worker, a "live on" application), fed the same FLV by `ffmpeg -re`.
Both run for the whole benchmark; each window, which starts once every player has written its
first tag, measures one of them. Printed for each: MB delivered in the window (the growth of the
players' files), CPU seconds of the server's processes over the window, CPU ms per delivered MB,
and their resident memory at the window's end. Every player's file is checked after its window:
audio and video packets, each of them byte for byte one of the source file's packets. A window
whose players do not all get going within the start-up bound, or any of whose players wrote no
packet, ends the run with an error instead of measuring an idle server.

    rtmp_fanout.py BIN_DIR [--seconds S] [--rounds N]
"""
import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "testing"))
import rtmp_players as players  # noqa: E402
from bench_support import ROUNDS, Column, alternate, children, cpu_seconds, machine, print_table  # noqa: E402
from demo_source import DemoSource  # noqa: E402
from live_demo import RTMP_PORT, ServiceHost, control, ports_taken, runtime_page  # noqa: E402

COUNTS = (1, 20, 100)
STARTUP_BOUND = 120  # seconds for every player of a window to get going
FLV_HEADER = 13  # bytes rtmpdump writes before the first tag
END_BOUND = 15  # seconds for the players of a window to end after SIGINT
COLUMNS = [Column("mb", "MB played", "%.1f"), Column("cpu", "CPU s", "%.2f"),
           Column("cpu_per_mb", "CPU ms/MB", "%.2f"), Column("rss", "RSS MB", "%.1f")]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def connectable(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def rss_kib(pids):
    """VmRSS of the processes together."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as f:
                total += next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
        except (OSError, StopIteration):
            pass
    return total


def packet_hashes(path):
    """[(codec type, MD5 of the payload)] of every packet of an FLV file, in file order."""
    r = subprocess.run(["ffprobe", "-v", "error", "-show_data_hash", "MD5", "-show_entries",
                        "packet=codec_type,data_hash", "-of", "csv=p=0", path],
                       capture_output=True, text=True, timeout=120)
    return [tuple(line.split(",")[:2]) for line in r.stdout.splitlines() if line.count(",") >= 1]


def check_played(path, source_packets):
    """Why the file a player wrote is not a clean copy of the source, or None."""
    got = packet_hashes(path)
    kinds = {kind for kind, _ in got}
    if not kinds:
        return f"{path}: no packet"
    if not {"audio", "video"} <= kinds:
        return f"{path}: packets of {sorted(kinds)} only"
    strange = [i for i, p in enumerate(got) if p not in source_packets]
    return (f"{path}: packets {strange[:10]} of {len(got)} are none of the source's" if strange
            else None)


class Window:
    """Plays `url` with a number of players for the window and measures the server's processes."""

    def __init__(self, work, seconds, source_packets):
        self.work, self.seconds, self.source_packets = work, seconds, source_packets
        self.runs = 0

    def __call__(self, url, count, server_pids, publisher=None):
        if publisher and not publisher.running():
            raise RuntimeError("the publisher ended:\n" + log_tail(publisher))
        self.runs += 1
        files = [os.path.join(self.work, f"w{self.runs}-{i}.flv") for i in range(count)]
        ps = [players.rtmpdump(url, f, self.seconds + 300, f + ".log") for f in files]
        try:
            # The window starts once every player is under way (their start-up is not fan-out).
            if not players.wait_for(lambda: all(players.file_size(f) > FLV_HEADER for f in files),
                                    STARTUP_BOUND, 0.2):
                idle = [i for i, f in enumerate(files) if players.file_size(f) <= FLV_HEADER]
                raise RuntimeError(f"{url}: {len(idle)} of {count} players got no packet within "
                                   f"{STARTUP_BOUND} s; the first one's log:\n" + log_tail(ps[idle[0]]))
            size0 = sum(players.file_size(f) for f in files)
            cpu0 = cpu_seconds_of(server_pids())
            time.sleep(self.seconds)
            cpu = cpu_seconds_of(server_pids()) - cpu0
            delivered = (sum(players.file_size(f) for f in files) - size0) / 1e6
            rss = rss_kib(server_pids())
        finally:
            end_players(ps)
        with ThreadPoolExecutor(4) as pool:
            found = list(pool.map(lambda f: check_played(f, self.source_packets), files))
        faults = [f for f in found if f]
        if faults:
            raise RuntimeError(f"{len(faults)} of {count} players did not get a clean copy of the source:\n"
                               + "\n".join(faults[:5]))
        for f in files:
            for path in (f, f + ".log"):
                if os.path.exists(path):
                    os.unlink(path)
        return {"mb": delivered, "cpu": cpu, "cpu_per_mb": cpu * 1000 / delivered if delivered else float("nan"),
                "rss": rss / 1024}


def log_tail(player, lines=15):
    return "\n".join(player.output().splitlines()[-lines:])


def end_players(ps):
    """All asked to end at once (a second SIGINT would cut a player's last tag); those still
    running after one shared bound are killed."""
    for p in ps:
        if p.running():
            p.proc.send_signal(signal.SIGINT)
    players.wait_for(lambda: not any(p.running() for p in ps), END_BOUND, 0.2)
    for p in ps:
        p.kill()


def cpu_seconds_of(pids):
    total = 0.0
    for pid in pids:
        try:
            total += cpu_seconds(pid)
        except OSError:
            pass
    return total


def start_ours(bin_dir, source, work):
    host = ServiceHost(bin_dir, os.path.join(work, "service.log")).start()
    handle = control(source.add("demo", "live")) or ""
    if len(handle) != 8 or handle == "00000000":
        host.stop()
        raise SystemExit(f"the service did not create the stream: {handle!r}")
    players.wait_for(lambda: int(runtime_page("demo", "live").get("play_buffer_times") or 0) > 0, 90, 0.5)
    return host


def start_nginx(flv, work):
    """(nginx, publisher, url), or None without the RTMP module."""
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
events {{ worker_connections 1024; }}
rtmp {{
  server {{
    listen 127.0.0.1:{port};
    application live {{ live on; }}
  }}
}}
""")
    nginx = subprocess.Popen(["nginx", "-p", work, "-c", conf], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    if not players.wait_for(lambda: connectable(port), 20):
        stop_nginx(nginx, None)
        raise SystemExit("nginx did not start")
    url = f"rtmp://127.0.0.1:{port}/live/stream"
    # No -stream_loop: ffmpeg fails to seek back to the start of this FLV ("Seek to start
    # failed"), so a loop ends after one pass anyway; the media outlasts the run instead.
    publisher = players.Player(["ffmpeg", "-hide_banner", "-nostdin", "-re", "-i", flv,
                                "-c", "copy", "-f", "flv", url], os.path.join(work, "publisher.log"))
    time.sleep(3)
    return nginx, publisher, url


def stop_nginx(nginx, publisher):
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
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--rounds", type=int, default=ROUNDS)
    a = ap.parse_args()
    if ports_taken():
        raise SystemExit("ports 32768 and 1936 must be free for the live service")
    started = machine()
    work = tempfile.mkdtemp(prefix="orvo-rtmp-fanout-")
    # Our stream ends with the demo source's media, which must outlast every window of the run.
    source = DemoSource(seconds=120 + a.rounds * 2 * len(COUNTS) * (a.seconds + 20))
    host = reference = None
    try:
        source.start()
        flv = os.path.join(source.work, "media.flv")
        window = Window(work, a.seconds, set(packet_hashes(flv)))
        host = start_ours(a.bin_dir, source, work)
        reference = start_nginx(flv, work)
        ours_url = f"rtmp://127.0.0.1:{RTMP_PORT}/demo/live"
        targets = []
        for n in COUNTS:
            targets.append((f"ours {n}", lambda n=n: window(ours_url, n, lambda: [host.pid])))
            if reference:
                nginx = reference[0]
                targets.append((f"nginx {n}", lambda n=n: window(
                    reference[2], n, lambda: [nginx.pid] + children(nginx.pid), reference[1])))
        results = alternate(targets, a.rounds)
    finally:
        if host:
            host.stop()
        if reference:
            stop_nginx(reference[0], reference[1])
        source.stop()
        shutil.rmtree(work, ignore_errors=True)
    print(f"one stream, {a.seconds} s windows; players: rtmpdump (light enough for 100 at once)")
    if not reference:
        print("(libnginx-mod-rtmp is not installed: no reference)")
    summary = print_table(COLUMNS, results, started)
    if reference:
        for n in COUNTS:
            o, r = summary[f"ours {n}"], summary[f"nginx {n}"]
            print(f"{n:>3} players: ours / nginx CPU per MB {o['cpu_per_mb'] / r['cpu_per_mb']:.2f}x, "
                  f"RSS {o['rss'] / r['rss']:.2f}x")
    print("ours: includes fetching the segments over HTTP from the demo source;"
          " nginx: master and worker, the publisher's own CPU is not counted")


if __name__ == "__main__":
    main()
