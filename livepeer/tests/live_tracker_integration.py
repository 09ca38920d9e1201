"""Download modules against the tracker fixture, on loopback: the service in our service host with
a registry of its own, the demo source (its time server and nginx) serving the stream, and the
tracker fixture (testing/tracker_fixture.py) on an ephemeral port as tracker and log server. Binds
the fixed ports 32768 and 1936 and the peer ports 20800-20802 (ctest resource locks). Every wait
polls a fixture's log against a deadline.

Each test ends by stopping the host with SIGTERM: it must exit 0 without a sanitizer report, and
the fixtures must see no request after that."""
import os
import re
import shutil
import socket
import struct
import sys
import tempfile
import time
import unittest
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
TESTING = os.path.join(HERE, "..", "..", "testing")
sys.path.insert(0, TESTING)
sys.path.insert(0, os.path.join(TESTING, "python"))
from demo_source import DemoSource  # noqa: E402
from live_demo import ServiceHost, control, listening_ports, runtime_page  # noqa: E402
from orvo_testing import CpuWait, listener, wait_ports_free, wait_until  # noqa: E402
from tracker_fixture import TrackerFixture  # noqa: E402

BIN = os.environ["ORVO_BIN_DIR"]
warnings.simplefilter("ignore", ResourceWarning)
PROGRAM = "cctv1"
PARAMETERS = ("[global_config]\ncache_interval = 4\n[/global_config]\n"
              "[time_server]\naccess_interval = 1000\n[/time_server]\n"
              "[log_module]\nreport_interval = 2000\n[/log_module]\n"
              "[download_info]\nconnection_check_interval = 1\n[/download_info]\n")
HEADER_NAMES = ["Accept", "Accept-Encoding", "Accept-Language", "Connection", "Content-Length", "Host",
                "User-Agent"]
# A pause of at least 2000 ms, as the fixtures' clock sees it (ticks are whole milliseconds).
PAUSE_MS = 1990
# How much later than its neighbours one request may reach a fixture on a loaded machine.
DELIVERY_MS = 500
TRACK = re.compile(r"^GET /track\?version=2&media_id=(\w+)&peer_id=([0-9A-F]{24})&cmd=keep"
                   r"&peer_addr=([0-9A-F]{36}) HTTP/1\.1$")


def ip_hex(address):
    """A dotted address as it travels in a peer record: the host-order number, little-endian."""
    return struct.pack("<I", struct.unpack(">I", socket.inet_aton(address))[0]).hex().upper()


def port_hex(port):
    return struct.pack("<H", port).hex().upper()


class LiveTrackerTest(unittest.TestCase):
    peer_ports = (20800, 20801, 20802)
    source = None

    @classmethod
    def setUpClass(cls):
        cls.source = DemoSource(PARAMETERS, seconds=40).start()

    @classmethod
    def tearDownClass(cls):
        if cls.source:
            cls.source.stop()

    def setUp(self):
        taken = wait_ports_free((32768, 1936) + self.peer_ports)
        if taken:
            self.fail("ports %s are in use on 127.0.0.1" % taken)
        self.fixtures = []
        self.tracker = self.fixture()
        self.work = tempfile.mkdtemp(prefix="orvo-live-tracker-")
        self.host = ServiceHost(BIN, os.path.join(self.work, "service.log")).start()
        # A gap between two requests on a loaded machine also holds the time that the service, or
        # the fixture that logs the requests, waited for a CPU: the bounds allow that much more, to
        # a cap below the gap of the wrong behaviour each tells apart.
        self.cpu_wait = CpuWait(self.host.pid, self.tracker.proc.p.pid).start()
        self.addCleanup(self.cpu_wait.stop)
        self.stopped = False

    def tearDown(self):
        try:
            if not self.stopped:
                self.stop_host()
        finally:
            for f in self.fixtures:
                f.finish()
            self.host.stop()
            shutil.rmtree(self.work, ignore_errors=True)

    def fixture(self):
        f = TrackerFixture()
        self.fixtures.append(f)
        return f

    def stop_host(self):
        """SIGTERM: exit status 0, no sanitizer report, and no request to a fixture afterwards."""
        self.stopped = True
        rc = self.host.stop(timeout=30)
        output = self.host.log()
        report = [l for l in output.splitlines() if "Sanitizer" in l or "runtime error" in l]
        self.assertEqual(report, [], output[-4000:])
        self.assertEqual(rc, 0, output[-2000:])
        counts = [len(f.entries()) for f in self.fixtures]
        time.sleep(2.5)
        self.assertEqual([len(f.entries()) for f in self.fixtures], counts, "a request after the stop")

    def create(self, stream, **servers):
        self.source.add(PROGRAM, stream)
        query = self.source.create_query(PROGRAM, stream, **servers)
        handle = control(query)
        self.assertRegex(handle or "", r"^[0-9A-F]{8}$")
        self.assertNotEqual(handle, "00000000")
        return stream + PROGRAM

    def wait_rows(self, fixture, path, count, timeout=20.0, after=0):
        rows = lambda: [r for r in fixture.entries(path) if r["ms"] > after]
        self.assertTrue(wait_until(lambda: len(rows()) >= count, timeout=timeout, step=0.1),
                        "%s: %d of %d requests" % (path, len(rows()), count))
        return rows()

    def assert_gaps(self, rows, low, high=None, cap=0):
        """Every gap at least `low` ms and at most `high` ms plus the time the service or the fixture
        waited for a CPU within it, `cap` ms at the most (shown beside each gap that had such a
        wait)."""
        gaps = [(b["ms"] - a["ms"], round(self.cpu_wait.during(a["ms"], b["ms"], cap)))
                for a, b in zip(rows, rows[1:])]
        self.assertTrue(all(g >= low and (high is None or g <= high + w) for g, w in gaps),
                        [g if w == 0 else "%d (%d waiting for a CPU)" % (g, w) for g, w in gaps])

    def assert_paced(self, rows, interval):
        """Requests sent on a timer: any k of them span at least k intervals. A timer runs from its
        own checks, so one request delivered late (a loaded machine) shortens the next gap the
        fixture sees; DELIVERY_MS allows for that once per span, never per gap."""
        times = [r["ms"] for r in rows]
        short = [(i, j) for i in range(len(times)) for j in range(i + 1, len(times))
                 if times[j] - times[i] < (j - i) * (interval - 10) - DELIVERY_MS]
        self.assertEqual(short, [], [b - a for a, b in zip(times, times[1:])])

    def page(self, stream):
        return runtime_page(PROGRAM, stream)

    def version(self):
        page = control("cmd=query_version") or ""
        found = re.search(r">(\d+)</body>", page)
        self.assertIsNotNone(found, page)
        return found.group(1)

    def test_announce_list_dial_and_log(self):
        peer = listener(0, "127.0.0.5")
        self.addCleanup(peer.close)
        peer.settimeout(10)
        peer_port = peer.getsockname()[1]
        injected = (ip_hex("127.0.0.5") + port_hex(peer_port) + "000D0A000D0A"
                    + ip_hex("127.0.0.5") * 2 + "00000000" + "0000" + "52" + "00" + "0000")
        self.tracker.set(extra=injected)
        media = self.create("trk1", tracker=self.tracker.address)

        first = self.wait_rows(self.tracker, "/track", 1)[0]
        queries = [r for r in self.source.time_requests("trk1") if r["cmd"] == "query"]
        self.assertTrue(queries)
        self.assertLess(queries[0]["ms"], first["ms"], "announced before the first segment list")
        found = TRACK.match(first["request"])
        self.assertIsNotNone(found, first["request"])
        self.assertEqual(found.group(1), media)
        self.assertEqual([h.split(":")[0] for h in first["headers"]], HEADER_NAMES)
        self.assertIn("Host: %s" % self.tracker.address, first["headers"])
        self.assertIn("User-Agent: HTTP-TOOL", first["headers"])

        own_ports = listening_ports(self.host.pid) - {32768, 1936}
        self.assertEqual(len(own_ports), 1, own_ports)
        peer_id = ip_hex("127.0.0.1") + port_hex(own_ports.pop()) + "00" * 6
        self.assertEqual(found.group(2), peer_id)
        broker = self.source.dead.split(":")
        self.assertEqual(found.group(3), ip_hex("127.0.0.1") + ip_hex(first["client"]) + ip_hex(broker[0])
                         + port_hex(int(broker[1])) + "52" + "00" + "0000")  # 'R': not behind NAT

        # The listed peer is dialled (and closed at once: there is no peer protocol yet).
        conn, _ = peer.accept()
        conn.close()
        self.assertTrue(wait_until(lambda: self.page("trk1").get("online_users") == "2", timeout=10))

        second = self.wait_rows(self.tracker, "/track", 2, timeout=30)[1]
        self.assertTrue(19990 <= second["ms"] - first["ms"] <= 26000, second["ms"] - first["ms"])

        # The runtime record at the log server: the tracker's address, as "create" named none.
        logs = self.wait_rows(self.tracker, "/log", 3, timeout=20)
        self.assert_paced(logs, 2000)
        for row in logs:
            self.assertRegex(row["log_data"], r"^[0-9A-F]{412}$")
        record = bytes.fromhex(logs[-1]["log_data"])
        self.assertEqual(struct.unpack_from("<H", record, 94)[0], 3)
        self.assertEqual(struct.unpack_from("<H", record, 96)[0], int(self.version()))
        self.assertEqual(record[30:62], PROGRAM.encode().ljust(32, b"\0"))
        self.assertEqual(record[62:94], b"trk1".ljust(32, b"\0"))
        self.assertEqual(record[0:12].hex().upper(), peer_id)

        def log_matches_page():
            page = self.page("trk1")
            last = bytes.fromhex(self.tracker.entries("/log")[-1]["log_data"])
            return (struct.unpack_from("<I", last, 114)[0] == 2 and page.get("online_users") == "2"
                    and str(struct.unpack_from("<I", last, 130)[0]) == page.get("http_finished_files"))
        self.assertTrue(wait_until(log_matches_page, timeout=20, step=0.2))

    def test_reports_go_to_the_named_log_server(self):
        logs = self.fixture()
        self.create("trk2", tracker=self.tracker.address, log_server=logs.address)
        rows = self.wait_rows(logs, "/log", 2, timeout=20)
        self.assert_paced(rows, 2000)
        self.assertTrue(self.tracker.entries("/track"))
        self.assertEqual(self.tracker.entries("/log"), [])
        self.assertEqual(logs.entries("/track"), [])

    def test_failing_tracker_gets_a_pause_and_recovers(self):
        self.tracker.set(status_log=404)
        media = "trk3" + PROGRAM
        rows = [
            {"status_track": 503},
            {"reset": 1},
            {"status_track": 404},
            {"raw": "HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n\r\n"},
            {"raw": "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n"},
            {"raw": "HTTP/1.1 200 OK\r\nX: " + "a" * 20480},
            {"raw": "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + "b" * 40, "pieces": 4, "delay_ms": 300,
             "then": "reset"},
        ]
        self.tracker.set(media, **rows[0])
        self.create("trk3", tracker=self.tracker.address)
        for i, switches in enumerate(rows):
            if i:
                self.tracker.set(media, clear=1, **switches)
            switched = int(time.monotonic() * 1000)
            self.wait_rows(self.tracker, "/track", 2, timeout=20, after=switched)
            self.assertRegex(self.version(), r"^\d+$")
        failing = self.tracker.entries("/track")
        self.assert_gaps(failing, PAUSE_MS)
        self.assertEqual(self.page("trk3").get("online_users"), "0")

        self.tracker.set(media, clear=1)
        healed = int(time.monotonic() * 1000)
        good = self.wait_rows(self.tracker, "/track", 1, timeout=10, after=healed)[0]
        # Measured from the request just before it: one may have come, and failed, between the
        # look at the failing ones and the switch back. 8000 ms at the most: asked after the pause,
        # not on the 20000 ms interval.
        last_failing = max(r["ms"] for r in self.tracker.entries("/track") if r["ms"] < good["ms"])
        waited = self.cpu_wait.during(last_failing, good["ms"], 4000)
        self.assertLessEqual(good["ms"] - last_failing, 4000 + waited, "%d ms waiting for a CPU" % waited)
        self.assertTrue(wait_until(lambda: self.page("trk3").get("online_users") == "1", timeout=10))
        # A failed report's pause runs from its answer, which a loaded machine can hold up by
        # seconds (seen: 3.1 s on two busy cores); the reports still never stop, and keep the 2000 ms
        # interval of the parameters, not the 20000 ms one without them: 10000 ms at the most.
        self.assert_gaps(self.tracker.entries("/log"), PAUSE_MS, 6000, cap=4000)


if __name__ == "__main__":
    unittest.main()
