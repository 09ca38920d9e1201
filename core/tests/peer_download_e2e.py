#!/usr/bin/python3
"""The engine fetching a video from a holder written in Python (fake_holder.py), in the suite's own
namespace: nginx answers HEAD but refuses every GET, the index server gives the video's rid with no
segment digests (so no check would catch a wrong byte), and udp_tracker.py is the only tracker.
One case per holder mode; each ends with the bytes read and the finished cache file equal to the
video. In the lie cases the index server also gives the segment digests and the holder sends a
wrong piece, once or every time it is asked: the player must never read it. A holder that always
lies leaves the origin as the only way to the segment: one that serves after a while must bring
the whole video, one that never serves must leave the player waiting before the lie. Every wait is
bounded."""
import os
import shutil
import sys
import tempfile
import threading
import time
import types
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import peer_fixtures as fx  # noqa: E402
import netns  # noqa: E402
from origin import Origin, record_of  # noqa: E402


def log_lines(path):
    return netns.JsonLines(path).rows()


# In the third unit of the first segment (2 MiB, pieces 0-2047): the player reaches it long before
# that segment is whole.
LIE_AT = 300
# The holder's three copies of the first segment have failed their checks about 2 s after the
# player's start on an idle machine: the origin refuses five times as long.
REFUSE_FOR = 10


class DownloaderAgainstAPythonHolder(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="orvo-download-")
        os.makedirs(os.path.join(cls.work, "root", "v", "a"))
        cls.v1 = fx.make_v1(os.path.join(cls.work, "root", "v", "a", "v1.flv"))
        cls.rid = fx.md5_of(cls.v1).hex()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def play(self, mode, lie_at=None, lie_always=False, refuse_for=None, timeout=780):
        """The holder in `mode` and engine_play on the video until it ends, within `timeout` s of
        play. With `lie_at` the holder lies at that piece (each time it is sent with
        `lie_always`, else once) and the index server gives the digests. The origin refuses
        every GET, or with `refuse_for` only for that many seconds from the player's start.
        The run: its exit status `code`, stdout `lines`, stderr `errors`, the file `read` of the
        bytes it read, the holder's `log`, and the monotonic times it `started` and the origin
        `opened` (None while it refuses)."""
        work = tempfile.mkdtemp(prefix=f"{mode}-", dir=self.work)
        tracker = fx.Proc([fx.PY, os.path.join(fx.TESTING, "udp_tracker.py"), "--log",
                           os.path.join(work, "tracker.jsonl")])
        self.addCleanup(tracker.finish, 10)
        tracker_port = int(tracker.expect("port ").split()[1])
        record = record_of(self.v1) if lie_at is not None else \
            '<div id="ovdata">rid=%s||flen=%d||md5=' % (self.rid, fx.V1_SIZE)
        origin = Origin(os.path.join(self.work, "root"), work, [{"match": "", "body": record}],
                        trackers=[(0, "127.0.0.1", tracker_port)])
        self.addCleanup(origin.close)
        holder_log = os.path.join(work, "holder.jsonl")
        lie = [] if lie_at is None else ["--lie-at", str(lie_at)]
        if lie_always:
            lie.append("--lie-always")
        holder = fx.Proc([fx.PY, os.path.join(fx.TESTING, "fake_holder.py"), "--file", self.v1,
                          "--rid", self.rid, "--tracker", "127.0.0.1:%d" % tracker_port,
                          "--mode", mode, "--log", holder_log] + lie)
        self.addCleanup(holder.finish, 10)
        holder.expect("log ")
        out = os.path.join(work, "read")
        run = types.SimpleNamespace(opened=None, read=out + "0")
        path = "n"
        if refuse_for is not None:
            path = "g"
            origin.close_gate()

            def open_gate():
                origin.open_gate()
                run.opened = time.monotonic()
            opener = threading.Timer(refuse_for, open_gate)
            opener.daemon = True
            self.addCleanup(opener.cancel)
        url = "http://127.0.0.1:%d/%s/a/v1.flv" % (origin.nginx_port, path)
        run.started = time.monotonic()
        play = fx.Proc([os.path.join(fx.BIN, "engine_play"), "--source", self.v1, "--out", out,
                        "--timeout", str(timeout), url], env=fx.quiet_env(origin.engine_env()))
        if refuse_for is not None:
            opener.start()
        run.code = play.finish(timeout=timeout + 40)
        run.lines = list(play.lines.queue)
        run.errors = play.errors
        run.log = log_lines(holder_log)
        self.assertEqual(fx.sanitizer_reports(play.errors), [])
        return run

    def fetch_from(self, mode, **how):
        """play(), which must read the whole video: the bytes read and the finished cache file
        equal to it."""
        run = self.play(mode, **how)
        self.assertEqual(run.code, 0, (run.lines, run.errors[-30:]))
        # engine_play compares the finished cache file with the video.
        self.assertIn("cmp same", run.lines)
        self.assertIn("bytes %d" % fx.V1_SIZE, run.lines)
        with open(run.read, "rb") as f, open(self.v1, "rb") as g:
            self.assertTrue(f.read() == g.read(), "the bytes read differ from the video")
        requests = [e["message"] for e in run.log
                    if e.get("message", {}).get("name") == "piece_request"]
        self.assertTrue(requests)
        self.assertLessEqual(max(max(r["pieces"], default=0) for r in requests), fx.LAST_PIECE)
        return run

    def test_honest(self):
        self.fetch_from("honest")

    def test_lossy(self):
        self.fetch_from("lossy")

    def test_forged(self):
        self.fetch_from("forged")

    def test_lie_once(self):
        # Each run is a fresh engine and holder.
        for run in range(3):
            with self.subTest(run=run):
                log = self.fetch_from("honest", lie_at=LIE_AT).log
                self.assertEqual([e["piece"] for e in log if e.get("event") == "lied"], [LIE_AT])

    def test_lie_always_origin_late(self):
        # Every copy of the first segment from the holder fails its check; the third failure comes
        # while the origin still refuses. Once it serves, the segment must come whole from it.
        run = self.fetch_from("honest", lie_at=LIE_AT, lie_always=True, refuse_for=REFUSE_FOR)
        lies = [e["t"] for e in run.log if e.get("event") == "lied"]
        self.assertGreaterEqual(len(lies), 3)
        self.assertIsNotNone(run.opened)
        self.assertLess(lies[2], run.opened, "the origin served before the third lie: the "
                        "segment need not have failed three times")

    def test_lie_always_origin_refusing(self):
        # With no origin to turn to, the first segment waits for good: the player reads none of
        # the lie and does not get past it, and the holder is not asked for the segment for ever.
        window = 75
        run = self.play("honest", lie_at=LIE_AT, lie_always=True, timeout=window)
        self.assertNotEqual(run.code, 0, run.lines)
        self.assertIn("cmp differs", run.lines)
        with open(run.read, "rb") as f, open(self.v1, "rb") as g:
            read = f.read()
            self.assertTrue(read == g.read(len(read)), "the bytes read differ from the video")
        self.assertIn("bytes %d" % len(read), run.lines)
        self.assertLessEqual(len(read), LIE_AT * 1024)
        lies = [e["t"] for e in run.log if e.get("event") == "lied"]
        self.assertGreaterEqual(len(lies), 3)
        self.assertLess(lies[-1], run.started + window / 2, "the holder still lied late in play")

    def test_stop(self):
        log = self.fetch_from("stop").log
        stop_at = next(i for i, e in enumerate(log) if e.get("event") == "upload_stop")
        before = [e["message"] for e in log[:stop_at] if "message" in e]
        after = [e["message"] for e in log[stop_at:] if "message" in e]
        # Until the holder's own stop, one download peer whatever the forger said: its sequence
        # numbers only rise (a peer made afresh starts again at 1). The pool may query the holder
        # again meanwhile (each tracker answer names it anew); that keeps the same peer.
        sequences = [m["sequence"] for m in before if m["name"] == "piece_request"]
        self.assertEqual(sequences[:1], [1])
        self.assertTrue(all(a < b for a, b in zip(sequences, sequences[1:])), sequences)
        # Then a new query and a new download peer from sequence 1.
        names = [m["name"] for m in after]
        self.assertIn("query_resource", names)
        again = names.index("query_resource")
        restarted = [m["sequence"] for m in after[again:] if m["name"] == "piece_request"]
        self.assertIn(1, restarted)


if __name__ == "__main__":
    unittest.main()
