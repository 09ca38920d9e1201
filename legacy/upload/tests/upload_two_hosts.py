"""An upload between two hosts, each a network namespace of this test's own: the upload server on
one, upload_cli on the other with the server's dotted address. In the middle of an 8 MiB file the
server's link goes down for 3 s; the upload resends what was lost and ends whole."""
import os
import shutil
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TESTING = os.path.join(HERE, "..", "..", "..", "testing")
sys.path.insert(0, TESTING)
sys.path.insert(0, os.path.join(TESTING, "python"))
import netns  # noqa: E402
from media import write_random  # noqa: E402
from orvo_testing import wait_until  # noqa: E402

BIN = os.environ["ORVO_BIN_DIR"]
CLI = os.path.join(BIN, "upload_cli")
SERVER = os.path.join(TESTING, "upload_server.py")
PYTHON = "/usr/bin/python3"
TC = "/usr/sbin/tc"  # iproute2
SIZE = 8 << 20


def entries(path):
    return netns.JsonLines(path).rows()


def data_in(log):
    return [e for e in entries(log) if e.get("dir") == "in" and e.get("type") == 13]


class TwoHosts(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="orvo-upload-hosts-")
        self.root = os.path.join(self.dir, "root")
        os.mkdir(self.root)
        self.local = os.path.join(self.dir, "big.bin")
        write_random(self.local, SIZE, 8)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_an_upload_goes_on_across_a_link_outage(self):
        started = time.monotonic()
        with netns.Topology() as net:
            server_host, client_host = net.add_host(1), net.add_host(2)
            log = os.path.join(self.dir, "server.jsonl")
            server = server_host.proc([PYTHON, SERVER, "--root", self.root, "--bind", server_host.address,
                                       "--log", log])
            port = int(server.expect("port ").split()[1])
            # What the client sends, seen on its own link, which stays up. The link is held to
            # 16 Mbit/s, about 4 s for the file, so that a loaded machine cannot see the upload end
            # before the outage begins.
            client_host.run([TC, "qdisc", "add", "dev", "eth0", "root", "tbf", "rate", "16mbit",
                             "burst", "32kbit", "latency", "1s"])
            sent = client_host.capture("eth0", ["udp", "and", "dst", "port", str(port)])
            cli = client_host.proc([CLI, "--timeout", "80", server_host.address, str(port), "big", self.local,
                                    "up/big.flv"])
            self.assertTrue(wait_until(lambda: len(data_in(log)) >= 2000, timeout=40, step=0.05))
            server_host.ip("link", "set", "eth0", "down")
            down_at = time.monotonic()
            sent_before = len(sent.rows())
            time.sleep(3)
            server_host.ip("link", "set", "eth0", "up")
            cli.expect('{"event":"succeeded"', timeout=60)
            self.assertEqual(cli.finish(), 0)
            sent_after = [p for p in sent.rows()[sent_before:] if p.length >= 18]
        self.assertLess(time.monotonic() - started, 90)

        with open(self.local, "rb") as a, open(os.path.join(self.root, "up", "big.flv"), "rb") as b:
            self.assertTrue(a.read() == b.read(), "the server's copy differs")
        self.assertTrue(os.path.exists(os.path.join(self.root, "up", "big.done")))
        # What was lost went again: more data packets left the client after the link went down
        # than reached the server, and the server got every block.
        received = data_in(log)
        received_after = [e for e in received if e["t"] >= down_at]
        self.assertGreater(len(sent_after), len(received_after), "nothing was sent again")
        self.assertEqual({e["block"] for e in received}, set(range(SIZE // 1024 + 1)))
        late = [e for e in received_after if e["t"] > down_at + 3]
        self.assertTrue(late and late[0]["seq"] <= max(e["seq"] for e in received if e["t"] < down_at) + 30,
                        "the first packets after the outage are not the ones lost in it")


if __name__ == "__main__":
    netns.require()
    unittest.main()
