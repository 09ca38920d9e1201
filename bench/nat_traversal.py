"""Connections through NATs, in network namespaces made here (nftables NATs): 50 sequential
traversals through the broker between two nat_nodes behind port-restricted NATs (from connect_peer
to the requester's socket: median and p95), beside 50 plain connects between two nat_nodes behind
full-cone NATs (the same path without the broker: the peer's port is reached straight through its
NAT); then 50 traversals at once (how many completed, and the wall time). Needs root for the
namespaces and the NATs; otherwise it says "skipped: needs root".

  nat_traversal.py <bin dir>"""
import json
import os
import queue
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTING = os.path.join(HERE, "..", "testing")
sys.path.insert(0, TESTING)
sys.path.insert(0, os.path.join(TESTING, "python"))

RUNS = 50
PYTHON = "/usr/bin/python3"
PEER_PORT = 20800


def p95(values):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(0.95 * (len(ordered) - 1))))]


def main():
    if os.geteuid() != 0:
        print("skipped: needs root")
        return 0
    import netns
    node_bin = os.path.join(os.path.abspath(sys.argv[1]), "nat_node")
    hub_ip, hub2 = netns.HUB_ADDRESS, "10.77.0.2"
    with tempfile.TemporaryDirectory(prefix="orvo-nat-bench-") as folder, netns.Topology() as net:
        net.add_hub_address(hub2)
        broker = net.hub.proc([PYTHON, os.path.join(TESTING, "nat_broker.py"), "--host", hub_ip, "--port", "7000",
                               "--log", os.path.join(folder, "broker.log")])
        broker.expect("port ")
        dts = net.hub.proc([PYTHON, os.path.join(TESTING, "nat_test_server.py"), "--a1", hub_ip, "--a2", hub2,
                            "--port", "8000", "--log", os.path.join(folder, "dts.log")])
        dts.expect("port ")
        nodes = {}
        for n, kind in ((1, "port_restricted"), (2, "port_restricted"), (3, "full_cone"), (4, "full_cone")):
            pair = net.add_nat_pair(n, kind)
            p = pair.inside.proc([node_bin, "--public", pair.public, "--local", pair.local, "--dts", f"{hub_ip}:8000",
                                  "--broker", f"{hub_ip}:7000", "--port", str(PEER_PORT), "--mac", f"0200000000{n:02x}"])
            p.expect('{"ready"', timeout=10)
            nodes[n] = p
        records = {n: json.loads(p.expect('{"letter"', timeout=20))["record"] for n, p in nodes.items()}
        time.sleep(1.0)  # every keep-alive has reached the broker
        # The full-cone peer's record as a mapped one: its listen port straight through its NAT.
        plain = bytearray.fromhex(records[4])
        plain[27] = ord("P")
        plain[28:30] = PEER_PORT.to_bytes(2, "little")
        k = 0

        def timed(requester, record):
            nonlocal k
            k += 1
            requester.send(f"connect {k} {record} 4000")
            start = json.loads(requester.expect(f'{{"connect": {k},', timeout=5))
            done = json.loads(requester.expect(f'{{"connected": {k},', timeout=10))
            if done["ok"]:
                requester.send(f"close {done['conn']}")
            return done["ok"], done["ms"] - start["ms"]

        results = {}
        for name, requester, record in (("traversal P->P", nodes[1], records[2]),
                                        ("plain connect F->F", nodes[3], plain.hex())):
            times, fails = [], 0
            for _ in range(RUNS):
                ok, ms = timed(requester, record)
                if ok:
                    times.append(ms)
                else:
                    fails += 1
            results[name] = (times, fails)
        start = time.monotonic()
        first = k + 1
        for _ in range(RUNS):
            k += 1
            nodes[1].send(f"connect {k} {records[2]} 4000")
        # The answers come in any order: every line is read until each traversal has ended.
        ended, completed, wall = set(), 0, 0.0
        deadline = time.monotonic() + 30
        while len(ended) < RUNS and time.monotonic() < deadline:
            try:
                line = nodes[1].lines.get(timeout=0.5)
            except queue.Empty:
                continue
            if line and line.startswith('{"connected": '):
                done = json.loads(line)
                if first <= done["connected"] <= k and done["connected"] not in ended:
                    ended.add(done["connected"])
                    completed += 1 if done["ok"] else 0
                    wall = time.monotonic() - start
    print(f"{'connect_peer to socket (ms)':<30} {'median':>8} {'p95':>8} {'failed':>7}")
    for name, (times, fails) in results.items():
        if times:
            print(f"{name:<30} {statistics.median(times):8.1f} {p95(times):8.1f} {fails:7d}")
        else:
            print(f"{name:<30} {'-':>8} {'-':>8} {fails:7d}")
    print(f"{RUNS} traversals at once: {completed} completed in {wall:.3f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
