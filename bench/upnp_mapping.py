"""Mapping the live service's peer port on miniupnpd, in network namespaces made here: 10 runs of
the UPnP driver from its start to its "mapped" line (probe, SSDP search, description, external
address, AddPortMapping), beside 10 runs of `upnpc -a` (which also finds the router by SSDP
first) against the same miniupnpd; the median and the maximum of each. Needs root for the
namespaces and the router's nft table; otherwise it says "skipped: needs root".

  upnp_mapping.py <bin dir>"""
import os
import signal
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTING = os.path.join(HERE, "..", "testing")
sys.path.insert(0, TESTING)
sys.path.insert(0, os.path.join(TESTING, "python"))

RUNS = 10
PYTHON = "/usr/bin/python3"


def main():
    if os.geteuid() != 0:
        print("skipped: needs root")
        return 0
    from netns import Topology
    from upnp_router import LAN_HOST, WAN_HOST, Miniupnpd, RouterLab
    driver = os.path.join(os.path.abspath(sys.argv[1]), "upnp_driver")
    with tempfile.TemporaryDirectory(prefix="orvo-upnp-bench-") as folder, Topology() as net:
        lab = RouterLab(net, folder)
        upnpd = Miniupnpd(lab)
        upnpd.wait_ready()
        receiver = lab.wan.proc([PYTHON, os.path.join(TESTING, "report_receiver.py"), "--record",
                                 os.path.join(folder, "reports.jsonl"), "--host", WAN_HOST, "--probe-port", "80"])
        receiver.expect("ready")
        env = dict(os.environ, ORVO_LIVE_UPNP_PROBE=f"{WAN_HOST}:80")
        ours = []
        for _ in range(RUNS):
            start = time.monotonic()
            p = lab.lan.proc([driver], env=env)
            p.expect("mapped ", timeout=60)
            ours.append(time.monotonic() - start)
            p.stop(signal.SIGTERM, timeout=15)
        theirs = []
        for _ in range(RUNS):
            start = time.monotonic()
            lab.lan.run(["upnpc", "-e", "bench", "-a", LAN_HOST, "20800", "20800", "TCP", "20"], timeout=60)
            theirs.append(time.monotonic() - start)
            upnpd.upnpc("-d", "20800", "TCP")
    print(f"{'start to mapped (s)':<26} {'median':>8} {'max':>8}")
    for name, times in (("upnp_driver", ours), ("upnpc -a (reference)", theirs)):
        print(f"{name:<26} {statistics.median(times):8.3f} {max(times):8.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
