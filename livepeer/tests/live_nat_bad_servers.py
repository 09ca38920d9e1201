"""One NAT module (nat_node) against a broker and a NAT-test server that misbehave: the fixtures
testing/nat_broker.py and testing/nat_test_server.py on 127.0.0.1 (and 127.0.0.2), told by
command what to send instead of the right answer. Every case must end in a failed step or task, a
dropped datagram or a connection the module closes, never a crash, a hang or a growing buffer; the
same process then still takes its letter or connects. Ephemeral ports only."""
import json
import os
import shutil
import socket
import struct
import sys
import tempfile
import time
import unittest
import warnings

# The namespace tests' module also puts testing/ on the path.
from live_nat_e2e import NODE, PYTHON, TESTING, notice  # noqa: E402
import netns  # noqa: E402
from nat_broker import ip_value  # noqa: E402
from orvo_testing import Proc, wait_until  # noqa: E402

NODE_PUBLIC, NODE_LOCAL = "127.0.0.9", "127.0.0.3"
MAX_CONNECTIONS = 1024  # C_TcpModule::kMaxConnections, per engine
warnings.simplefilter("ignore", ResourceWarning)


def events(path, event=None, after=0):
    """The JSON lines of a fixture's log from line `after` on (of one event when given)."""
    return [r for r in netns.JsonLines(path).rows()[after:] if event is None or r["event"] == event]


def line_count(path):
    # Complete rows only: a row still being written counted here would be skipped by `events`.
    return len(netns.JsonLines(path).rows())


def fixture(script, log, *args):
    p = Proc([PYTHON, os.path.join(TESTING, script), "--log", log, *args])
    port = int(p.expect("port ", timeout=10).split()[1])
    return p, port


def free_port():
    with socket.socket() as s:
        s.bind(("", 0))
        return s.getsockname()[1]


def test_message(code, body=b"", length=None):
    return struct.pack("<III", 12 + len(body) if length is None else length, code, 0) + body


def broker_message(code, body=b"", length=None):
    return struct.pack("<IIc", 9 + len(body) if length is None else length, code, b"T") + body


LISTEN_OK, LISTEN_FAILED = broker_message(1000004, b"\x01"), broker_message(1000004, b"\x00")


class Target:
    """A peer registered with the broker from a UDP socket of the test: its record, and its answer
    to a notice (a connection to the requester from 127.0.0.1, as a full-cone peer would make)."""

    def __init__(self, broker_port):
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind(("127.0.0.1", 0))
        port = self.udp.getsockname()[1]
        self.record = (struct.pack("<IH", ip_value("127.0.0.1"), port) + bytes.fromhex("020000000002")
                       + struct.pack("<IIIH", ip_value("127.0.0.1"), ip_value("127.0.0.4"),
                                     ip_value("127.0.0.1"), broker_port) + b"F\0\0\0")
        self.udp.sendto(struct.pack("<IIc", 39, 100001, b"U") + self.record, ("127.0.0.1", broker_port))

    def drain(self):
        self.udp.setblocking(False)
        try:
            while True:
                self.udp.recv(65536)
        except BlockingIOError:
            pass

    def answer_notice(self, timeout=5.0):
        """Connects to the requester the next notice names; the connection (greeting read), or None."""
        self.udp.settimeout(timeout)
        data = self.udp.recv(65536)
        if len(data) != 24:
            return None
        ip, port = struct.unpack_from("<IH", data, 17)
        conn = socket.create_connection((socket.inet_ntoa(struct.pack("!I", ip)), port), timeout=timeout)
        conn.settimeout(timeout)
        return conn

    def close(self):
        self.udp.close()


class BadServers(unittest.TestCase):
    def setUp(self):
        work = tempfile.mkdtemp(prefix="orvo-nat-bad-")
        self.addCleanup(shutil.rmtree, work, ignore_errors=True)
        self.broker_log = os.path.join(work, "broker.log")
        self.dts_log = os.path.join(work, "dts.log")
        self.broker, self.broker_port = fixture("nat_broker.py", self.broker_log)
        self.addCleanup(self.broker.finish)
        self.dts, self.dts_port = fixture("nat_test_server.py", self.dts_log)
        self.addCleanup(self.dts.finish)
        self.next_id = 0

    def start_node(self):
        env = dict(os.environ)
        # Freed memory is held back by the sanitizer; a small hold keeps the size an honest reading.
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS", ""), "quarantine_size_mb=1"]))
        self.node = Proc([NODE, "--public", NODE_PUBLIC, "--local", NODE_LOCAL,
                          "--dts", "127.0.0.1:%d" % self.dts_port, "--broker", "127.0.0.1:%d" % self.broker_port,
                          "--port", str(free_port()), "--mac", "020000000001"], env=env)
        self.addCleanup(self.stop_node)
        self.node.expect('{"ready"', timeout=10)

    def stop_node(self):
        rc = self.node.finish(timeout=30)
        report = [line for line in self.node.errors if "Sanitizer" in line or "runtime error" in line]
        self.assertEqual(report, [], "\n".join(self.node.errors[-40:]))
        self.assertEqual(rc, 0, "\n".join(self.node.errors[-20:]))

    def node_lines(self):
        out = []
        while not self.node.lines.empty():
            line = self.node.lines.get_nowait()
            if line is not None:
                out.append(line)
        return out

    def rss_kib(self):
        with open("/proc/%d/status" % self.node.p.pid) as f:
            return int([line for line in f if line.startswith("VmRSS:")][0].split()[1])

    def fds(self):
        return len(os.listdir("/proc/%d/fd" % self.node.p.pid))

    def test_nat_test_server_misbehaves(self):
        """Each answer stops the step (the node closes, or sees the server close) and a new attempt
        follows; no letter is taken from any of them; the right answers give the letter after."""
        endless = 1000000  # 12 MB of "keep waiting"
        rows = [
            ("a length below the head", "first " + test_message(1004, length=8).hex(), "client"),
            ("a length above the cap", "first " + test_message(1005, b"I" + bytes(8), length=4096).hex(),
             "client"),
            ("1005 with letter 0", "first " + test_message(1005, b"\0" + bytes(8)).hex(), "client"),
            ("1005 with letter X", "first " + test_message(1005, b"X" + bytes(8)).hex(), "client"),
            ("a truncated 1005 and a close", "first %s close" % test_message(1005, b"I" + bytes(8))[:15].hex(),
             "server"),
            ("an endless run of 1004", "first %s repeat:%d close" % (test_message(1004).hex(), endless), "server"),
            ("garbage on an accepted connection", "back garbage:100", "client"),
        ]
        for i, (name, words, closed_by) in enumerate(rows):
            with self.subTest(name):
                mark = line_count(self.dts_log)
                self.dts.send("answer " + words)
                if i == 0:
                    self.start_node()
                before = self.rss_kib()
                sizes = []

                def scripted():
                    sizes.append(self.rss_kib())
                    # An attempt begun before the switch may still meet the row before.
                    return [r for r in events(self.dts_log, "scripted", mark) if r["words"] == words.split()]
                self.assertTrue(wait_until(scripted, timeout=30, step=0.05), events(self.dts_log, after=mark))
                self.assertEqual(scripted()[0]["closed_by"], closed_by, scripted()[0])
                # A new attempt: the node neither hung nor finished.
                done = line_count(self.dts_log)
                self.assertTrue(wait_until(lambda: sizes.append(self.rss_kib()) or events(self.dts_log, "hello", done),
                                           timeout=10, step=0.05), events(self.dts_log, after=mark))
                self.assertFalse([line for line in self.node_lines() if '"letter"' in line])
                if name.startswith("an endless"):
                    self.assertEqual(scripted()[0]["size"], 12 * endless)
                    self.assertLess(max(sizes) - before, 6 * 1024, "KiB more: the waits are kept")
        self.dts.send("answer normal")
        got = json.loads(self.node.expect('{"letter"', timeout=15))
        self.assertEqual(got["letter"], "F")

    def connect(self, record, timeout_ms):
        self.next_id += 1
        k = self.next_id
        self.node.send("connect %d %s %d" % (k, record.hex(), timeout_ms))
        answer = json.loads(self.node.expect('{"connect": %d,' % k, timeout=5))
        return k, answer

    def ended(self, k, timeout=10):
        return json.loads(self.node.expect('{"connected": %d,' % k, timeout=timeout))

    def traverse(self, target):
        """A traversal the target answers: the node connects and greets."""
        k, answer = self.connect(target.record, 4000)
        self.assertIsNotNone(answer["handle"])
        conn = target.answer_notice()
        self.assertIsNotNone(conn)
        with conn:
            self.assertTrue(self.ended(k)["ok"])
            self.assertEqual(conn.recv(100), ("hello from %s\n" % NODE_PUBLIC).encode())

    def test_broker_misbehaves(self):
        """What the broker sends on a join connection or from its UDP socket; then a flood of
        notices while traversals are asked for."""
        self.start_node()
        self.node.expect('{"letter": "F"', timeout=15)
        target = Target(self.broker_port)
        self.addCleanup(target.close)
        keep_alives = lambda: events(self.broker_log, "keep_alive")  # noqa: E731
        self.assertTrue(wait_until(lambda: len({r["source"] for r in keep_alives()}) >= 2, timeout=10))
        node_udp = [r["source"] for r in keep_alives() if r["record"][12:16] != target.record[12:16].hex()]
        node_udp = int(node_udp[0].split(":")[1])

        # (name, the broker's answer to the join, whether the traversal then succeeds, who closes)
        rows = [
            ("a length below the head", broker_message(1000004, length=5).hex(), False, "client"),
            ("a length above the cap", broker_message(1000004, b"\x01", length=4096).hex(), False, "client"),
            ("a length that is not the code's", broker_message(1000004, bytes(8), length=17).hex(), False, "client"),
            ("an unknown code", broker_message(1000099, b"\x01").hex(), False, "client"),
            ("a close mid-message", LISTEN_OK[:6].hex() + " close", False, "server"),
            ("1 MiB of garbage", "garbage:1048576", False, "client"),
            ("one byte per send", LISTEN_OK.hex() + " bytewise", True, "client"),
            ("two messages in one send", (LISTEN_OK + LISTEN_FAILED).hex(), True, "client"),
        ]
        for name, answer, succeeds, closed_by in rows:
            with self.subTest(name):
                target.drain()
                mark = line_count(self.broker_log)
                self.broker.send("answer " + answer)
                k, started = self.connect(target.record, 8000)
                self.assertIsNotNone(started["handle"])
                scripted = lambda: events(self.broker_log, "scripted", mark)  # noqa: E731
                self.assertTrue(wait_until(scripted, timeout=15, step=0.05), events(self.broker_log, after=mark))
                self.assertEqual(scripted()[0]["closed_by"], closed_by)
                if succeeds:
                    conn = target.answer_notice()
                    self.assertIsNotNone(conn)
                    conn.close()
                end = self.ended(k)
                self.assertEqual(end["ok"], succeeds, end)
                if not succeeds:
                    self.assertLess(end["ms"] - started["ms"], 4000, "ended by the answer, not the time-out")

        # The empty and the largest datagram from the broker are dropped: nothing is connected,
        # and the traversal after them works.
        self.broker.send("answer normal")
        for data in ("garbage:0", "garbage:65507"):
            self.broker.send("notice 127.0.0.1 %d %s" % (node_udp, data))
        target.drain()
        self.traverse(target)
        self.assertEqual([line for line in self.node_lines() if '"accepted"' in line], [])

        # 10000 notices a second from the broker's address, each asking for a connection through
        # the broker: the connector stays within its engine's room, and a traversal still ends by
        # its own time-out (checked every pass; a pass over a full engine under the flood takes
        # longer, on a loaded machine up to about a second, hence the two beyond it).
        flood = notice(letter=b"P", ip="11.0.0.5", port=9000)
        mark = line_count(self.broker_log)
        self.broker.send("flood 127.0.0.1 %d %s 30000 10000" % (node_udp, flood.hex()))
        most = [self.fds()]
        took = []
        deadline = time.monotonic() + 30
        while not events(self.broker_log, "flood_done", mark):
            self.assertLess(time.monotonic(), deadline, "the flood did not end")
            k, started = self.connect(target.record, 4000)
            if started["handle"] is None:
                most.append(self.fds())
                time.sleep(0.05)
                continue
            self.assertTrue(wait_until(lambda: most.append(self.fds()) or not self.node.lines.empty(), timeout=8,
                                       step=0.05))
            took.append(self.ended(k)["ms"] - started["ms"])
        self.assertLessEqual(max(most), MAX_CONNECTIONS + 32)
        self.assertTrue(all(t <= 6000 for t in took), took)
        print("flood:", events(self.broker_log, "flood_done", mark), "fds at most", max(most), "ms", took,
              flush=True)
        # Once the flood's tasks have timed out, a traversal works again.
        wait_until(lambda: self.fds() < 32, timeout=10, step=0.1)
        target.drain()
        self.traverse(target)


if __name__ == "__main__":
    if not os.access(NODE, os.X_OK):
        print("FAILED: %s is missing (ORVO_BIN_DIR)" % NODE, flush=True)
        sys.exit(1)
    unittest.main(verbosity=2)
