"""The local RTMP service played by real players. A test host links the service, feeds it segments
cut from an FLV file made by ffmpeg, and ffmpeg, ffprobe, rtmpdump and raw sockets play from it:
metadata, audio and video with rising timestamps, several players, a late joiner, a leaver, bad
bytes and a player that stops reading. Loopback only; ephemeral ports; every wait bounded."""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "testing"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "testing", "python"))
import rtmp_bad_input  # noqa: E402
import rtmp_players as players  # noqa: E402
from orvo_testing import CpuWait  # noqa: E402

BIN = os.environ["ORVO_BIN_DIR"]
HOST = os.path.join(BIN, "rtmp_playout_host")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_flv(path, seconds, video):
    """Test picture (or noise) with flv1 video, a keyframe every second, and an MP3 tone."""
    r = subprocess.run(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y",
                        "-f", "lavfi", "-i", video, "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100",
                        "-t", str(seconds), "-c:v", "flv1", "-g", "25", "-q:v", "3", "-c:a", "libmp3lame", "-b:a", "64k",
                        "-f", "flv", path], capture_output=True, text=True, timeout=180)
    if r.returncode != 0:
        raise AssertionError("ffmpeg could not make the test media: " + r.stderr[-2000:])


class Host:
    """The test host on a free port; its standard input takes commands, one answer a line."""

    def __init__(self, workdir, flv, streams, name="host", env=None):
        self.err_path = os.path.join(workdir, name + ".err")
        self.err = open(self.err_path, "wb")
        argv = [HOST, "--port", str(free_port()), "--flv", flv, "--interval", "4", "--seconds", "560"]
        for s in streams:
            argv += ["--stream", s]
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err, text=True,
                                     bufsize=1, env=env)
        line = self._line(20)
        if not line.startswith("port "):
            raise AssertionError(f"host did not start: {line!r}")
        self.port = int(line.split()[1])

    def _line(self, timeout):
        import select
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        if not ready:
            raise AssertionError("host did not answer in time")
        return self.proc.stdout.readline().strip()

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        answer = self._line(10)
        return answer.split(" -> ", 1)[1]

    def url(self, ids):
        return f"rtmp://127.0.0.1:{self.port}/{ids}"

    def alive(self):
        return self.proc.poll() is None

    def rss_kb(self):
        return rtmp_bad_input.rss_kb(self.proc.pid)

    def log(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self):
        if self.alive():
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        self.err.close()
        self.proc.stdin.close()
        self.proc.stdout.close()
        return self.proc.returncode


class PlayoutTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="orvo-rtmp-")
        cls.flv = os.path.join(cls.dir, "media.flv")
        make_flv(cls.flv, 30, "testsrc=size=320x240:rate=25")
        cls.host = Host(cls.dir, cls.flv, ["demo/live", "demo/second"])

    @classmethod
    def tearDownClass(cls):
        rc = cls.host.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)
        if rc != 0:
            raise AssertionError(f"host ended with {rc}")

    def path(self, name):
        return os.path.join(self.dir, name)

    def test_players_join_leave_and_receive_the_stream(self):
        url = self.host.url("demo/live")
        a = players.ffmpeg_copy(url, self.path("a.flv"), 40, self.path("a.log"))
        b = players.rtmpdump(url, self.path("b.flv"), 15, self.path("b.log"))
        started = time.monotonic()
        try:
            self.assertTrue(players.wait_for(lambda: players.file_size(self.path("a.flv")) > 0, 20), "A got nothing")
            time.sleep(10)
            c = players.ffmpeg_decode(url, self.path("c.progress"), self.path("c.log"))
            try:
                self.assertTrue(players.wait_for(lambda: players.progress_frames(self.path("c.progress")) > 0, 20),
                                "late joiner C decodes nothing")
                a.kill()  # SIGKILL while C plays
                frames = players.progress_frames(self.path("c.progress"))
                self.assertTrue(players.wait_for(lambda: players.progress_frames(self.path("c.progress")) > frames + 25,
                                                 10), "C stopped when A left")
                time.sleep(max(0.0, 16 - (time.monotonic() - started)))
                b.stop()
            finally:
                c.stop()
            c_log = c.output()
            self.assertIn("Audio: mp3", c_log)
            self.assertIn("Video: flv1", c_log)
        finally:
            a.kill()
            b.stop()

        # Metadata: A's ffmpeg read it from the stream; rtmpdump wrote the received onMetaData.
        self.assertIn("encoder", a.output())
        self.assertTrue(players.has_on_metadata(self.path("b.flv")))
        for name in ("a.flv", "b.flv"):
            with self.subTest(file=name):
                players.assert_played_file(self, self.path(name))

    def test_idle_time_and_removed_streams(self):
        ids = "demo/second"
        self.assertGreater(int(self.host.command("idle " + ids)), 0)  # never played out, no player
        self.assertEqual(self.host.command("idle demo/none"), "-1")
        p = players.ffmpeg_decode(self.host.url(ids), self.path("s.progress"), self.path("s.log"))
        try:
            self.assertTrue(players.wait_for(lambda: players.progress_frames(self.path("s.progress")) > 0, 20))
            self.assertEqual(self.host.command("idle " + ids), "0")
        finally:
            p.stop()
        self.assertTrue(players.wait_for(lambda: int(self.host.command("idle " + ids)) > 200, 10))
        self.assertGreater(int(self.host.command("stat " + ids)), 0)

        # Removed: a new player is disconnected after play.
        self.assertEqual(self.host.command("remove " + ids), "ok")
        self.assertEqual(self.host.command("idle " + ids), "-1")
        late = players.ffmpeg_copy(self.host.url(ids), self.path("late.flv"), 5, self.path("late.log"))
        self.assertIsNotNone(late.wait(30), "a player of a removed stream was not disconnected")
        late.stop()
        self.assertEqual(players.file_size(self.path("late.flv")), 0)
        self.assertEqual(self.host.command("add " + ids), "ok")

    def test_bad_input_never_stops_the_service(self):
        progress = self.path("d.progress")
        d = players.ffmpeg_decode(self.host.url("demo/live"), progress, self.path("d.log"))
        try:
            self.assertTrue(players.wait_for(lambda: players.progress_frames(progress) > 0, 20))
            last = [players.progress_frames(progress)]

            def player_grew():
                if not players.wait_for(lambda: players.progress_frames(progress) > last[0], 5):
                    return "player D stopped receiving"
                last[0] = players.progress_frames(progress)
                return None

            lines = []
            # A wait for an answer or a drop allows as much more as the service waited for a CPU.
            cpu_wait = CpuWait(self.host.proc.pid).start()
            try:
                failures = rtmp_bad_input.run_table(self.host.port, "demo", "live", self.host.proc.pid,
                                                    player_grew, log=lines.append, cpu_wait=cpu_wait)
            finally:
                cpu_wait.stop()
            self.assertEqual(failures, [], "\n".join(lines))
            self.assertTrue(self.host.alive())
            self.assertTrue(d.running())
        finally:
            d.stop()


class StalledPlayerTest(unittest.TestCase):
    """A player that completes the handshake, plays and then stops reading is dropped; the
    service's memory stays bounded and another player keeps receiving."""

    def test_stalled_player_is_dropped(self):
        work = tempfile.mkdtemp(prefix="orvo-rtmp-stall-")
        try:
            flv = os.path.join(work, "noise.flv")
            make_flv(flv, 6, "nullsrc=s=320x240:r=25,geq=random(1)*255:128:128")
            # The sanitizer keeps freed memory in a quarantine of its own: kept small here, so that
            # the resident size shows what the service holds.
            env = dict(os.environ)
            env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS", ""), "quarantine_size_mb=4"]))
            host = Host(work, flv, ["demo/heavy"], "heavy", env)
            try:
                baseline = host.rss_kb()
                stalled = rtmp_bad_input.connected(host.port)
                reader = rtmp_bad_input.connected(host.port)
                for c in (stalled, reader):
                    c.send(rtmp_bad_input.message(3, 20, rtmp_bad_input.connect_body("demo")))
                    c.send(rtmp_bad_input.message(3, 20, rtmp_bad_input.s("createStream") + rtmp_bad_input.n(2) +
                                                  rtmp_bad_input.NULL))
                    c.send(rtmp_bad_input.message(8, 20, rtmp_bad_input.s("play") + rtmp_bad_input.n(0) +
                                                  rtmp_bad_input.NULL + rtmp_bad_input.s("heavy"), msid=1))
                self.assertTrue(stalled.read_until(lambda: any(m[1] == 9 for m in stalled.messages), 20))
                # From here on the stalled player reads nothing; the reader reads all the time.
                peak = [0]

                def dropped():
                    reader.read(0.2)
                    peak[0] = max(peak[0], host.rss_kb())
                    return "does not take its data: dropped" in host.log()

                deadline = time.monotonic() + 120
                while not dropped() and time.monotonic() < deadline:
                    pass
                self.assertIn("does not take its data: dropped", host.log())
                received = sum(len(m[3]) for m in reader.messages)
                reader.read(3)
                self.assertFalse(reader.closed)
                self.assertGreater(sum(len(m[3]) for m in reader.messages), received)
                # 16 MiB for the stalled player, a few segments of the stream, and allocator slack.
                print(f"\nresident {baseline} -> peak {peak[0]} kB", file=sys.stderr)
                self.assertLess(peak[0] - baseline, 128 * 1024, f"rss {baseline} -> {peak[0]} kB")
                stalled.read(2)
                self.assertTrue(stalled.closed or stalled.read_until(lambda: stalled.closed, 20))
                reader.close()
                stalled.close()
            finally:
                self.assertEqual(host.stop(), 0)
        finally:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
