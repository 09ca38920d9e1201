"""The several-hosts helper: traffic crosses the hub and shows in a capture, a host without a link
reaches nothing, nothing lands in the test's own namespace, leftovers of a killed test are swept,
and the skip rule."""
import os
import signal
import subprocess
import sys
import unittest
from tempfile import TemporaryDirectory

TESTING = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, TESTING)
sys.path.insert(0, os.path.join(TESTING, "python"))

import netns  # noqa: E402
from orvo_testing import Proc, wait_until  # noqa: E402

PYTHON = "/usr/bin/python3"

ECHO_SERVER = r"""
import socket
t = socket.socket()
t.bind(("0.0.0.0", 7000))
t.listen()
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.bind(("0.0.0.0", 7001))
print("ready", flush=True)
t.settimeout(10)
c, _ = t.accept()
c.settimeout(10)
c.sendall(c.recv(100))
c.close()
u.settimeout(10)
data, peer = u.recvfrom(100)
print("udp", peer[0], data.decode(), flush=True)
"""

ECHO_CLIENT = r"""
import socket, sys
c = socket.create_connection((sys.argv[1], 7000), timeout=5)
c.sendall(b"echo-me!")
print("echo", c.recv(100).decode(), flush=True)
c.close()
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.sendto(b"one datagram", (sys.argv[1], 7001))
"""

# Prints, per target, the errno name a TCP connect and a UDP send end with ("ok" when they work).
REACH = r"""
import errno, socket, sys
for target in sys.argv[1:]:
    results = []
    for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
        s = socket.socket(socket.AF_INET, kind)
        s.settimeout(3)
        try:
            if kind == socket.SOCK_STREAM:
                s.connect((target, 7000))
            else:
                s.sendto(b"x", (target, 7001))
            results.append("ok")
        except OSError as e:
            results.append(errno.errorcode.get(e.errno, str(e)))
        finally:
            s.close()
    print(target, *results, flush=True)
"""


class AcrossTheHub(unittest.TestCase):
    def test_tcp_echo_and_udp_datagram_show_in_the_capture(self):
        with netns.Topology() as net:
            a, b = net.add_host(1), net.add_host(2)
            self.assertEqual((a.address, b.address), ("10.77.0.11", "10.77.0.12"))
            cap = b.capture("eth0")
            server = b.proc([PYTHON, "-c", ECHO_SERVER])
            server.expect("ready", timeout=10)
            out = a.run([PYTHON, "-c", ECHO_CLIENT, b.address]).stdout
            self.assertIn("echo echo-me!", out)
            self.assertEqual(server.expect("udp", timeout=10), "udp 10.77.0.11 one datagram")

            request = cap.wait_for(lambda p: p.protocol == "tcp" and p.source_host == a.address
                                   and p.destination == "10.77.0.12:7000" and p.length == 8)
            echo = cap.wait_for(lambda p: p.protocol == "tcp" and p.source == "10.77.0.12:7000"
                                and p.destination_host == a.address and p.length == 8)
            datagram = cap.wait_for(lambda p: p.protocol == "udp" and p.source_host == a.address
                                    and p.destination == "10.77.0.12:7001")
            self.assertEqual(len(request), 1, cap.rows())
            self.assertEqual(len(echo), 1, cap.rows())
            self.assertEqual([p.length for p in datagram], [12], cap.rows())
            self.assertEqual(server.finish(timeout=10), 0)

    def test_nothing_lands_in_the_test_namespace(self):
        def own():
            links = [line.split(":")[1].strip() for line in netns.ip("-o", "link").splitlines()]
            return links, netns.ip("-o", "addr")
        before = own()
        with netns.Topology() as net:
            net.add_host(1)
            net.add_host(2, link=False)
            hub_links = net.hub.ip("-o", "link")
            during = own()
        self.assertIn("veth1", hub_links)
        self.assertEqual(during, before)
        self.assertNotIn(netns.SUBNET + ".", during[1])

    def test_reach_table(self):
        """Who reaches whom: the hub's subnet from a linked host; nothing past it; nothing at all
        from a host that has only lo, whose own loopback still works."""
        with netns.Topology() as net:
            a, b, alone = net.add_host(1), net.add_host(2), net.add_host(3, link=False)
            server = b.proc([PYTHON, "-c", ECHO_SERVER])
            server.expect("ready", timeout=10)
            loop = alone.proc([PYTHON, "-c", ECHO_SERVER])
            loop.expect("ready", timeout=10)
            cases = [
                (a, b.address, "ok ok"),
                (a, "192.0.2.1", "ENETUNREACH ENETUNREACH"),
                (alone, b.address, "ENETUNREACH ENETUNREACH"),
                (alone, netns.HUB_ADDRESS, "ENETUNREACH ENETUNREACH"),
                (alone, "127.0.0.1", "ok ok"),
            ]
            for host, target, expected in cases:
                with self.subTest(host=host.name, target=target):
                    out = host.run([PYTHON, "-c", REACH, target]).stdout.strip()
                    self.assertEqual(out, f"{target} {expected}")
            self.assertEqual([line.split(":")[1].strip() for line in alone.ip("-o", "link").splitlines()],
                             ["lo"])


# Sends one datagram of the given bytes (hex) from the given source address to each target.
SEND_FROM = r"""
import socket, sys
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.bind((sys.argv[1], 0))
u.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
for target in sys.argv[3:]:
    u.sendto(bytes.fromhex(sys.argv[2]), (target, 7001))
print("sent", u.getsockname()[1], flush=True)
"""

RECEIVE = r"""
import os, socket
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.bind(("0.0.0.0", 7001))
print("ready", os.environ.get("WHO", "-"), flush=True)
u.settimeout(10)
while True:
    data, peer = u.recvfrom(100)
    print("got", peer[0], data.hex(), flush=True)
"""


class SecondLanAndUdpCapture(unittest.TestCase):
    def test_two_lans_broadcasts_and_each_datagram_recorded_once(self):
        with netns.Topology() as net, TemporaryDirectory() as work:
            a = net.add_host(1, second=True)
            b = net.add_host(2)
            c = net.add_host(3, link=False, second=True)
            self.assertEqual((a.address, a.second_address, c.second_address, c.address),
                             ("10.77.0.11", "10.78.0.11", "10.78.0.13", None))
            for host in (a, c, net.hub):
                self.assertEqual(host.run(["sysctl", "-n", "net.ipv4.conf.all.rp_filter"]).stdout.strip(), "0")
            cap = net.udp_capture(os.path.join(work, "udp.jsonl"))
            receivers = {}
            for host, who in ((b, "b"), (c, "c")):
                receivers[who] = host.proc([PYTHON, "-c", RECEIVE], env=dict(os.environ, WHO=who))
                self.assertEqual(receivers[who].expect("ready", timeout=10), f"ready {who}")
            a.run([PYTHON, "-c", SEND_FROM, "0.0.0.0", "0e01", "10.77.0.255", "10.78.255.255",
                   "10.78.0.13"])
            self.assertEqual(receivers["b"].expect("got", timeout=10), "got 10.77.0.11 0e01")
            self.assertEqual(receivers["c"].expect("got", timeout=10), "got 10.78.0.11 0e01")
            self.assertEqual(receivers["c"].expect("got", timeout=10), "got 10.78.0.11 0e01")
            cap.wait_for(lambda r: r["dst"] == "10.78.0.13")
            rows = [r for r in cap.stop() if r["dport"] == 7001]
            self.assertEqual(sorted(r["dst"] for r in rows),
                             ["10.77.0.255", "10.78.0.13", "10.78.255.255"], rows)
            for r in rows:
                self.assertEqual((r["length"], r["type"]), (2, 0x0e), r)
                self.assertEqual(r["iface"], "veth1" if r["dst"].startswith("10.77") else "vethb1", r)


# A test that makes a topology with a program inside one host, started by another launcher (so it
# does not end with its starter), then waits to be killed.
ABANDONED = r"""
import subprocess, sys, time
sys.path.insert(0, sys.argv[1])
import netns
net = netns.Topology()
h = net.add_host(1)
sleeper = subprocess.Popen(h.command(["sleep", "60"]), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
print(sleeper.pid, net.hub.name, h.name, flush=True)
time.sleep(60)
"""


class Sweep(unittest.TestCase):
    def test_next_start_removes_what_a_killed_test_left(self):
        with netns.Topology() as mine:
            mine.add_host(1)
            child = Proc([PYTHON, "-c", ABANDONED, TESTING], stdin=subprocess.DEVNULL)
            try:
                pid, *names = child.expect("", timeout=30).split()
            finally:
                child.stop(signal.SIGKILL, timeout=10)
            self.assertEqual(len(names), 2, "the abandoned test did not start")
            self.assertTrue(set(names) <= set(netns.namespaces()))
            self.assertTrue(netns.alive(int(pid)))

            with netns.Topology():
                left = set(netns.namespaces())
                self.assertFalse(set(names) & left)
                self.assertIn(mine.hub.name, left)
                self.assertIn(mine.hosts[1].name, left)
            self.assertTrue(wait_until(lambda: not netns.alive(int(pid)), timeout=10))
        self.assertFalse([n for n in netns.namespaces() if n.startswith(f"{netns.PREFIX}{os.getpid()}-")])


class SkipRule(unittest.TestCase):
    """Without the right to mount, as in a user namespace, namespaces cannot be named."""

    def run_require(self, ci):
        env = {k: v for k, v in os.environ.items() if k != "CI"}
        if ci:
            env["CI"] = "true"
        return subprocess.run(["unshare", "--user", "--map-root-user", PYTHON, "-c",
                               f"import sys; sys.path.insert(0, {TESTING!r}); import netns; netns.require(); "
                               "print('available')"],
                              env=env, capture_output=True, text=True, timeout=30)

    def test_skip_or_fail_under_ci(self):
        if subprocess.run(["unshare", "--user", "--map-root-user", "true"], capture_output=True,
                          timeout=10).returncode != 0:
            self.skipTest("no user namespaces here to take the right away")
        r = self.run_require(ci=False)
        self.assertEqual(r.returncode, 77, r.stdout + r.stderr)
        lines = r.stdout.splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0], r"^SKIPPED: cannot create network namespaces: \S")
        r = self.run_require(ci=True)
        self.assertNotIn(r.returncode, (0, 77), r.stdout + r.stderr)
        self.assertIn("cannot create network namespaces", r.stdout)


if __name__ == "__main__":
    netns.require()
    unittest.main()
