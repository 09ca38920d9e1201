#!/usr/bin/python3
"""A whole download module against real servers on loopback: the time-server fixture lists the
packaged segments, nginx serves them, and live_module_driver (the real module with its time-server
client, NAT module and HTTP source) records what reaches its sink. Checks the sink's feed and the
requests in nginx's access log."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
TESTING = os.path.normpath(os.path.join(HERE, "..", "..", "testing"))
sys.path.insert(0, TESTING)
sys.path.insert(0, os.path.join(TESTING, "python"))

import make_media  # noqa: E402
import segment_packager  # noqa: E402
from nginx_site import NginxSite  # noqa: E402
from orvo_testing import wait_until  # noqa: E402

DRIVER = os.environ.get("LIVE_MODULE_DRIVER", "")
FIXTURE = os.path.join(TESTING, "python", "time_server_fixture.py")
PROGRAM, STREAM = "prog", "s800"


def ini(extra):
    return ("[time_server]\naccess_interval = 1000\n[/time_server]\n"
            "[global_config]\ncache_interval=4\n[/global_config]\n"
            "[source_info]\ndownload_use_time=60000\n[/source_info]\n"
            "[download_info]\ntask_check_interval = 20\n%s[/download_info]\n" % extra)


def tree(folder):
    out = {}
    for d, _, names in os.walk(folder):
        for n in names:
            path = os.path.join(d, n)
            rel = os.path.relpath(path, folder)
            if rel != "segments.json":
                with open(path, "rb") as f:
                    out[rel] = f.read()
    return out


class TimeServer:
    def __enter__(self):
        self.proc = subprocess.Popen(["/usr/bin/python3", FIXTURE], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline().split()[1])
        self.log = self.proc.stdout.readline().split()[1]
        return self

    def set(self, **values):
        query = urllib.parse.urlencode(dict(values, stream=STREAM), encoding="latin-1")
        with urllib.request.urlopen("http://127.0.0.1:%d/fixture?%s" % (self.port, query), timeout=5) as r:
            assert r.read() == b"ok"

    def __exit__(self, *exc):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


def requested(lines, name):
    return [line for line in lines if line[4].split(" ")[1].endswith("/" + name)]


class LiveFetch(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="orvo-live-fetch-")
        cls.flv = make_media.make_flv(os.path.join(cls.work, "media.flv"), 24)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def package(self, name, **options):
        folder = os.path.join(self.work, name)
        listing = segment_packager.package(options.pop("flv", self.flv), folder, interval=4,
                                           path="live/%s/" % name, **options)
        return folder, listing

    def run_module(self, site, listing, extra="", feeds=1000, deadline=60000, linger=1500,
                   during=None, suffix=""):
        out = tempfile.mkdtemp(dir=self.work)
        with TimeServer() as ts:
            ts.set(ini=ini(extra), query_body=segment_packager.query_body(listing))
            cmd = [DRIVER, "--time-server", "127.0.0.1:%d" % ts.port,
                   "--http-source", "127.0.0.1:%d" % site.port,
                   "--raw-http-source", "127.0.0.1:%d%s" % (site.port, suffix), "--program", PROGRAM,
                   "--stream", STREAM, "--out", out, "--feeds", str(feeds), "--deadline",
                   str(deadline), "--linger", str(linger)]
            proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
            if during:
                threading.Thread(target=during, daemon=True).start()
            stdout, _ = proc.communicate(timeout=deadline / 1000 + 60)
            self.assertEqual(proc.returncode, 0)
        # The module's own log lines share standard output.
        lines = [json.loads(line) for line in stdout.splitlines() if line.startswith("{")]
        counters = lines[-1]
        if os.environ.get("LIVE_FETCH_DEBUG"):
            print(stdout, open(ts.log).read()[-2000:], file=sys.stderr)
        fed = []
        for entry in lines[:-1]:
            self.assertEqual(entry["ids"], "%s/%s" % (PROGRAM, STREAM))
            with open(os.path.join(out, "feed_%d.bin" % entry["feed"]), "rb") as f:
                fed.append(f.read())
        time.sleep(0.2)
        return fed, counters, site.access_lines()

    def test_fetch_and_feed(self):
        folder, listing = self.package("plain")
        segments = listing["segments"]
        self.assertEqual(len(segments), 6)
        files = tree(folder)
        path = listing["path"]
        with NginxSite(files, access_log=True) as site:
            fed, counters, lines = self.run_module(site, listing, feeds=7)
        self.assertEqual(fed, [files[path + "meta.dat"]] + [files[path + s["name"]] for s in segments])
        names = [line[4].split(" ")[1].rsplit("/", 1)[1] for line in sorted(lines, key=lambda l: l[0] - l[1])]
        self.assertEqual(names[0], "meta.dat")
        for s in segments:
            first = sorted(requested(lines, s["name"]), key=lambda l: l[0] - l[1])[0]
            self.assertEqual((first[2], first[3]), (200, "-"), s["name"])
        self.assertEqual(counters["http_down_files"], 6)
        self.assertEqual(counters["all_down_files"], 6)
        self.assertEqual(counters["http_down_size"], sum(s["size"] for s in segments))
        self.assertEqual(counters["meta_state"], 2)

    def test_ranges_of_a_slow_large_segment(self):
        big = make_media.make_flv(os.path.join(self.work, "big.flv"), 8.5, "1920x1080", "8M")
        folder, listing = self.package("big", flv=big)
        seg = max(listing["segments"], key=lambda s: s["size"])
        self.assertGreaterEqual(seg["size"], 600 * 1024)
        one = dict(listing, segments=[seg])
        files = tree(folder)
        path = listing["path"]
        with NginxSite(files, access_log=True, limit_rate=seg["size"] // 60) as site:
            fed, _, lines = self.run_module(site, one, feeds=2, deadline=150000, linger=0,
                                            suffix="/slow")
        self.assertEqual(fed, [files[path + "meta.dat"], files[path + seg["name"]]])
        ranges = requested(lines, seg["name"])
        spans = [(l[0] - l[1], l[0]) for l in ranges]
        most = max(sum(1 for a, b in spans if a <= t < b) for t, _ in spans)
        self.assertGreater(most, 1, "requests overlap")
        self.assertLessEqual(most, 5)
        starts = seg["block_starts"]
        for line in ranges:
            if line[3] == "-":
                continue
            first, last = (int(v) for v in line[3].split("=")[1].split("-"))
            self.assertTrue(first == 0 or (first in starts and starts.index(first) >= 2), line)
            self.assertIn(last + 1, starts + [seg["size"]], line)

    def failing(self, kind):
        """The oldest listed segment is faulty; cache_count drops it at the first drop tick."""
        folder, listing = self.package("bad-" + kind, corruptions=() if kind == "404" else (kind + ":0",))
        segments = listing["segments"]
        files = tree(folder)
        path = listing["path"]
        bad = segments[0]
        if kind == "404":
            del files[path + bad["name"]]
        extra = "first_http_check_time=0\ncache_count=%d\n" % (len(segments) - 1)
        with NginxSite(files, access_log=True) as site:
            fed, counters, lines = self.run_module(site, listing, extra, feeds=len(segments))
        self.assertEqual(fed, [files[path + "meta.dat"]] + [files[path + s["name"]] for s in segments[1:]])
        return requested(lines, bad["name"])

    def test_deleted_segment_is_asked_for_once_a_second_and_skipped(self):
        asks = sorted(l[0] - l[1] for l in self.failing("404"))
        self.assertGreaterEqual(len(asks), 1)
        for a, b in zip(asks, asks[1:]):
            self.assertGreaterEqual(b - a, 0.9)

    def test_damaged_segments_are_never_fed(self):
        for kind in ("flip", "wrong-l", "truncate", "negative-n", "decreasing", "past-end"):
            with self.subTest(kind=kind):
                self.failing(kind)

    def test_meta_missing_then_restored(self):
        folder, listing = self.package("late-meta")
        files = tree(folder)
        path = listing["path"]
        meta = files[path + "meta.dat"]
        served = dict(files)
        del served[path + "meta.dat"]
        with NginxSite(served, access_log=True) as site:
            def restore():
                # Missing until the module has asked for it three times, however long a loaded
                # machine takes to start it.
                wait_until(lambda: len(requested(site.access_lines(), "meta.dat")) >= 3, timeout=30,
                           step=0.05)
                target = os.path.join(site.root, path, "meta.dat")
                with open(target + ".tmp", "wb") as f:
                    f.write(meta)
                os.chmod(target + ".tmp", 0o644)
                os.rename(target + ".tmp", target)
            fed, _, lines = self.run_module(site, listing, feeds=7, during=restore)
        self.assertEqual(fed[0], meta)
        self.assertEqual(fed[1:], [files[path + s["name"]] for s in listing["segments"]])
        asks = sorted(l[0] - l[1] for l in requested(lines, "meta.dat"))
        self.assertGreaterEqual(len(asks), 3)
        self.assertLessEqual(len(asks), 6)
        for a, b in zip(asks, asks[1:]):
            self.assertGreaterEqual(b - a, 0.9)


if __name__ == "__main__":
    unittest.main()
