#!/usr/bin/python3
"""The engine's LAN greeting: a host on two LANs (the hub's /24 and a second /16) greets each of
them once, at its interfaces' broadcast addresses and its own port, and nothing else. Receivers
listen on other hosts of each LAN; the hub records every datagram. Every wait is bounded."""
import os
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import peer_fixtures as fx  # noqa: E402
import netns  # noqa: E402

# Prints every datagram that reaches the given ports within the given seconds, then "end".
RECEIVER = r"""
import select, socket, sys, time
socks = []
for port in sys.argv[2:]:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", int(port)))
    socks.append(s)
print("ready", flush=True)
deadline = time.monotonic() + float(sys.argv[1])
while True:
    left = deadline - time.monotonic()
    if left <= 0:
        break
    for s in select.select(socks, [], [], left)[0]:
        data, (ip, port) = s.recvfrom(65536)
        print("got", s.getsockname()[1], ip, port, data.hex(), flush=True)
print("end", flush=True)
"""


class LanGreeting(unittest.TestCase):
    def test_one_greeting_per_lan(self):
        work = tempfile.mkdtemp(prefix="orvo-lan-hello-")
        self.addCleanup(shutil.rmtree, work, True)
        with netns.Topology() as net:
            a = net.add_host(1, second=True)
            b = net.add_host(2)
            c = net.add_host(3, link=False, second=True)
            capture = net.udp_capture(os.path.join(work, "udp.jsonl"))
            listen_b = b.proc([fx.PY, "-c", RECEIVER, "8", "35681", "35682"])
            listen_c = c.proc([fx.PY, "-c", RECEIVER, "8", "35681"])
            for r in (listen_b, listen_c):
                r.expect("ready", timeout=10)
            probe = a.run([os.path.join(fx.BIN, "lan_hello_probe")], timeout=60)
            fields = dict(line.split(" ", 1) for line in probe.stdout.splitlines() if " " in line)
            port, info = int(fields["port"]), fields["peer_info"]
            self.assertEqual(fx.sanitizer_reports(probe.stderr.splitlines()), [])

            got = {}
            for name, r in (("b", listen_b), ("c", listen_c)):
                self.assertEqual(r.finish(timeout=30), 0)
                got[name] = [line.split() for line in r.lines.queue if line and line.startswith("got")]
            hello = "0e" + info
            self.assertEqual(got["b"], [["got", "35681", a.address, str(port), hello]])
            self.assertEqual(got["c"], [["got", "35681", a.second_address, str(port), hello]])
            self.assertEqual(port, 35681)
            # Its peer_info lists both addresses with its port (port word: the port, then 0 0).
            for address in (a.address, a.second_address):
                entry = bytes(map(int, address.split("."))).hex() + "%04x0000" % port
                self.assertIn(entry, info)

            rows = [r for r in capture.stop() if r["type"] == 14]
            self.assertEqual(sorted(r["dst"] for r in rows), ["10.77.0.255", "10.78.255.255"])


if __name__ == "__main__":
    netns.require()
    unittest.main()
