#!/usr/bin/python3
"""Peer fetch benchmark: a random video of 64 MiB + 777 bytes, hosts in network namespaces of their
own as in the two-host scenario (the hub runs nginx, unthrottled, the index server and the
tracker; A seeds the video; B plays it). Three alternating rounds of: B fetching from the seeding A
while nginx refuses every GET (/n/); B fetching from nginx (/v/) with A stopped; curl from B
discarding the bytes. Per round and as medians: seconds, MB/s, peak RSS (VmHWM polled until the
child's wait4: the capture makes this process large, and wait4's figure would carry it over the
exec), CPU seconds per
MB of A and of B, piece requests per piece delivered (from a capture in the hub), and UDP datagrams
in and out with receive-buffer drops per namespace (/proc/net/snmp). Not run in CI.

    bench/p2p_fetch.py [BIN_DIR]     (default: build-bench/bin)

With --seeders 2 --loopback, everything runs in one namespace with only lo: nginx (no rate limit),
the index server, the tracker and two seeding engines with a random file of 200000000 bytes (48
segments of 4 MiB) cached. Three alternating rounds of: C fetching it from both seeders through
/n/; C through /v/ with the seeders stopped; curl from nginx. Per round and as medians: seconds,
MB/s, C's peak RSS, CPU seconds per MB of C and of each seeder, each seeder's share of the pieces
and piece requests per piece delivered (from a capture on lo, with the capture's drop count), and
UDP RcvbufErrors.

    bench/p2p_fetch.py --seeders 2 --loopback [BIN_DIR]

Where network namespaces cannot be made it says why and exits 0."""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TESTING = os.path.join(HERE, "..", "testing")
sys.path.insert(0, TESTING)
sys.path.insert(0, os.path.join(TESTING, "python"))
from bench_support import PYTHON, cpu_seconds, peak_rss_kib, run_reaped  # noqa: E402
import netns  # noqa: E402
from media import cache_name  # noqa: E402
from origin import Origin, record_of  # noqa: E402

MB = 1000 * 1000
SIZE = 64 * 1024 * 1024 + 777
ROUNDS = 3


def udp_counters(ns):
    """{InDatagrams, OutDatagrams, RcvbufErrors} of the namespace."""
    lines = [line.split() for line in ns.run(["cat", "/proc/net/snmp"]).stdout.splitlines()
             if line.startswith("Udp:")]
    names, values = lines[0][1:], [int(v) for v in lines[1][1:]]
    counters = dict(zip(names, values))
    return {k: counters[k] for k in ("InDatagrams", "OutDatagrams", "RcvbufErrors")}


def delta(after, before):
    return {k: after[k] - before[k] for k in after}


def start_seed(a, folder, env, driver):
    seeder = a.proc([driver, "--seed", "--folder", folder], env=env)
    port = int(seeder.expect("port ", timeout=60).split()[1])
    return seeder, port


def cached_video(name, size, seed):
    """A random file of `size` bytes kept between runs."""
    cache = os.path.join(os.path.expanduser("~"), ".cache", "orvo-bench")
    os.makedirs(cache, exist_ok=True)
    video = os.path.join(cache, name)
    if not (os.path.exists(video) and os.path.getsize(video) == size):
        subprocess.run([PYTHON, os.path.join(TESTING, "media.py"), "random", "--out", video,
                        "--size", str(size), "--seed", str(seed)], check=True)
    return video


def fetch(ns, driver, folder, video, url, env, size):
    """One engine_play run in the namespace: (Run, seconds from add_download to the last byte,
    seconds from add_download to the first byte)."""
    run = run_reaped(ns.command([driver, "--folder", folder, "--source", video, url]), env,
                     timeout=900, poll_rss=True)
    fields = dict(line.split(" ", 1) for line in run.out.splitlines() if " " in line)
    if fields.get("cmp") != "same" or int(fields.get("bytes", 0)) != size:
        raise RuntimeError("the player's cache file differs: %s" % run.out)
    return run, int(fields["ms"]) / 1000.0, int(fields["first_ms"]) / 1000.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bin_dir", nargs="?", default="build-bench/bin")
    parser.add_argument("--seeders", type=int, default=1, choices=(1, 2))
    parser.add_argument("--loopback", action="store_true")
    args = parser.parse_args()
    if (args.seeders == 2) != args.loopback:
        parser.error("the modes are: one seeder on hosts of a hub, or --seeders 2 --loopback")
    driver = os.path.join(os.path.abspath(args.bin_dir), "engine_play")
    try:
        netns.Topology().close()
    except (netns.NetnsError, OSError) as e:
        print("p2p_fetch: no benchmark, network namespaces cannot be made here: %s" % e)
        return 0
    if args.loopback:
        return two_seeders_on_loopback(driver)

    video = cached_video("p2p.bin", SIZE, 64)

    rows = []
    with tempfile.TemporaryDirectory(prefix="orvo-bench-p2p-") as work, netns.Topology() as net:
        os.makedirs(os.path.join(work, "root", "v", "b"))
        os.symlink(video, os.path.join(work, "root", "v", "b", "big.flv"))
        a, b = net.add_host(1), net.add_host(2)
        hub = netns.HUB_ADDRESS
        capture = net.udp_capture(os.path.join(work, "udp.jsonl"))
        tracker = net.hub.proc([PYTHON, os.path.join(TESTING, "udp_tracker.py"), "--host", hub,
                                "--log", os.devnull])
        tracker_port = int(tracker.expect("port ").split()[1])
        origin = Origin(os.path.join(work, "root"), work, [{"match": "", "body": record_of(video)}],
                        listen=hub, trackers=[(0, hub, tracker_port)], wrap=net.hub.command)
        env = dict(os.environ, **origin.engine_env())
        seed_folder = os.path.join(work, "seed")
        os.makedirs(seed_folder)
        # A copy: the cache scan takes regular files only.
        shutil.copy(video, os.path.join(seed_folder, cache_name("http://x/v/b/big.flv")))
        base = "http://%s:%d" % (hub, origin.nginx_port)
        try:
            seeder, seed_port = start_seed(a, seed_folder, env, driver)
            for round_ in range(1, ROUNDS + 1):
                for kind in ("peer", "http", "curl"):
                    if kind == "http" and seeder:
                        seeder.stop(timeout=30)
                        seeder = None
                    if kind == "peer" and not seeder:
                        seeder, seed_port = start_seed(a, seed_folder, env, driver)
                    folder = tempfile.mkdtemp(prefix=kind, dir=work)
                    counters = {n: udp_counters(ns) for n, ns in (("A", a), ("B", b), ("hub", net.hub))}
                    first_row = len(capture.rows())
                    a_cpu = cpu_seconds(seeder.p.pid) if seeder else 0.0
                    if kind == "curl":
                        run = run_reaped(b.command(["curl", "-s", "-o", "/dev/null", base + "/v/b/big.flv"]),
                                         timeout=600, poll_rss=True)
                        seconds, first = run.wall, 0.0
                    else:
                        url = base + ("/n/b/big.flv" if kind == "peer" else "/v/b/big.flv")
                        run, seconds, first = fetch(b, driver, folder, video, url, env, SIZE)
                    a_used = (cpu_seconds(seeder.p.pid) - a_cpu) if seeder else 0.0
                    udp = {n: delta(udp_counters(ns), counters[n])
                           for n, ns in (("A", a), ("B", b), ("hub", net.hub))}
                    got = capture.rows()[first_row:]
                    asked = sum(len(r.get("pieces", [])) for r in got if r["type"] == 7)
                    delivered = sum(1 for r in got if r["type"] == 8)
                    rows.append({"round": round_, "kind": kind, "first": first, "s": seconds, "MBps": SIZE / MB / seconds,
                                 "rss_b": run.peak_rss_kib, "cpu_b": run.cpu / (SIZE / MB),
                                 "cpu_a": a_used / (SIZE / MB),
                                 "rss_a": peak_rss_kib(seeder.p.pid) if seeder else 0,
                                 "asked": asked / delivered if delivered else 0.0, "udp": udp})
                    shutil.rmtree(folder, ignore_errors=True)
        finally:
            if seeder:
                seeder.stop(timeout=30)
            origin.close()

    print("64 MiB + 777 bytes; B fetches from a seeding A (nginx refuses every GET), from nginx alone,")
    print("and curl fetches from nginx; hosts in namespaces on one bridge")
    head = "%-6s %-5s %8s %8s %8s %10s %10s %10s %10s %8s  %s"
    print(head % ("round", "kind", "first s", "s", "MB/s", "B RSS KiB", "B cpu s/MB", "A RSS KiB", "A cpu s/MB",
                  "asked", "UDP in/out/rcvbuf-drops A | B | hub"))

    def line(label, kind, r):
        udp = " | ".join("%d/%d/%d" % (u["InDatagrams"], u["OutDatagrams"], u["RcvbufErrors"])
                         for u in (r["udp"]["A"], r["udp"]["B"], r["udp"]["hub"]))
        print("%-6s %-5s %8.3f %8.3f %8.2f %10d %10.4f %10d %10.4f %8.3f  %s" % (
            label, kind, r["first"], r["s"], r["MBps"], r["rss_b"], r["cpu_b"], r["rss_a"], r["cpu_a"], r["asked"], udp))

    for r in rows:
        line(str(r["round"]), r["kind"], r)
    for kind in ("peer", "http", "curl"):
        mine = [r for r in rows if r["kind"] == kind]
        med = {k: statistics.median(r[k] for r in mine) for k in ("first", "s", "MBps", "rss_b", "cpu_b", "rss_a",
                                                                  "cpu_a", "asked")}
        med["udp"] = {n: {k: int(statistics.median(r["udp"][n][k] for r in mine))
                          for k in ("InDatagrams", "OutDatagrams", "RcvbufErrors")}
                      for n in ("A", "B", "hub")}
        line("median", kind, med)
    print("engine: add_download to the last byte read (it also writes and checks its cache file); "
          "curl: wall time, bytes discarded")
    print("first s: add_download to the first byte read (0 for curl)")
    print("asked: piece requests per piece_data seen by the hub's capture")
    print(json.dumps({"rounds": rows}), file=sys.stderr)
    return 0


LOOP_SIZE = 200000000


def two_seeders_on_loopback(driver):
    video = cached_video("p2p-200m.bin", LOOP_SIZE, 200)
    rows = []
    with tempfile.TemporaryDirectory(prefix="orvo-bench-p2p2-") as work, netns.Topology() as net:
        os.makedirs(os.path.join(work, "root", "v", "b"))
        os.symlink(video, os.path.join(work, "root", "v", "b", "big.flv"))
        lone = net.add_host(1, link=False)
        tracker = lone.proc([PYTHON, os.path.join(TESTING, "udp_tracker.py"), "--log", os.devnull])
        tracker_port = int(tracker.expect("port ").split()[1])
        origin = Origin(os.path.join(work, "root"), work, [{"match": "", "body": record_of(video)}],
                        trackers=[(0, "127.0.0.1", tracker_port)], wrap=lone.command)
        env = dict(os.environ, **origin.engine_env())
        folders = []
        for n in (1, 2):
            folders.append(os.path.join(work, "seed%d" % n))
            os.makedirs(folders[-1])
            shutil.copy(video, os.path.join(folders[-1], cache_name("http://x/v/b/big.flv")))
        base = "http://127.0.0.1:%d" % origin.nginx_port
        seeders = []
        try:
            for round_ in range(1, ROUNDS + 1):
                for kind in ("peer", "http", "curl"):
                    if kind == "http":
                        for s, _ in seeders:
                            s.stop(timeout=30)
                        seeders = []
                    if kind == "peer":
                        seeders = [start_seed(lone, f, env, driver) for f in folders]
                    folder = tempfile.mkdtemp(prefix=kind, dir=work)
                    before = udp_counters(lone)
                    capture = net.udp_capture(os.path.join(work, "udp-%d-%s.jsonl" % (round_, kind)),
                                              host=lone) if kind == "peer" else None
                    cpu = [cpu_seconds(s.p.pid) for s, _ in seeders]
                    if kind == "curl":
                        run = run_reaped(lone.command(["curl", "-s", "-o", "/dev/null",
                                                       base + "/v/b/big.flv"]), timeout=600, poll_rss=True)
                        seconds = run.wall
                    else:
                        url = base + ("/n/b/big.flv" if kind == "peer" else "/v/b/big.flv")
                        run, seconds, _ = fetch(lone, driver, folder, video, url, env, LOOP_SIZE)
                    used = [cpu_seconds(s.p.pid) - c for (s, _), c in zip(seeders, cpu)]
                    row = {"round": round_, "kind": kind, "s": seconds, "MBps": LOOP_SIZE / MB / seconds,
                           "rss_c": run.peak_rss_kib, "cpu_c": run.cpu / (LOOP_SIZE / MB),
                           "cpu_s1": used[0] / (LOOP_SIZE / MB) if used else 0.0,
                           "cpu_s2": used[1] / (LOOP_SIZE / MB) if used else 0.0,
                           "share_s1": 0.0, "share_s2": 0.0, "asked": 0.0, "drops": 0,
                           "rcvbuf": delta(udp_counters(lone), before)["RcvbufErrors"]}
                    if capture:
                        got = capture.stop()
                        with open(capture.path + ".stats") as f:
                            row["drops"] = json.load(f)["drops"]
                        ports = [port for _, port in seeders]
                        pieces = [r["sport"] for r in got if r["type"] == 8]
                        asked = sum(len(r.get("pieces", [])) for r in got if r["type"] == 7)
                        if pieces:
                            row["share_s1"] = pieces.count(ports[0]) / len(pieces)
                            row["share_s2"] = pieces.count(ports[1]) / len(pieces)
                            row["asked"] = asked / len(pieces)
                        os.remove(capture.path)
                    rows.append(row)
                    shutil.rmtree(folder, ignore_errors=True)
        finally:
            for s, _ in seeders:
                s.stop(timeout=30)
            origin.close()

    print("200000000 bytes; C fetches from two seeding engines (nginx refuses every GET), from nginx")
    print("alone, and curl fetches from nginx; all in one namespace with only lo")
    keys = ("s", "MBps", "rss_c", "cpu_c", "cpu_s1", "cpu_s2", "share_s1", "share_s2", "asked",
            "drops", "rcvbuf")
    print("%-6s %-5s %8s %8s %10s %10s %10s %10s %7s %7s %7s %8s %8s" % (
        "round", "kind", "s", "MB/s", "C RSS KiB", "C cpu s/MB", "S1 cpu", "S2 cpu", "S1 %", "S2 %",
        "asked", "cap drop", "rcvbuf"))

    def line(label, kind, r):
        print("%-6s %-5s %8.3f %8.2f %10d %10.4f %10.4f %10.4f %7.1f %7.1f %7.3f %8d %8d" % (
            label, kind, r["s"], r["MBps"], r["rss_c"], r["cpu_c"], r["cpu_s1"], r["cpu_s2"],
            100 * r["share_s1"], 100 * r["share_s2"], r["asked"], r["drops"], r["rcvbuf"]))

    for r in rows:
        line(str(r["round"]), r["kind"], r)
    for kind in ("peer", "http", "curl"):
        mine = [r for r in rows if r["kind"] == kind]
        line("median", kind, {k: statistics.median(r[k] for r in mine) for k in keys})
    print("engine: add_download to the last byte read (it also writes and checks its cache file); "
          "curl: wall time, bytes discarded")
    print("S1/S2: CPU s/MB of each seeder and its share of the piece_data seen on lo; asked: piece")
    print("requests per piece delivered; cap drop: datagrams the capture lost (its socket's count)")
    print(json.dumps({"rounds": rows}), file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
