"""The live service's peer side on loopback, against fake peers of our own (testing/live_peer.py):
each test runs the service in its own livepeer_runner (own registry folder), one stream of the
demo source (4-second segments, listed from the first) and the tracker fixture. Binds the fixed
ports 32768, 1936 and the peer port 20800 (ctest resource locks).

Every test ends with SIGTERM to the runner: exit 0 and no sanitizer report."""
import os
import resource
import shutil
import socket
import sys
import tempfile
import time
import unittest
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
TESTING = os.path.join(HERE, "..", "..", "testing")
sys.path.insert(0, TESTING)
sys.path.insert(0, os.path.join(TESTING, "python"))
import live_peer  # noqa: E402
from demo_source import DemoSource  # noqa: E402
from live_demo import control, listening_ports, runtime_page  # noqa: E402
from live_peer import (DATA_REQUEST, SEGMENT_BITMAPS, SEGMENT_DROP, SEGMENT_HAVE, Bench, Peer,  # noqa: E402
                       Record, check_segment, ip_value, load_listing, read_file, register, run_hostile)
from orvo_testing import Proc, cpu_seconds, wait_ports_free, wait_until  # noqa: E402
from tracker_fixture import TrackerFixture  # noqa: E402

BIN = os.environ["ORVO_BIN_DIR"]
warnings.simplefilter("ignore", ResourceWarning)
PROGRAM = "cctv1"
PEER_PORT = 20800


def parameters(cache_count):
    return ("[global_config]\ncache_interval = 4\n[/global_config]\n"
            "[time_server]\naccess_interval = 1000\n[/time_server]\n"
            "[download_info]\nconnection_check_interval = 1\ncache_count = %d\n[/download_info]\n" % cache_count)


def vm_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class LivePeerTest(unittest.TestCase):
    source = None

    @classmethod
    def setUpClass(cls):
        cls.source = DemoSource(parameters(40), seconds=150, lead=0).start()
        cls.listing, cls.files = load_listing(os.path.join(cls.source.work, "packaged"))
        cls.counts = {s["start_frame"]: s["count"] for s in cls.listing["segments"]}
        cls.sizes = {s["start_frame"]: s["size"] for s in cls.listing["segments"]}

    @classmethod
    def tearDownClass(cls):
        if cls.source:
            cls.source.stop()

    def setUp(self):
        taken = wait_ports_free((32768, 1936, PEER_PORT))
        if taken:
            self.fail("ports %s are in use on 127.0.0.1" % taken)
        self.work = tempfile.mkdtemp(prefix="orvo-live-peer-")
        self.tracker = TrackerFixture()
        env = dict(os.environ, ORVO_REGISTRY_DIR=os.path.join(self.work, "registry"))
        # The sanitizer keeps freed memory in a quarantine of its own: kept small, so that VmRSS
        # shows what the service holds.
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS", ""), "quarantine_size_mb=4"]))
        self.runner = Proc([os.path.join(BIN, "livepeer_runner")], env=env)
        self.runner.expect("running")
        self.pid = self.runner.p.pid
        self.peers = []

    def tearDown(self):
        for p in self.peers:
            p.close()
        try:
            rc = self.runner.stop(timeout=30)
            report = [l for l in self.runner.errors if "Sanitizer" in l or "runtime error" in l]
            self.assertEqual(report, [], "\n".join(self.runner.errors[-60:]))
            self.assertEqual(rc, 0, "\n".join(self.runner.errors[-30:]))
        finally:
            self.tracker.finish()
            shutil.rmtree(self.work, ignore_errors=True)

    # --- helpers ------------------------------------------------------------------------------

    def create(self, stream):
        self.source.add(PROGRAM, stream)
        handle = control(self.source.create_query(PROGRAM, stream, tracker=self.tracker.address))
        self.assertRegex(handle or "", r"^[0-9A-F]{8}$")
        self.assertTrue(wait_until(lambda: PEER_PORT in listening_ports(self.pid), timeout=20),
                        "the peer port does not listen")

    def dial(self, stream, bind, n=1):
        p = Peer.dial("127.0.0.1", PEER_PORT, stream, PROGRAM, Record(bind, 31000 + n, b"\xF0\0\0\0\0" + bytes([n])),
                      bind=bind)
        self.peers.append(p)
        return p

    def page(self, stream):
        return runtime_page(PROGRAM, stream)

    def own_record(self):
        return Record("127.0.0.1", PEER_PORT)

    def assert_service_record(self, record):
        self.assertEqual((record.ip, record.port, record.public_ip, record.local_ip),
                         (ip_value("127.0.0.1"), PEER_PORT, ip_value("127.0.0.1"), ip_value("127.0.0.1")))

    def assert_complete_bitmap(self, peer, start):
        n, bits = peer.bitmaps[start]
        self.assertEqual(n, self.counts[start])
        self.assertEqual(len(bits), n)

    # --- tests --------------------------------------------------------------------------------

    def test_serving_announcing_and_dropping(self):
        stream = "peer1"
        self.create(stream)
        # Dialled before anything is listed: the answer, then bitmaps with no entry.
        a = self.dial(stream, "127.0.0.7")
        self.assertIn(a.remote_rank, range(10))
        self.assert_service_record(a.remote)
        self.assertEqual(a.pump(10), (SEGMENT_BITMAPS, {"entries": []}))

        # A segment_have for each segment the service completes, in order, as the packager cut it.
        haves = lambda: [f for t, f in a.events if t == SEGMENT_HAVE]
        self.assertTrue(a.until(lambda: len(haves()) >= 3, 60), a.events)
        starts = [f["start"] for f in haves()]
        self.assertEqual(starts, sorted(starts))
        for f in haves():
            self.assertEqual((f["size"], f["count"]), (self.sizes[f["start"]], self.counts[f["start"]]))

        # A later peer hears of all of them at once, in ascending order, every bit set.
        b = self.dial(stream, "127.0.0.7", 2)
        t, f = b.pump(10)
        self.assertEqual(t, SEGMENT_BITMAPS)
        entries = [s for s, _, _ in f["entries"]]
        self.assertEqual(entries, sorted(entries))
        self.assertTrue(set(starts) <= set(entries))
        for s in entries:
            self.assert_complete_bitmap(b, s)

        # Every kind, byte for byte: the header, each block by the frames the header gives, the
        # whole file, runs of 1, 3 and all; a frame that is no block gets length 0.
        for s in starts[:3]:
            self.assertEqual(check_segment(a, s, read_file(self.files[s])), [])
        self.assertEqual(b.fetch(3, starts[0]), read_file(self.files[starts[0]]))
        acked = a.acked + b.acked

        def page_counts():
            page = self.page(stream)
            return (page.get("p2p_up_size") == str(acked) and int(page.get("max_p2p_up_bw", "0")) > 0
                    and page.get("p2p_finished_files") == "0" and page.get("curr_peer_task") == "0")
        self.assertTrue(wait_until(page_counts, timeout=10, step=0.2), self.page(stream))
        self.assertNotIn(DATA_REQUEST, a.sent_types() + b.sent_types())

        # Fewer segments kept: the oldest go, one a second, each announced to the peers.
        told = {f["start"] for f in haves()} | set(entries)
        self.source.set_parameters(stream, parameters(3), "c2")
        drops = lambda: [(f["start"], when) for (t, f), when in zip(a.events, a.times) if t == SEGMENT_DROP]
        self.assertTrue(a.until(lambda: len(drops()) >= 3, 30), a.events[-10:])
        self.assertTrue(b.until(lambda: len([1 for t, _ in b.events if t == SEGMENT_DROP]) >= 3, 30))
        dropped = [s for s, _ in drops()]
        # The source still lists the dropped segments, so one may be fetched again and dropped once
        # more; the first drop of each comes oldest first.
        firsts = list(dict.fromkeys(dropped))
        self.assertEqual(firsts, sorted(firsts))
        self.assertTrue(set(dropped) <= told, (dropped, told))
        # One a second: the k-th drop comes k seconds or more after the first. (A drop delivered
        # late on a loaded machine shortens the gap to the next one, not the pace.)
        times = [when for _, when in drops()]
        self.assertTrue(all(t - times[0] >= 0.9 * k for k, t in enumerate(times)),
                        [t - times[0] for t in times])

    def test_the_service_dials_a_registered_peer(self):
        stream = "peer2"
        lst = live_peer.listen("127.0.0.8")
        self.addCleanup(lst.close)
        me = Record("127.0.0.8", lst.getsockname()[1], b"\xD0\0\0\0\0\x01")
        register(self.tracker.address, stream + PROGRAM, me)
        self.create(stream)
        peer, h, path = Peer.accept(lst, stream, PROGRAM, me, rank=6, timeout=60)
        self.peers.append(peer)
        self.assertEqual((h["magic"], h["version"], h["kind"]), (b"PEER", b"1.03", 1))
        self.assertEqual(path, ("%s/%s" % (stream, PROGRAM)).encode())
        self.assertEqual(h["total"], 43 + len(path))
        self.assertIn(h["rank"], range(10))
        self.assert_service_record(h["record"])
        t, _ = peer.pump(10)
        self.assertEqual(t, SEGMENT_BITMAPS)
        # It announces every segment whole; the service, which fetches only from its HTTP source,
        # asks it for nothing.
        for s in self.listing["segments"]:
            peer.conn.send(live_peer.segment_have(s["start_frame"], s["size"], s["count"]))
        self.assertTrue(peer.until(lambda: len([1 for t, _ in peer.events if t == SEGMENT_HAVE]) >= 2, 30))
        peer.until(lambda: False, 5)
        self.assertNotIn(DATA_REQUEST, peer.sent_types())
        page = self.page(stream)
        self.assertEqual((page.get("active_peers"), page.get("curr_peer_task"), page.get("p2p_down_size")),
                         ("1", "0", "0"), page)

    def test_bad_input(self):
        stream = "peer3"
        self.create(stream)
        good = self.dial(stream, "127.0.0.7")
        self.assertTrue(good.until(lambda: any(good.complete(s) for s in good.bitmaps), 60))
        held = min(s for s in good.bitmaps if good.complete(s))
        data = read_file(self.files[held])
        self.assertEqual(good.fetch(3, held), data)
        baseline = vm_rss_kib(self.pid)
        # The hostile peers' own records (127.0.0.10) sort above the listener they name (127.0.0.9),
        # so that the service, which tries the known peers lowest first, reaches it.
        bench = Bench("127.0.0.1", PEER_PORT, stream, PROGRAM, (held, data), bind="127.0.0.10", good=good,
                      listen_host="127.0.0.9")

        def after(row):
            problems = []
            if self.runner.p.poll() is not None:
                return "the service ended"
            if not (control("cmd=query_version") or "").endswith("</body></html>\n"):
                problems.append("no version page")
            try:
                if good.fetch(3, held) != data:
                    problems.append("the good peer's segment differs")
            except Exception as e:  # noqa: BLE001 - any failure of the good peer is the finding
                problems.append("the good peer failed: %r" % e)
            rss = vm_rss_kib(self.pid)
            if rss > baseline + 64 * 1024:
                problems.append("VmRSS %d KiB, %d at the start" % (rss, baseline))
            return "; ".join(problems)

        results = run_hostile(bench, after=after, out=sys.stderr)
        failed = [r for r in results if not r["ok"]]
        self.assertEqual(failed, [], "\n".join("%s: %s" % (r["row"], r["detail"]) for r in failed))
        self.assertEqual(len(results), len(live_peer.HOSTILE))

    def test_out_of_descriptors(self):
        """At its descriptor limit the service idles while connections fill it, instead of finding
        its listener readable on every pass, and serves again once they are gone."""
        stream = "peer4"
        self.create(stream)
        # The stream has fetched a whole segment over HTTP (its size, its data and its end have gone
        # to the module) and is served before the descriptors run out.
        # The sanitizer's first look at an object's dynamic type (its HTTP source's, its parsers')
        # opens a pipe to probe the memory; with no descriptor left the probe fails and it reports
        # "invalid vptr" and ends the process, which no suppression covers, so the first looks
        # happen here. The peer port listens before the source is made.
        warm = self.dial(stream, "127.0.0.6", n=2)
        self.assertEqual(warm.pump(10)[0], SEGMENT_BITMAPS)
        warm.close()
        fetched = lambda: int(self.page(stream).get("http_finished_files") or 0) > 0
        self.assertTrue(wait_until(fetched, timeout=30, step=0.2), self.page(stream))

        def descriptors():
            return len(os.listdir("/proc/%d/fd" % self.pid))
        # Room for a few dozen more: fewer than the silent connections below that reach it.
        _, hard = resource.prlimit(self.pid, resource.RLIMIT_NOFILE)
        limit = descriptors() + 40
        resource.prlimit(self.pid, resource.RLIMIT_NOFILE, (limit, hard))
        own_soft, own_hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if own_soft != resource.RLIM_INFINITY and own_soft < 1024:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(1024, own_hard), own_hard))
        paused = "accept() on port %d: EMFILE, listener paused" % PEER_PORT
        silent = []
        try:
            for _ in range(400):
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                silent.append(s)
                s.setblocking(False)
                s.connect_ex(("127.0.0.1", PEER_PORT))
            # Well within the 10 s after which the service closes a peer that sent no handshake.
            self.assertTrue(wait_until(lambda: descriptors() >= limit - 2, timeout=5),
                            "%d descriptors of %d" % (descriptors(), limit))
            before = cpu_seconds(self.pid)
            time.sleep(2)
            used = cpu_seconds(self.pid) - before
            self.assertLess(used, 0.5, "CPU seconds over 2 s while the connections are held")
            self.runner.expect(paused, timeout=1)
            later = []
            while not self.runner.lines.empty():
                later.append(self.runner.lines.get_nowait())
            self.assertNotIn(paused, later, "one line while the listener stays full")
        finally:
            for s in silent:
                s.close()
        self.assertTrue(wait_until(lambda: (control("cmd=query_version") or "").endswith("</body></html>\n"),
                                   timeout=10), "the control port does not answer")
        peer = self.dial(stream, "127.0.0.7")
        self.assertEqual(peer.pump(10)[0], SEGMENT_BITMAPS)


if __name__ == "__main__":
    unittest.main()
