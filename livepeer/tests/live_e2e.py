"""The live main road end to end, on loopback: the service in our service host, the demo source
(time-server fixture and nginx serving 4-second segments), the control port driven with curl, and
ffmpeg, ffprobe and rtmpdump playing from the local RTMP service. Several players, a late joiner,
a player killed; the idle teardown of a destroyed stream while another stream plays; the bad-input
table against the running service; a stream whose source is unreachable, destroyed and released by
the idle rule; and a clean stop. Binds the fixed ports 32768 and 1936 and peer ports from 20800
(ctest resource locks). Every wait is bounded."""
import os
import shutil
import sys
import tempfile
import time
import unittest
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
TESTING = os.path.normpath(os.path.join(HERE, "..", "..", "testing"))
sys.path.insert(0, TESTING)
sys.path.insert(0, os.path.join(TESTING, "python"))
import rtmp_bad_input as bad  # noqa: E402
import rtmp_players as players  # noqa: E402
from demo_source import DemoSource  # noqa: E402
from live_demo import CONTROL_PORT, RTMP_PORT, ServiceHost, control, ports_taken, runtime_page  # noqa: E402
from orvo_testing import CpuWait, port_open, wait_ports_free, wait_until  # noqa: E402

BIN = os.environ["ORVO_BIN_DIR"]
warnings.simplefilter("ignore", ResourceWarning)
# 4-second segments; a torn-down module's polls would show within a second.
PARAMETERS = ("[global_config]\ncache_interval=4\n[/global_config]\n"
              "[time_server]\naccess_interval=1000\n[/time_server]\n")
# Four minutes: player D plays S2 from its creation through the bad-input table.
MEDIA_SECONDS = 240
DELAY_LIMIT = 5.0  # s, the registry's default
PROGRAM = "e2e"
PEER_PORTS = range(20800, 20810)


def zeros(page):
    """The page the control port gives for a stream it has no module for."""
    return bool(page) and page.get("bit_map") == "" and all(v == "0" for k, v in page.items() if k != "bit_map")


def open_peer_ports():
    return {p for p in PEER_PORTS if port_open(p, timeout=0.5)}


class LiveEndToEnd(unittest.TestCase):
    def setUp(self):
        taken = wait_ports_free((CONTROL_PORT, RTMP_PORT))
        if taken:
            self.fail("ports %s are in use on 127.0.0.1: the service must bind them" % taken)
        self.dir = tempfile.mkdtemp(prefix="orvo-live-e2e-")
        if not os.environ.get("LIVE_E2E_KEEP"):
            self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        # Cleanups run last first: players, then the host, then the source.
        self.source = DemoSource(PARAMETERS, seconds=MEDIA_SECONDS)
        self.addCleanup(self.source.stop)
        self.source.start()
        self.host = ServiceHost(BIN, self.path("service.log"))
        self.addCleanup(self.host.stop)
        self.players = []
        self.addCleanup(lambda: [p.kill() for p in self.players])
        self.host.start()
        # A wait for the service's answer allows as much more as the machine kept it from running.
        self.cpu_wait = CpuWait(self.host.pid).start()
        self.addCleanup(self.cpu_wait.stop)

    def path(self, name):
        return os.path.join(self.dir, name)

    def url(self, stream):
        return "rtmp://127.0.0.1:%d/%s/%s" % (RTMP_PORT, PROGRAM, stream)

    def player(self, p):
        self.players.append(p)
        return p

    def create(self, stream, **source):
        self.source.add(PROGRAM, stream)
        handle = control(self.source.create_query(PROGRAM, stream, **source))
        self.assertIsNotNone(handle, "the control port did not answer")
        self.assertRegex(handle, r"^[0-9A-F]{8}$")
        self.assertNotEqual(handle, "00000000")
        return handle

    def destroy(self, handle):
        self.assertEqual(control("cmd=destroy&handle=" + handle), "0")

    def page(self, stream):
        return runtime_page(PROGRAM, stream)

    def decoding(self, progress, more=1, timeout=20):
        """True once an ffmpeg progress file reports `more` frames beyond what it shows now."""
        start = players.progress_frames(progress)
        return players.wait_for(lambda: players.progress_frames(progress) >= start + more, timeout)

    def assert_quiet(self, stream, seconds=3.0):
        """Neither the time server nor nginx hears of the stream any more."""
        time.sleep(1.5)  # a request already under way
        asked, fetched = len(self.source.time_requests(stream)), len(self.source.source_requests(PROGRAM, stream))
        time.sleep(seconds)
        self.assertEqual(len(self.source.time_requests(stream)), asked, stream + ": time server still asked")
        self.assertEqual(len(self.source.source_requests(PROGRAM, stream)), fetched, stream + ": source still asked")

    def test_main_road(self):
        s1 = self.create("s1")  # 1.

        # 2.-4. A copies, B dumps, C joins late and keeps decoding when A is killed.
        a = self.player(players.ffmpeg_copy(self.url("s1"), self.path("a.flv"), 120, self.path("a.log")))
        b = self.player(players.rtmpdump(self.url("s1"), self.path("b.flv"), 15, self.path("b.log")))
        b_started = time.monotonic()
        self.assertTrue(players.wait_for(lambda: players.file_size(self.path("a.flv")) > 0, 40), a.output()[-2000:])
        a_first = time.monotonic()
        time.sleep(10)
        c = self.player(players.ffmpeg_decode(self.url("s1"), self.path("c.progress"), self.path("c.log")))
        self.assertTrue(self.decoding(self.path("c.progress"), timeout=30), "late joiner C decodes nothing")
        time.sleep(max(0.0, a_first + 13 - time.monotonic()))
        a.kill()
        self.assertTrue(self.decoding(self.path("c.progress"), 25, 15), "C stopped when A was killed")
        time.sleep(max(0.0, b_started + 17 - time.monotonic()))
        b.stop()

        # 5. What A and B received, what C decodes, and the runtime page.
        self.assertTrue(players.has_on_metadata(self.path("b.flv")), "rtmpdump wrote no onMetaData")
        # ffmpeg writes an onMetaData of its own into A's file; the video bit rate it shows for
        # the input comes only from the stream's.
        self.assertRegex(a.output().split("Output #0")[0], r"Video: flv1.*\b400 kb/s")
        for name in ("a.flv", "b.flv"):
            with self.subTest(file=name):
                players.assert_played_file(self, self.path(name))
        self.assertIn("Audio: mp3", c.output())
        self.assertIn("Video: flv1", c.output())
        page = self.page("s1")
        self.assertGreater(int(page["http_finished_files"]), 0, page)
        self.assertGreater(int(page["play_buffer_times"]), 0, page)

        # 6. S2 with player D throughout: with two modules an S2 without player would go too.
        before = open_peer_ports()
        s2 = self.create("s2")
        d = self.player(players.ffmpeg_decode(self.url("s2"), self.path("d.progress"), self.path("d.log")))
        self.assertTrue(self.decoding(self.path("d.progress"), timeout=30), "D decodes nothing")
        s2_ports = open_peer_ports() - before
        self.assertTrue(s2_ports, "S2 opened no peer port")
        self.destroy(s1)  # C still plays: kept
        self.assertTrue(self.decoding(self.path("c.progress"), 10), "C stopped at destroy")
        c_leaves = time.monotonic()
        c.stop()
        self.assertFalse(zeros(self.page("s1")), "S1 went at once")
        self.assertTrue(wait_until(lambda: zeros(self.page("s1")), timeout=DELAY_LIMIT + 8, step=0.1),
                        self.page("s1"))
        self.assertGreaterEqual(time.monotonic() - c_leaves, DELAY_LIMIT - 0.05, "S1 went before delay_limit")
        self.assert_quiet("s1")
        with bad.connected(RTMP_PORT) as late:
            late.send(bad.message(3, 20, bad.connect_body(PROGRAM)) +
                      bad.message(3, 20, bad.s("createStream") + bad.n(2) + bad.NULL))
            self.assertEqual(bad.expect_answer(late, 2, self.cpu_wait), "answered")
            late.send(bad.message(8, 20, bad.s("play") + bad.n(0) + bad.NULL + bad.s("s1"), msid=1))
            self.assertEqual(bad.expect_dropped(late, self.cpu_wait), "dropped", "a new player of the released S1 stays")
        self.assertTrue(self.decoding(self.path("d.progress"), 10), "D stopped receiving")

        # Bad input while D plays S2.
        def d_grew():
            return None if self.decoding(self.path("d.progress"), 1, 5) else "player D stopped receiving"
        lines = []
        failures = bad.run_table(RTMP_PORT, PROGRAM, "s2", self.host.pid, d_grew, log=lines.append,
                                 cpu_wait=self.cpu_wait)
        # A late handshake that still came in time: what the service was doing then.
        for line in lines:
            if "handshake was late" in line:
                print(line, file=sys.stderr)
        self.assertEqual(failures, [], "\n".join(lines) + "\n--- the end of the service's log:\n" + self.host.log()[-4000:])
        self.assertTrue(self.host.alive())

        # A source that never delivers: released after "destroy" by the idle rule, counted from
        # creation since the stream never played out, and never before delay_limit.
        before = open_peer_ports()
        created = time.monotonic()
        s3 = self.create("s3", http_source="http://" + self.source.dead)
        self.assertTrue(wait_until(lambda: open_peer_ports() - before, timeout=DELAY_LIMIT - 1, step=0.1),
                        "S3 opened no peer port")
        s3_ports = open_peer_ports() - before
        self.destroy(s3)
        self.assertTrue(wait_until(lambda: zeros(self.page("s3")), timeout=DELAY_LIMIT + 8, step=0.1),
                        "S3 was never released")
        self.assertGreaterEqual(time.monotonic() - created, DELAY_LIMIT - 0.01, "S3 went before delay_limit")
        self.assertTrue(wait_until(lambda: not any(port_open(p) for p in s3_ports), timeout=5),
                        "S3's peer port stays open")
        self.assert_quiet("s3")
        self.assertFalse(self.source.source_requests(PROGRAM, "s3"))

        # D stops: S2, now the only module, is kept well past delay_limit.
        self.assertTrue(self.decoding(self.path("d.progress"), 10), "D stopped receiving")
        d.stop()
        d_left = time.monotonic()
        while time.monotonic() - d_left < 2.5 * DELAY_LIMIT:
            self.assertEqual(self.page("s2").get("runtime_info_version"), "3", "S2 released as the only module")
            time.sleep(0.5)
        self.assertNotEqual(s2, s1)

        # 7. SIGTERM stops the host cleanly and frees its ports.
        rc = self.host.stop()
        log = self.host.log()
        findings = [l for l in log.splitlines() if "Sanitizer" in l or "runtime error" in l]
        self.assertEqual(findings, [], log[-4000:])
        self.assertEqual(rc, 0, log[-2000:])
        self.assertEqual(ports_taken((CONTROL_PORT, RTMP_PORT)), [])
        self.assertFalse(any(port_open(p) for p in s2_ports), "S2's peer port stays open")


if __name__ == "__main__":
    unittest.main()
