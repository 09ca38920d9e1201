"""NAT traversal across real NATs, built with nftables in network namespaces made by the test
(testing/netns.py): the hub (10.77.0.1 and .2) holds the broker (testing/nat_broker.py) and the
NAT-test server (testing/nat_test_server.py); every other host runs one nat_node, behind a NAT of
one kind or on the bridge itself, or the whole service (livepeer_runner) with the time-server and
tracker fixtures on the hub. Skips (77) where namespaces cannot be made."""
import json
import os
import queue
import re
import shutil
import signal
import socket
import struct
import sys
import tempfile
import time
import unittest
import urllib.parse
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
TESTING = os.path.normpath(os.path.join(HERE, "..", "..", "testing"))
sys.path.insert(0, TESTING)
sys.path.insert(0, os.path.join(TESTING, "python"))
import netns  # noqa: E402
from tracker_fixture import TrackerFixture  # noqa: E402

BIN = os.environ.get("ORVO_BIN_DIR", "")
NODE = os.path.join(BIN, "nat_node")
PYTHON = "/usr/bin/python3"
HUB, HUB2 = netns.HUB_ADDRESS, "10.77.0.2"
BROKER_PORT, DTS_PORT, PEER_PORT = 7000, 8000, 20800
LETTERS = {"none": "F", "full_cone": "F", "address_restricted": "I", "port_restricted": "P",
           "symmetric": "S"}
TIME_SERVER = os.path.join(TESTING, "python", "time_server_fixture.py")
PROGRAM, STREAM = "natprog", "s1"
PARAMETERS = ("[time_server]\naccess_interval = 1000\n[/time_server]\n"
              "[download_info]\nconnection_check_interval = 1\n[/download_info]\n")
warnings.simplefilter("ignore", ResourceWarning)


def parse(line):
    return json.loads(line)


def notice(letter=b"F", ip="10.77.0.1", port=9100, size=24, length=24, code=100002):
    data = struct.pack("<IIc", length, code, letter) + bytes(range(8)) + struct.pack(
        "<IHx", struct.unpack("!I", socket.inet_aton(ip))[0], port)
    return (data + bytes(8))[:size]


SEND = ("import socket, sys; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
        "s.bind((sys.argv[1], int(sys.argv[2]))); s.sendto(bytes.fromhex(sys.argv[5]), (sys.argv[3], int(sys.argv[4])))")


class Hub:
    """The broker, the NAT-test server and the nodes of one topology."""

    def __init__(self, test, net, broker_args=()):
        self.net = net
        self.dir = tempfile.mkdtemp(prefix="orvo-nat-e2e-")
        test.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        net.add_hub_address(HUB2)
        self.broker_log = os.path.join(self.dir, "broker.log")
        self.broker = net.hub.proc([PYTHON, os.path.join(TESTING, "nat_broker.py"), "--host", HUB,
                                    "--port", str(BROKER_PORT), "--log", self.broker_log, *broker_args])
        self.broker.expect("port ", timeout=10)
        self.server = net.hub.proc([PYTHON, os.path.join(TESTING, "nat_test_server.py"), "--a1", HUB,
                                    "--a2", HUB2, "--port", str(DTS_PORT),
                                    "--log", os.path.join(self.dir, "dts.log")])
        self.server.expect("port ", timeout=10)
        self.nodes = {}
        self.next_id = 0

    def node(self, n, kind, liberal=False):
        pair = self.net.add_nat_pair(n, kind, liberal=liberal)
        p = pair.inside.proc([NODE, "--public", pair.public, "--local", pair.local,
                              "--dts", f"{HUB}:{DTS_PORT}", "--broker", f"{HUB}:{BROKER_PORT}",
                              "--port", str(PEER_PORT), "--mac", f"0200000000{n:02x}"])
        p.expect('{"ready"', timeout=10)
        self.nodes[n] = (pair, p)
        return pair, p

    def broker_events(self, event=None):
        return [r for r in netns.JsonLines(self.broker_log).rows() if event is None or r["event"] == event]


class NatTraversal(unittest.TestCase):
    def topology(self):
        net = netns.Topology()
        self.addCleanup(net.close)
        return net

    def test_letters(self):
        """Each NAT kind gives its letter; the host on the bridge sends no keep-alive."""
        hub = Hub(self, self.topology())
        started = {}
        for i, kind in enumerate(netns.NAT_KINDS, start=1):
            started[kind] = hub.node(i, kind)
        for kind, (pair, p) in started.items():
            with self.subTest(kind=kind):
                got = parse(p.expect('{"letter"', timeout=15))
                self.assertEqual(got["letter"], LETTERS[kind])
                self.assertEqual(bytes.fromhex(got["record"])[26:27], LETTERS[kind].encode())
        time.sleep(0.5)
        sources = {r["source"].split(":")[0] for r in hub.broker_events("keep_alive")}
        self.assertNotIn(started["none"][0].public, sources)
        for kind in ("full_cone", "port_restricted", "symmetric"):
            self.assertIn(started[kind][0].public, sources, kind)

    def test_spoofed_notices(self):
        """Notices from anyone but the broker, of the wrong size or form, or naming an address that
        is this host or no host, reach nothing; a valid one through the broker is obeyed."""
        net = self.topology()
        hub = Hub(self, net)
        pair, node = hub.node(1, "none")
        node.expect('{"letter"', timeout=15)
        spoofer = net.add_host(9)
        target = (pair.public, "12345")  # the first port of the connector's UDP range
        # Connection attempts only: the NAT test's own connections may still be closing.
        cap = net.hub.capture("br0", ["tcp[tcpflags] & tcp-syn != 0", "and", "src", "host", pair.public])
        sent = [
            (spoofer, spoofer.address, "7000", notice()),          # another address
            (net.hub, HUB, "7001", notice()),                      # the broker's address, another port
        ]
        for ns, source, port, data in sent:
            ns.run([PYTHON, "-c", SEND, source, port, *target, data.hex()])
        through_broker = [notice(size=23), notice(size=25), notice(length=25), notice(code=100001),
                          notice(ip="0.0.0.0", port=PEER_PORT), notice(ip="127.0.0.1", port=PEER_PORT),
                          notice(ip="224.0.0.1"), notice(ip="255.255.255.255"), notice(port=0)]
        for data in through_broker:
            hub.broker.send(f"notice {pair.public} 12345 {data.hex()}")
        time.sleep(3)
        self.assertEqual([p for p in cap.rows() if p.protocol == "tcp"], [])
        lines = []
        while True:
            try:
                lines.append(node.lines.get_nowait())
            except queue.Empty:
                break
        self.assertFalse([line for line in lines if line and '"accepted"' in line], lines)
        # The positive control: the same notice through the broker's socket.
        hub.broker.send(f"notice {pair.public} 12345 {notice().hex()}")
        got = cap.wait_for(lambda p: p.destination == f"{HUB}:9100", timeout=1.0)
        self.assertTrue(got, cap.rows())

    def pairs(self, delay_ms, liberal):
        hub = Hub(self, self.topology(), ["--delay-ms", str(delay_ms)])
        kinds = {1: "port_restricted", 2: "port_restricted", 3: "full_cone", 4: "symmetric",
                 5: "address_restricted", 6: "address_restricted", 7: "none", 8: "symmetric"}
        records = {}
        for n, kind in kinds.items():
            hub.node(n, kind, liberal=liberal)
        for n, (pair, p) in hub.nodes.items():
            got = parse(p.expect('{"letter"', timeout=15))
            self.assertEqual(got["letter"], LETTERS[kinds[n]], f"host {n}, {kinds[n]}")
            records[n] = got["record"]
        # Every target has registered with the broker before it is asked for.
        registered = netns.wait_until(
            lambda: len({r["record"][:24] for r in hub.broker_events("keep_alive")}) >= 7, timeout=10)
        self.assertTrue(registered, hub.broker_events("keep_alive"))
        table = [("P->P", 1, 2, True), ("F->S", 3, 4, True), ("S->F", 4, 3, True),
                 ("P->F", 1, 3, True), ("I->S", 5, 4, True), ("I->I", 5, 6, True),
                 ("none->P", 7, 2, True), ("P->S", 1, 4, False), ("S->P", 4, 1, False),
                 ("S->S", 4, 8, False)]
        for name, a, b, ok in table:
            with self.subTest(pair=name, delay_ms=delay_ms, liberal=liberal):
                requester, target = hub.nodes[a][1], hub.nodes[b][1]
                hub.next_id += 1
                k = hub.next_id
                requester.send(f"connect {k} {records[b]} 4000")
                answer = parse(requester.expect(f'{{"connect": {k},', timeout=5))
                if not ok:
                    self.assertIsNone(answer["handle"])
                    continue
                self.assertIsNotNone(answer["handle"])
                done = parse(requester.expect(f'{{"connected": {k},', timeout=8))
                self.assertTrue(done["ok"], (done, hub.broker_events()[-6:], hub.broker.errors[-5:], target.errors[-5:],
                                             requester.errors[-5:]))
                accepted = target.expect('{"accepted"', timeout=5)
                self.assertIn(hub.nodes[a][0].public, accepted)
                self.assertEqual(parse(requester.expect('{"greeting"', timeout=5))["greeting"],
                                 f"hello from {hub.nodes[b][0].public}")
                self.assertEqual(parse(target.expect('{"greeting"', timeout=5))["greeting"],
                                 f"hello from {hub.nodes[a][0].public}")
        joins = hub.broker_events("join")
        self.assertGreaterEqual(len(joins), 7)

    def test_pairs_simultaneous_open(self):
        """Delay 0 on default conntrack: the punches meet."""
        self.pairs(0, False)

    def test_pairs_late_answer(self):
        """700 ms before peer_connecting, with a liberal conntrack."""
        self.pairs(700, True)


class TwoServices(unittest.TestCase):
    """Two services, each behind its own port-restricted NAT, find each other through the tracker
    and connect through the broker."""

    def setUp(self):
        self.net = netns.Topology()
        self.addCleanup(self.net.close)
        self.hub = Hub(self, self.net)
        self.runners = {}

    def curl(self, ns, url):
        r = ns.run(["curl", "-sS", "--max-time", "5", url], timeout=15, check=False)
        return r.stdout if r.returncode == 0 else None

    def page(self, inside):
        page = self.curl(inside, "http://127.0.0.1:32768/?cmd=query_state&program_id=%s&stream_id=%s"
                         % (PROGRAM, STREAM))
        return dict(re.findall(r"<(\w+)>([^<]*)</\1>", page or ""))

    def stop(self, n):
        runner = self.runners.pop(n)
        rc = runner.stop(signal.SIGTERM, timeout=30)
        report = [line for line in runner.errors if "Sanitizer" in line or "runtime error" in line]
        self.assertEqual(report, [], "service %d: %s" % (n, "\n".join(runner.errors[-60:])))
        self.assertEqual(rc, 0, "service %d: %s" % (n, "\n".join(runner.errors[-30:])))

    def test_two_services_become_peers_through_the_broker(self):
        net, hub = self.net, self.hub
        # The time server answers each service with the address it sees: its NAT's.
        time_server = net.hub.proc([PYTHON, TIME_SERVER, "--host", HUB, "--log",
                                    os.path.join(hub.dir, "time.log")])
        time_port = int(time_server.expect("port ", timeout=10).split()[1])
        switched = self.curl(net.hub, "http://%s:%d/fixture?%s" % (
            HUB, time_port, urllib.parse.urlencode({"ini": PARAMETERS})))
        self.assertEqual(switched, "ok")
        tracker = TrackerFixture(host=HUB, argv_prefix=net.hub.command([]))
        self.addCleanup(tracker.finish)
        query = urllib.parse.urlencode([
            ("cmd", "create"), ("broker", f"{HUB}:{BROKER_PORT}"), ("tracker", tracker.address),
            ("time_server", f"{HUB}:{time_port}"), ("http_source", f"http://{HUB}:9/"),
            ("dts", f"{HUB}:{DTS_PORT}"), ("program_id", PROGRAM), ("stream_id", STREAM)], safe=":/")

        pairs = {n: net.add_nat_pair(n, "port_restricted") for n in (1, 2)}
        self.addCleanup(lambda: [r.stop(signal.SIGKILL, timeout=10) for r in self.runners.values()])
        for n, pair in pairs.items():
            env = dict(os.environ, ORVO_REGISTRY_DIR=os.path.join(hub.dir, "registry%d" % n))
            env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS", ""), "quarantine_size_mb=4"]))
            runner = pair.inside.proc([os.path.join(BIN, "livepeer_runner")], env=env)
            self.runners[n] = runner
            runner.expect("running", timeout=20)
            handle = self.curl(pair.inside, "http://127.0.0.1:32768/?" + query) or ""
            self.assertRegex(handle.strip(), r"^[0-9A-F]{8}$")
            self.assertNotEqual(handle.strip(), "00000000")

        def peers():
            return {n: (p.get("active_peers"), p.get("local_peers"))
                    for n, p in ((n, self.page(pair.inside)) for n, pair in pairs.items())}
        together = netns.wait_until(lambda: peers() == {1: ("1", "0"), 2: ("1", "0")}, timeout=60, step=1)
        self.assertTrue(together, (peers(), hub.broker_events()[-10:]))
        for event in ("join", "notice", "accept", "peer_connecting"):
            self.assertTrue(hub.broker_events(event), (event, hub.broker_events()[-10:]))
        joins = {r["source"].split(":")[0] for r in hub.broker_events("join")}
        self.assertTrue(joins <= {pair.public for pair in pairs.values()}, joins)
        # What the tracker was told last by each service: its NAT's address and the letter P.
        last = {}
        for entry in tracker.entries("/track"):
            if entry.get("record"):
                last[entry["client"]] = bytes.fromhex(entry["record"])
        self.assertEqual(set(last), {pair.public for pair in pairs.values()}, last)
        for client, record in last.items():
            self.assertEqual(record[26:27], b"P", client)
        # Both connected at once, the duplicate is settled: one peer each, and it stays so.
        time.sleep(3)
        self.assertEqual(peers(), {1: ("1", "0"), 2: ("1", "0")})
        for n in pairs:
            self.stop(n)


if __name__ == "__main__":
    netns.require()
    if not os.access(NODE, os.X_OK):
        print(f"FAILED: {NODE} is missing (ORVO_BIN_DIR)", flush=True)
        sys.exit(1)
    unittest.main(verbosity=2)
