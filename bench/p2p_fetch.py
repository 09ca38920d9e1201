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

Where network namespaces cannot be made it says why and exits 0."""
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


def main():
    bin_dir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build-bench/bin")
    driver = os.path.join(bin_dir, "engine_play")
    try:
        netns.Topology().close()
    except (netns.NetnsError, OSError) as e:
        print("p2p_fetch: no benchmark, network namespaces cannot be made here: %s" % e)
        return 0

    cache = os.path.join(os.path.expanduser("~"), ".cache", "orvo-bench")
    os.makedirs(cache, exist_ok=True)
    video = os.path.join(cache, "p2p.bin")
    if not (os.path.exists(video) and os.path.getsize(video) == SIZE):
        subprocess.run([PYTHON, os.path.join(TESTING, "media.py"), "random", "--out", video,
                        "--size", str(SIZE), "--seed", "64"], check=True)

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
                        seconds = run.wall
                    else:
                        url = base + ("/n/b/big.flv" if kind == "peer" else "/v/b/big.flv")
                        run = run_reaped(b.command([driver, "--folder", folder, "--source", video, url]),
                                         env, timeout=900, poll_rss=True)
                        fields = dict(line.split(" ", 1) for line in run.out.splitlines() if " " in line)
                        if fields.get("cmp") != "same" or int(fields.get("bytes", 0)) != SIZE:
                            raise RuntimeError("B's cache file differs: %s" % run.out)
                        seconds = int(fields["ms"]) / 1000.0
                    a_used = (cpu_seconds(seeder.p.pid) - a_cpu) if seeder else 0.0
                    udp = {n: delta(udp_counters(ns), counters[n])
                           for n, ns in (("A", a), ("B", b), ("hub", net.hub))}
                    got = capture.rows()[first_row:]
                    asked = sum(len(r.get("pieces", [])) for r in got if r["type"] == 7)
                    delivered = sum(1 for r in got if r["type"] == 8)
                    rows.append({"round": round_, "kind": kind, "s": seconds, "MBps": SIZE / MB / seconds,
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
    head = "%-6s %-5s %8s %8s %10s %10s %10s %10s %8s  %s"
    print(head % ("round", "kind", "s", "MB/s", "B RSS KiB", "B cpu s/MB", "A RSS KiB", "A cpu s/MB",
                  "asked", "UDP in/out/rcvbuf-drops A | B | hub"))

    def line(label, kind, r):
        udp = " | ".join("%d/%d/%d" % (u["InDatagrams"], u["OutDatagrams"], u["RcvbufErrors"])
                         for u in (r["udp"]["A"], r["udp"]["B"], r["udp"]["hub"]))
        print("%-6s %-5s %8.3f %8.2f %10d %10.4f %10d %10.4f %8.3f  %s" % (
            label, kind, r["s"], r["MBps"], r["rss_b"], r["cpu_b"], r["rss_a"], r["cpu_a"], r["asked"], udp))

    for r in rows:
        line(str(r["round"]), r["kind"], r)
    for kind in ("peer", "http", "curl"):
        mine = [r for r in rows if r["kind"] == kind]
        med = {k: statistics.median(r[k] for r in mine) for k in ("s", "MBps", "rss_b", "cpu_b", "rss_a",
                                                                  "cpu_a", "asked")}
        med["udp"] = {n: {k: int(statistics.median(r["udp"][n][k] for r in mine))
                          for k in ("InDatagrams", "OutDatagrams", "RcvbufErrors")}
                      for n in ("A", "B", "hub")}
        line("median", kind, med)
    print("engine: add_download to the last byte read (it also writes and checks its cache file); "
          "curl: wall time, bytes discarded")
    print("asked: piece requests per piece_data seen by the hub's capture")
    print(json.dumps({"rounds": rows}), file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
