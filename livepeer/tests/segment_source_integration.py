#!/usr/bin/python3
"""The HTTP source against real nginx: test media encoded by ffmpeg, cut into segment files by
the packager, served by nginx on loopback and fetched by segment_fetch_driver (the real source
over the real TCP engine, driven like a download module). Checks what arrives and what nginx's
access log shows of the requests."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TESTING = os.path.normpath(os.path.join(HERE, "..", "..", "testing"))
sys.path.insert(0, TESTING)
sys.path.insert(0, os.path.join(TESTING, "python"))

import make_media  # noqa: E402
import segment_packager  # noqa: E402
from nginx_site import NginxSite  # noqa: E402

DRIVER = os.environ.get("SEGMENT_FETCH_DRIVER", "")


def tree(folder):
    """{relative path: bytes} of every file below folder, the list excepted."""
    out = {}
    for d, _, names in os.walk(folder):
        for n in names:
            path = os.path.join(d, n)
            rel = os.path.relpath(path, folder)
            if rel != "segments.json":
                with open(path, "rb") as f:
                    out[rel] = f.read()
    return out


def ranges_of(lines, name):
    return [line for line in lines if line[4].split(" ")[1].endswith("/" + name)]


class SegmentSource(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="orvo-segments-")
        cls.flv = make_media.make_flv(os.path.join(cls.work, "media.flv"), 24)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def package(self, name, **options):
        folder = os.path.join(self.work, name)
        listing = segment_packager.package(options.pop("flv", self.flv), folder, **options)
        return folder, listing

    def fetch(self, site, path, ids, suffix="", task_timeout=40000, deadline=60000, limit=300):
        out = tempfile.mkdtemp(dir=self.work)
        cmd = [DRIVER, "--raw", "127.0.0.1:%d%s" % (site.port, suffix), "--port", str(site.port),
               "--path", path, "--out", out, "--ids", ",".join(str(i) for i in ids),
               "--task-timeout", str(task_timeout), "--file-deadline", str(deadline)]
        done = subprocess.run(cmd, stdout=subprocess.PIPE, timeout=limit, check=True)
        results = [json.loads(line) for line in done.stdout.decode().splitlines() if line.strip()]
        self.assertEqual([r["id"] for r in results], list(ids))
        fetched = {}
        for r in results:
            if r["result"] == "ok":
                with open(os.path.join(out, r["name"]), "rb") as f:
                    fetched[r["name"]] = f.read()
        return results, fetched

    def wait_log(self, site, count):
        deadline = time.monotonic() + 5
        while len(site.access_lines()) < count and time.monotonic() < deadline:
            time.sleep(0.05)
        return site.access_lines()

    def test_fetch_whole_files_in_order(self):
        folder, listing = self.package("plain", interval=4)
        segments = listing["segments"]
        self.assertEqual(len(segments), 6)
        files = tree(folder)
        path = listing["path"]
        with NginxSite(files, access_log=True) as site:
            ids = [-1] + [s["start_frame"] for s in segments]
            results, fetched = self.fetch(site, path, ids)
            lines = self.wait_log(site, len(ids))
        for r in results:
            self.assertEqual(r["result"], "ok", r)
            self.assertEqual(fetched[r["name"]], files[path + r["name"]], r["name"])
            self.assertEqual(r["attempts"], 1, r)
            if r["id"] != -1:
                self.assertTrue(r["whole_check"] and r["stored"], r)
        requested = [line[4].split(" ")[1].rsplit("/", 1)[1] for line in lines]
        self.assertEqual(requested[0], "meta.dat")
        for s in segments:
            first = ranges_of(lines, s["name"])[0]
            self.assertEqual((first[2], first[3]), (200, "-"), s["name"])

    def test_ranges_of_a_slow_large_file(self):
        big = make_media.make_flv(os.path.join(self.work, "big.flv"), 8.5, "1920x1080", "8M")
        folder, listing = self.package("big", flv=big, interval=4)
        seg = max(listing["segments"], key=lambda s: s["size"])
        self.assertGreaterEqual(seg["size"], 600 * 1024)
        files = tree(folder)
        starts = seg["block_starts"]
        with NginxSite(files, access_log=True, limit_rate=seg["size"] // 60) as site:
            results, fetched = self.fetch(site, listing["path"], [seg["start_frame"]], "/slow",
                                          task_timeout=150000, deadline=150000)
            # nginx logs a request when it ends: order them by their start.
            lines = sorted(ranges_of(self.wait_log(site, 2), seg["name"]), key=lambda l: l[0] - l[1])
        (r,) = results
        self.assertEqual(r["result"], "ok", r)
        self.assertEqual(fetched[seg["name"]], files[listing["path"] + seg["name"]])
        self.assertTrue(r["whole_check"])
        self.assertGreaterEqual(r["max_open"], 3, r)
        self.assertLessEqual(r["max_open"], 5, r)

        self.assertEqual(lines[0][3], "-")  # the first request asks for the whole file
        for line in lines[1:]:
            first, last = (int(x) for x in line[3][len("bytes="):].split("-"))
            self.assertTrue(first == 0 or first in starts[2:-1], line)
            self.assertIn(last + 1, starts[1:], line)
        # Requests overlap in time; nginx logs a request when it has finished.
        spans = sorted((end - took, end) for end, took, *_ in lines)
        overlap = max(sum(1 for s, e in spans if s <= start < e) for start, _ in spans)
        self.assertGreaterEqual(overlap, 3)
        # A range the source closed is logged once nginx notices, up to a send interval later.
        self.assertLessEqual(max(sum(1 for s, e in spans if s <= start < e - 1.0)
                                 for start, _ in spans), 5)

    def test_faulty_files_are_never_delivered_sound(self):
        faults = ["flip:1", "wrong-l:2", "truncate:3", "negative-n:4", "decreasing:5", "past-end:6"]
        folder, listing = self.package("faulty", interval=2, corruptions=faults)
        segments = listing["segments"]
        self.assertGreaterEqual(len(segments), 10)
        files = tree(folder)
        path = listing["path"]
        deleted = segments[7]["name"]
        del files[path + deleted]
        with NginxSite(files, access_log=True) as site:
            ids = [s["start_frame"] for s in segments]
            results, fetched = self.fetch(site, path, ids, task_timeout=2000, deadline=3500)
            lines = self.wait_log(site, len(ids))
        by_name = {r["name"]: r for r in results}
        for s in segments:
            r = by_name[s["name"]]
            kind = s["corrupt"]
            if s["name"] == deleted:
                self.assertEqual(r["result"], "failed")
                asked = ranges_of(lines, deleted)
                self.assertTrue(all(line[2] == 404 for line in asked))
                self.assertGreaterEqual(len(asked), 3)
                self.assertLessEqual(len(asked), 5)
                gaps = [b[0] - a[0] for a, b in zip(asked, asked[1:])]
                self.assertGreater(min(gaps), 0.9, gaps)  # about once a second
            elif kind == "flip":
                # Every block is well formed, so the source delivers it; only the whole-segment
                # check sees the damage, and nothing is stored.
                self.assertEqual(r["result"], "ok")
                self.assertFalse(r["whole_check"] or r["stored"], r)
            elif kind:
                self.assertEqual(r["result"], "failed", (kind, r))
                self.assertFalse(r["stored"])
                if kind in ("wrong-l", "truncate"):
                    # Its ranges keep failing and are fetched again.
                    self.assertGreaterEqual(len(ranges_of(lines, s["name"])), 2, kind)
            else:
                self.assertEqual(r["result"], "ok", r)
                self.assertEqual(fetched[s["name"]], files[path + s["name"]])
                self.assertTrue(r["whole_check"] and r["stored"])

    def test_metadata_missing_at_first(self):
        folder, listing = self.package("late", interval=4)
        files = tree(folder)
        path = listing["path"]
        first = listing["segments"][0]
        with NginxSite(files, access_log=True) as site:
            meta = os.path.join(site.root, path, "meta.dat")
            os.rename(meta, meta + ".later")
            restore = threading.Timer(3.0, os.rename, (meta + ".later", meta))
            restore.start()
            try:
                results, fetched = self.fetch(site, path, [-1, first["start_frame"]], deadline=15000)
            finally:
                restore.join()
            lines = self.wait_log(site, 5)
        self.assertEqual([r["result"] for r in results], ["ok", "ok"])
        self.assertEqual(fetched["meta.dat"], files[path + "meta.dat"])
        asked = ranges_of(lines, "meta.dat")
        statuses = [line[2] for line in asked]
        self.assertEqual(statuses[-1], 200)
        self.assertTrue(all(s == 404 for s in statuses[:-1]))
        self.assertGreaterEqual(len(statuses), 3)
        gaps = [b[0] - a[0] for a, b in zip(asked, asked[1:])]
        self.assertGreater(min(gaps), 0.9, gaps)
        self.assertLess(lines.index(asked[-1]), lines.index(ranges_of(lines, first["name"])[0]))


if __name__ == "__main__":
    if not DRIVER:
        print("SEGMENT_FETCH_DRIVER is not set", file=sys.stderr)
        sys.exit(2)
    unittest.main()
