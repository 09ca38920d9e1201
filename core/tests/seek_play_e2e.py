#!/usr/bin/python3
"""A player that seeks into the middle of a segment while the video comes from a slow origin:
engine_play plays a video of seven 2 MiB segments from nginx's /m/ (1 MiB/s) from byte 12,000,001
on (inside segment 5, which starts at 10,485,760) at 512 KiB/s, with the index server giving its
rid and segment digests.

The origin is asked for the seek point's unit to the segment's end, then for the next segment
(12,582,912) and everything after it, and only then for what lies behind the seek point: the
player never waits at the next segment for bytes it has passed. The order is read from nginx's
access log (each request's start: its log time less its request time), not from timings of the
player. What lies behind is still fetched in the end: the finished cache file is the video, and
the player read exactly the video from the seek point on. Every wait is bounded."""
import os
import re
import shutil
import sys
import tempfile
import types
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import peer_fixtures as fx  # noqa: E402
from origin import Origin  # noqa: E402

UNIT = 131072
SEGMENT = 2 * 1024 * 1024
VIDEO_SIZE = 7 * SEGMENT - 1000
SEEK = 12000001
SEEK_UNIT = SEEK // UNIT * UNIT  # 11,927,552
NEXT_SEGMENT = (SEEK // SEGMENT + 1) * SEGMENT  # 12,582,912
# The player shows the video as it comes, slower than the origin serves it: it stays behind the
# download, so the play position stays at the seek point while the origin is asked for more.
PLAYER_RATE = 512 * 1024
# About 15 s of the origin's time; the play ends well within this.
PLAY_TIMEOUT = 120

# <server address> "<request line>" <status> "<Range header>" <msec> <connection> <request number>
# <body bytes> <request time>
ACCESS_LINE = re.compile(r'^\S+ "(\S+) (\S+) [^"]*" (\d+) "([^"]*)" (\S+) \S+ \S+ (\d+) (\S+)$')
RANGE = re.compile(r"^bytes=(\d+)-(\d+)$")


def origin_gets(path):
    """The GET requests with a Range in nginx's access log (nginx_runner.py's format), in the order
    they started."""
    out = []
    with open(path) as f:
        for line in f:
            if not line.endswith("\n"):
                break  # still being written
            m = ACCESS_LINE.match(line.rstrip("\n"))
            if not m or m[1] != "GET":
                continue
            r = RANGE.match(m[4])
            if not r:
                continue
            out.append(types.SimpleNamespace(first=int(r[1]), last=int(r[2]), status=int(m[3]),
                                             body=int(m[6]), start=float(m[5]) - float(m[7])))
    return sorted(out, key=lambda g: g.start)


class SeekIntoASegment(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="orvo-seek-play-")
        cls.source, cls.video, cls.record = fx.served_video(cls.work, seed=4512, size=VIDEO_SIZE,
                                                            segments=7)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_what_lies_ahead_of_the_seek_point_comes_first(self):
        case = tempfile.mkdtemp(prefix="mid-segment-", dir=self.work)
        origin = Origin(os.path.join(self.work, "root"), case, [{"match": "", "body": self.record}])
        self.addCleanup(origin.close)
        folder = os.path.join(case, "cache")
        os.makedirs(folder)
        out = os.path.join(case, "read")
        address = "http://127.0.0.1:%d/m/a/v.flv" % origin.nginx_port
        proc = fx.Proc([os.path.join(fx.BIN, "engine_play"), "--folder", folder, "--out", out,
                        "--timeout", str(PLAY_TIMEOUT), "--source", self.source,
                        "--seek", str(SEEK), "--rate", str(PLAYER_RATE), address],
                       env=fx.quiet_env(origin.engine_env()))
        code = proc.finish(timeout=PLAY_TIMEOUT + 30)
        lines = [line for line in proc.lines.queue if line is not None]
        self.assertEqual(fx.sanitizer_reports(proc.errors), [])
        context = "stdout %s\nstderr (end):\n  %s" % (lines, "\n  ".join(proc.errors[-15:]))

        gets = origin_gets(origin.nginx_log)
        asked = "origin asked, in order: %s" % ", ".join(
            "%d-%d (%d, %d bytes)" % (g.first, g.last, g.status, g.body) for g in gets)
        seek_run = next((k for k, g in enumerate(gets) if g.first == SEEK_UNIT), None)
        self.assertIsNotNone(seek_run, "the seek point's unit was never asked for; %s" % asked)
        after = gets[seek_run:]
        self.assertEqual(after[0].last, NEXT_SEGMENT, asked)
        self.assertGreater(len(after), 1, asked)
        self.assertEqual(after[1].first, NEXT_SEGMENT,
                         "the next request after the seek point's is not for the next segment; "
                         "%s" % asked)
        behind = [k for k, g in enumerate(after) if g.first < SEEK_UNIT]
        ahead = [k for k, g in enumerate(after) if g.first >= SEEK_UNIT]
        self.assertTrue(behind, "what lies behind the seek point was never asked for; %s" % asked)
        self.assertLess(max(ahead), min(behind),
                        "a range behind the seek point was asked for before everything ahead; "
                        "%s" % asked)
        # Ahead, nothing is left out before the origin turns back.
        covered = SEEK_UNIT
        for g in sorted((after[k] for k in ahead), key=lambda g: g.first):
            self.assertLessEqual(g.first, covered, asked)
            covered = max(covered, min(g.last, VIDEO_SIZE))
        self.assertEqual(covered, VIDEO_SIZE, asked)

        self.assertEqual(code, 0, context)
        self.assertIn("cmp same", lines, "the finished cache file is not the video; %s" % context)
        with open(out + "0", "rb") as f:
            read = f.read()
        self.assertEqual(len(read), VIDEO_SIZE - SEEK, context)
        self.assertTrue(read == self.video[SEEK:], "the player read wrong bytes; %s" % context)


if __name__ == "__main__":
    unittest.main()
