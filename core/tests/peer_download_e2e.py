#!/usr/bin/python3
"""The engine fetching a video from a holder written in Python (fake_holder.py), in the suite's own
namespace: nginx answers HEAD but refuses every GET, the index server gives the video's rid with no
segment digests (so no check would catch a wrong byte), and udp_tracker.py is the only tracker.
One case per holder mode; each ends with the bytes read and the finished cache file equal to the
video. In the lie case the index server also gives the segment digests and the holder sends one
wrong piece once: the player must never read it. Every wait is bounded."""
import json
import os
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import peer_fixtures as fx  # noqa: E402
from origin import Origin, record_of  # noqa: E402


def log_lines(path):
    out = []
    with open(path) as f:
        for line in f:
            if line.endswith("\n"):
                out.append(json.loads(line))
    return out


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

    def fetch_from(self, mode, lie_at=None):
        """With `lie_at`, the holder lies once at that piece and the index server gives the
        digests."""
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
        holder = fx.Proc([fx.PY, os.path.join(fx.TESTING, "fake_holder.py"), "--file", self.v1,
                          "--rid", self.rid, "--tracker", "127.0.0.1:%d" % tracker_port,
                          "--mode", mode, "--log", holder_log] + lie)
        self.addCleanup(holder.finish, 10)
        holder.expect("log ")
        url = "http://127.0.0.1:%d/n/a/v1.flv" % origin.nginx_port
        out = os.path.join(work, "read")
        play = fx.Proc([os.path.join(fx.BIN, "engine_play"), "--source", self.v1, "--out", out,
                        "--timeout", "780", url], env=fx.quiet_env(origin.engine_env()))
        code = play.finish(timeout=820)
        lines = list(play.lines.queue)
        self.assertEqual(code, 0, (lines, play.errors[-30:]))
        self.assertIn("cmp same", lines)
        self.assertIn("bytes %d" % fx.V1_SIZE, lines)
        with open(out + "0", "rb") as f, open(self.v1, "rb") as g:
            self.assertTrue(f.read() == g.read(), "the bytes read differ from the video")
        self.assertEqual(fx.sanitizer_reports(play.errors), [])
        requests = [e["message"] for e in log_lines(holder_log)
                    if e.get("message", {}).get("name") == "piece_request"]
        self.assertTrue(requests)
        self.assertLessEqual(max(max(r["pieces"], default=0) for r in requests), fx.LAST_PIECE)
        return log_lines(holder_log)

    def test_honest(self):
        self.fetch_from("honest")

    def test_lossy(self):
        self.fetch_from("lossy")

    def test_forged(self):
        self.fetch_from("forged")

    def test_lie_once(self):
        # Piece 300 lies in the third unit of the first segment: the player reaches it long before
        # that segment is whole. Each run is a fresh engine and holder.
        for run in range(3):
            with self.subTest(run=run):
                log = self.fetch_from("honest", lie_at=300)
                self.assertEqual([e["piece"] for e in log if e.get("event") == "lied"], [300])

    def test_stop(self):
        log = self.fetch_from("stop")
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
