"""Download modules against a time-server fixture, on loopback. The service runs in our service
host (svchost) with a temporary registry; the fixture listens on an ephemeral port; curl talks to
the control port. Binds the fixed ports 32768 and 1936 and the peer ports 20800-20802 (ctest
resource locks). Every wait polls the fixture's log against a deadline.

Each test ends by stopping the host with SIGTERM: it must exit 0 without a sanitizer report, and
the fixture must see no request after that."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "testing"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "testing", "python"))
import netns  # noqa: E402
from orvo_testing import CpuWait, Proc, curl, port_open, wait_ports_free, wait_until  # noqa: E402

BIN = os.environ["ORVO_BIN_DIR"]
LIB = os.path.realpath(os.path.join(BIN, "liblivepeer.so"))
FIXTURE = os.path.join(HERE, "..", "..", "testing", "python", "time_server_fixture.py")
PYTHON = "/usr/bin/python3"
# The helpers' pipes are closed by the process ends, not by the test.
warnings.simplefilter("ignore", ResourceWarning)
CONTROL = "http://127.0.0.1:32768"
HEADER_NAMES = ["Accept", "Accept-Encoding", "Accept-Language", "Connection", "Content-Length", "Host",
                "User-Agent"]
# A pause of at least 2000 ms, as the fixture's clock sees it (ticks are whole milliseconds).
PAUSE_MS = 1990


def ini(interval, marker=""):
    return ("[time_server]\naccess_interval = %d\n[/time_server]\n[download_info]\ntask_check_interval = 20\n"
            "[/download_info]\n%s" % (interval, marker))


def query_body(lines, count=None, your_ip="127.0.0.1", server_time=None):
    now = int(time.time()) if server_time is None else server_time
    head = "your_ip=%s\nserver_time=%d\npath=/live/x/\ncount=%d\n" % (your_ip, now, len(lines) if count is None
                                                                       else count)
    return head + "".join(line + "\n" for line in lines)


def body_of_exactly(size):
    """A valid answer of `size` bytes whose very last byte decides whether its third segment
    counts: without it, create_time reads 0."""
    head = query_body(["create_time=1&start_frame=1000", "create_time=1&start_frame=2000"], count=3)
    last_start, last_end = "start_frame=3000&rate=", "&create_time=1"
    pad = size - len(head) - len(last_start) - len(last_end)
    assert pad > 0
    body = head + last_start + "9" * pad + last_end
    assert len(body) == size
    return body


class LiveTimeCase(unittest.TestCase):
    peer_ports = (20800, 20801, 20802)

    def setUp(self):
        taken = wait_ports_free((32768, 1936) + self.peer_ports)
        if taken:
            self.fail("ports %s are in use on 127.0.0.1" % taken)
        self.dir = tempfile.mkdtemp(prefix="orvo-live-time-")
        self.env = dict(os.environ, ORVO_REGISTRY_DIR=self.dir)
        r = subprocess.run([os.path.join(BIN, "service_installer"), LIB, "install"], env=self.env,
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.stdout.strip(), "ServiceInstall -> 1", r.stderr)
        self.fixture = Proc([PYTHON, FIXTURE])
        self.fport = int(self.fixture.expect("port ").split()[1])
        self.log_path = self.fixture.expect("log ").split()[1]
        self.host = Proc([os.path.join(BIN, "svchost"), "-k", "orvo_p2p_bc"], env=self.env,
                         stdin=subprocess.DEVNULL)
        self.assertTrue(wait_until(lambda: port_open(32768), timeout=20), self.host.errors[-20:])
        # On a loaded machine the time that the service, or the fixture that logs its requests,
        # waited for a CPU stretches a gap between two requests: the short bounds allow that much,
        # each to a cap below the gap of the wrong behaviour it tells apart.
        self.cpu_wait = CpuWait(self.host.p.pid, self.fixture.p.pid).start()
        self.addCleanup(self.cpu_wait.stop)
        self.stopped = False

    def tearDown(self):
        try:
            if not self.stopped:
                self.stop_host()
        finally:
            self.fixture.finish()
            subprocess.run([os.path.join(BIN, "service_installer"), LIB, "uninstall"], env=self.env,
                           capture_output=True, timeout=60)
            shutil.rmtree(self.dir, ignore_errors=True)
            try:
                os.unlink(self.log_path)
            except OSError:
                pass

    def stop_host(self):
        """SIGTERM: exit status 0, no sanitizer report, and no request to the fixture afterwards."""
        self.stopped = True
        rc = self.host.stop(timeout=30)
        if rc is None:
            self.fail("the service host did not stop")
        report = [l for l in self.host.errors if "Sanitizer" in l or "runtime error" in l]
        self.assertEqual(report, [], "\n".join(self.host.errors[-60:]))
        self.assertEqual(rc, 0, self.host.errors[-20:])
        count = len(self.entries())
        time.sleep(2.5)
        self.assertEqual(len(self.entries()), count, "a request after the stop")

    # The fixture and the control port.

    def fixture_set(self, stream=None, **values):
        query = {} if stream is None else {"stream": stream}
        query.update({k: str(v) for k, v in values.items()})
        url = "http://127.0.0.1:%d/fixture?%s" % (self.fport, urllib.parse.urlencode(query, encoding="latin-1"))
        rc, out = curl(url)
        self.assertEqual((rc, out), (0, b"ok"))

    def entries(self, stream=None):
        return [r for r in netns.JsonLines(self.log_path).rows() if stream is None or r["stream_id"] == stream]

    def wait_entries(self, stream, count, timeout=20.0, most=30.0):
        """`count` requests of `stream` within `timeout` s and the time the service or the fixture
        waited for a CPU meanwhile, `most` s in all."""
        self.assertTrue(self.cpu_wait.wait_until(lambda: len(self.entries(stream)) >= count, timeout, most),
                        "%s: %d of %d requests" % (stream, len(self.entries(stream)), count))
        return self.entries(stream)

    def control(self, query):
        rc, out = curl("--raw", "-i", CONTROL + "/?" + query)
        self.assertEqual(rc, 0, query)
        head, _, body = out.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 200 OK"), head)
        return body

    def create(self, stream, program="cctv1"):
        query = ("cmd=create&broker=127.0.0.2:9000&tracker=127.0.0.2:9001&time_server=127.0.0.1:%d"
                 "&http_source=http://127.0.0.2:9003/live/&dts=127.0.0.2:9004&program_id=%s&stream_id=%s"
                 % (self.fport, program, stream))
        handle = self.control(query).decode()
        self.assertRegex(handle, r"^[0-9A-F]{8}$")
        self.assertNotEqual(handle, "00000000")
        return handle

    def state(self, stream, program="cctv1"):
        page = self.control("cmd=query_state&program_id=%s&stream_id=%s" % (program, stream)).decode()
        return dict(re.findall(r"<(\w+)>([^<]*)</\1>", page))

    def version(self):
        page = self.control("cmd=query_version").decode()
        return re.search(r">(\d+)</body>", page).group(1)

    def assert_still_answering(self):
        self.assertRegex(self.version(), r"^\d+$")

    def assert_paused(self, stream, rows):
        gaps = [b["ms"] - a["ms"] for a, b in zip(rows, rows[1:])]
        self.assertTrue(all(g >= PAUSE_MS for g in gaps), "%s: gaps %s" % (stream, gaps))

    def assert_gap(self, a, b, high, cap, msg=None):
        """Request b at most `high` ms after request a, plus the time the service or the fixture
        waited for a CPU between them, `cap` ms at the most."""
        waited = round(self.cpu_wait.during(a["ms"], b["ms"], cap))
        self.assertLessEqual(b["ms"] - a["ms"], high + waited,
                             "%s%d ms waiting for a CPU" % (msg + ": " if msg else "", waited))

    def assert_polled(self, stream, queries=2, timeout=10.0):
        """`queries` more query requests of the stream arrive."""
        before = len([r for r in self.entries(stream) if r["cmd"] == "query"])
        self.assertTrue(wait_until(lambda: len([r for r in self.entries(stream) if r["cmd"] == "query"])
                                   >= before + queries, timeout=timeout), stream)


class MainPathTest(LiveTimeCase):
    def test_parameters_queries_and_runtime_page(self):
        self.create("800k")
        first = self.wait_entries("800k", 1)[0]
        self.assertEqual(first["request"], "GET /find?cmd=get_parameter&stream_id=800k&program_id=cctv1 HTTP/1.1")
        self.assertEqual([h.split(":")[0] for h in first["headers"]], HEADER_NAMES)
        self.assertIn("Host: 127.0.0.1:%d" % self.fport, first["headers"])
        self.assertIn("User-Agent: HTTP-TOOL", first["headers"])

        rows = self.wait_entries("800k", 5)
        self.assertEqual([r["cmd"] for r in rows[:5]], ["get_parameter"] + ["query"] * 4)
        # Asked at once, not after a failed answer's 2000 ms pause.
        self.assert_gap(rows[0], rows[1], 1000, 500)
        gaps = [b["ms"] - a["ms"] for a, b in zip(rows[1:5], rows[2:5])]
        self.assertTrue(all(g >= 900 for g in gaps), gaps)
        # On the text's 1000 ms interval, not the 20000 ms one it starts with.
        for a, b in zip(rows[1:5], rows[2:5]):
            self.assert_gap(a, b, 3000, 3000, str(gaps))

        self.assertEqual(self.control("cmd=query_parameters&program_id=cctv1&stream_id=800k"),
                         ini(1000).encode())

        s = self.state("800k")
        self.assertEqual(s["runtime_info_version"], "3")
        self.assertEqual(s["core_version"], self.version())
        self.assertEqual(s["un_down_files"], "3")
        self.assertEqual(s["bit_map"], "0-0-0")
        self.assertEqual(s["online_users"], "0")
        time.sleep(0.1)
        self.assertGreater(int(self.state("800k")["start_times"]), int(s["start_times"]))
        self.assertTrue(port_open(20800))

    def test_two_streams_have_their_own_port_and_polling(self):
        # A stream that never plays is released 5 s after it was made once another one exists, so
        # everything here is seen well within that time.
        self.create("800k")
        self.create("500k")
        for stream in ("800k", "500k"):
            rows = self.wait_entries(stream, 3, timeout=4, most=8)
            self.assertEqual([r["cmd"] for r in rows[:3]], ["get_parameter", "query", "query"])
            self.assertGreaterEqual(rows[2]["ms"] - rows[1]["ms"], 900, stream)
            self.assert_gap(rows[1], rows[2], 3000, 3000, stream)
        self.assertTrue(port_open(20800))
        self.assertTrue(port_open(20801))
        self.assertEqual(self.state("500k")["un_down_files"], "3")
        self.assertEqual(self.state("800k")["un_down_files"], "3")


class ChecksumTest(LiveTimeCase):
    def test_changed_checksum_fetches_the_parameters_at_once(self):
        self.fixture_set("ck", ini=ini(3000))
        self.create("ck")
        self.wait_entries("ck", 2)
        new = ini(3000, "[extra]\nmarker = 2\n")
        switched = int(time.monotonic() * 1000)
        self.fixture_set("ck", checksum="c2", ini=new)

        def after_switch():
            rows = self.entries("ck")
            for i, r in enumerate(rows):
                if r["cmd"] == "query" and r["ms"] > switched + 50 and i + 1 < len(rows):
                    return rows[i], rows[i + 1]
            return None
        self.assertTrue(wait_until(lambda: after_switch() is not None, timeout=15))
        query, following = after_switch()
        self.assertEqual(following["cmd"], "get_parameter")
        # 2499 ms at the most, well before the 3000 ms interval.
        self.assert_gap(query, following, 1499, 1000, "it did not wait for the 3000 ms interval")
        self.assertTrue(self.cpu_wait.wait_until(lambda: self.control(
            "cmd=query_parameters&program_id=cctv1&stream_id=ck") == new.encode(), 5, 8))

    def test_no_checksum_asks_for_the_parameters_once(self):
        self.fixture_set("nock", checksum="none")
        self.create("nock")
        self.wait_entries("nock", 2)
        time.sleep(3.5)
        # Nothing was kept, so the text's 1000 ms interval is never read: 20000 ms stays.
        self.assertEqual([r["cmd"] for r in self.entries("nock")], ["get_parameter", "query"])
        self.assertEqual(self.control("cmd=query_parameters&program_id=cctv1&stream_id=nock"), ini(1000).encode())


class FailureTest(LiveTimeCase):
    def failing_then_healed(self, stream, switch, healed):
        self.fixture_set(stream, **switch)
        self.create(stream)
        rows = self.wait_entries(stream, 3)
        self.assertEqual({r["cmd"] for r in rows}, {"get_parameter"})
        self.assert_paused(stream, rows)
        self.fixture_set(stream, **healed)
        self.assert_polled(stream, 1)
        self.assert_still_answering()

    def test_503_gets_a_pause_and_polling_resumes(self):
        self.failing_then_healed("f503", {"status_get": 503}, {"status_get": 200})

    def test_accept_and_reset_gets_a_pause_and_polling_resumes(self):
        self.failing_then_healed("freset", {"reset": 1}, {"reset": 0})


class BadInputTest(LiveTimeCase):
    """Each case on a stream of its own; the others go on being polled. With several streams and
    no player each is released 5 s after it was made, so each group is judged within that time."""

    def test_answers_dropped_at_the_header_or_mid_body(self):
        cases = {
            "cl40": {"raw": "HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n\r\n"},
            "clneg": {"raw": "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nabcde"},
            "bighead": {"raw": "HTTP/1.1 200 OK\r\nX: " + "a" * 20480},
            "midreset": {"raw": "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + "b" * 10, "then": "reset"},
        }
        self.create("good")
        for stream, switches in cases.items():
            self.fixture_set(stream, **switches)
            self.create(stream)
        for stream in cases:
            self.assert_paused(stream, self.wait_entries(stream, 2, timeout=4.5, most=8))
            self.assertEqual(self.state(stream)["runtime_info_version"], "0")
        self.assert_still_answering()
        self.assertGreaterEqual(len([r for r in self.entries("good") if r["cmd"] == "query"]), 2)

    def test_answers_ignored(self):
        cases = {
            "nolf": "your_ip=127.0.0.1",
            "short": "x\nserver_time=1\npath=/a/\ncount=0\n",
            "notip": query_body(["create_time=1&start_frame=1"], your_ip="not.an.ip"),
        }
        self.create("good")
        for stream, body in cases.items():
            self.fixture_set(stream, query_body=body)
            self.create(stream)
        for stream in cases:
            rows = self.wait_entries(stream, 3, timeout=4, most=8)
            self.assertEqual([r["cmd"] for r in rows[:3]], ["get_parameter", "query", "query"], stream)
            self.assertEqual(self.state(stream)["runtime_info_version"], "0", stream)
        self.assertFalse(port_open(20801), "an ignored answer opens no peer port")
        self.assert_still_answering()
        self.assertGreaterEqual(len([r for r in self.entries("good") if r["cmd"] == "query"]), 2)

    def test_answers_read(self):
        cases = {
            "exact8192": (body_of_exactly(8192), "3"),
            "nul": (query_body(["create_time=1&start_frame=1", "create_time=1&start_frame=2"], count=3)
                    + "\0create_time=1&start_frame=3\n", "2"),
            "bigcount": (query_body(["create_time=1&start_frame=1", "create_time=1&start_frame=2"],
                                    count=1000000000), "2"),
        }
        for stream, (body, _) in cases.items():
            self.fixture_set(stream, query_body=body)
            self.create(stream)
        for stream, (_, held) in cases.items():
            self.assertTrue(self.cpu_wait.wait_until(lambda: self.state(stream).get("un_down_files") == held, 4, 8),
                            (stream, self.state(stream)))
        self.assert_still_answering()


if __name__ == "__main__":
    unittest.main()
