#!/usr/bin/python3
"""The engine's cache folder against a world that fails around it: engine_play fetching a video of
five 2 MiB segments from nginx, with the index server giving its rid and segment digests, while
the test deletes the partial file, the whole folder or the finished file under the engine, plays
the same bytes under two addresses at once, or fills the folder's file system at the flush (a
tmpfs in a mount namespace of the test's own: where none can be made the script exits 77).

Whatever happens, every byte a player reads is the video's (no wrong byte, no hole of zeros), each
play ends whole within a bounded time, every finished file the folder holds at the end is the
video, and the origin is not asked for the same range again and again (nginx's access log). Where
the engine's files were taken away mid-play, the same engine plays the video once more afterwards
(the address removed and added anew, as for a new player) and that play is exact too. Every wait
is bounded."""
import ctypes
import hashlib
import os
import re
import shutil
import socket
import sys
import tempfile
import time
import types
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import peer_fixtures as fx  # noqa: E402
from orvo_testing import skip_or_fail  # noqa: E402
from origin import Origin, record_of  # noqa: E402
import cache_trailer  # noqa: E402

MIB = 1 << 20
UNIT = 131072
SEGMENT = 2 * MIB
VIDEO_SIZE = 5 * SEGMENT
# How often one range may be asked for. A sound engine asks for a range up to three times: the
# first fetch, once more for what it lost, and again for a second play after the loss. One that
# does not see the loss asks again every second or two for as long as it runs.
MAX_ASKS = 6
# How long the cache's file system stays full from the flush on (seconds).
FULL_FOR = 6
# Every play of a case must end well within this (a whole run takes 10-40 s on an idle machine).
PLAY_TIMEOUT = 90

# <server address> "<request line>" <status> "<Range header>" <msec> ...
ACCESS_LINE = re.compile(r'^\S+ "(\S+) (\S+) [^"]*" \d+ "([^"]*)" (\S+) ')


def access_log(path):
    """nginx's access log (nginx_runner.py's format) as records."""
    out = []
    with open(path) as f:
        for line in f:
            if not line.endswith("\n"):
                break  # still being written
            m = ACCESS_LINE.match(line.rstrip("\n"))
            if m:
                out.append(types.SimpleNamespace(method=m[1], path=m[2], range=m[3],
                                                 t=float(m[4])))
    return out


RANGE = re.compile(r"^bytes=(\d+)-(\d*)$")


def asked_bytes(record, size):
    """The bytes [first, end) a GET asked for (the whole video without a Range). The engine's
    Range ends with the end of its run, one past the last byte it wants."""
    m = RANGE.match(record.range)
    if not m:
        return 0, size
    return int(m[1]), int(m[2]) if m[2] else size


def describe_difference(read, video):
    """What is wrong with `read` as a copy of the start of `video`: None when every byte read is
    the video's, else where the first wrong byte lies, which units hold wrong bytes and in how
    many of them every wrong byte is a zero (a hole left where the video's bytes should be)."""
    n = min(len(read), len(video))
    if read[:n] == video[:n]:
        return None
    units = [u for u in range(0, n, UNIT) if read[u:u + UNIT] != video[u:min(u + UNIT, n)]]
    first = next(i for i in range(units[0], n) if read[i] != video[i])
    holes = sum(1 for u in units
                if all(r == 0 for r, v in zip(read[u:u + UNIT], video[u:u + UNIT]) if r != v))
    return ("first wrong byte at %d (unit %d, segment %d); %d of %d units hold wrong bytes (%s), "
            "in %d of them every wrong byte is a zero" %
            (first, first // UNIT, first // SEGMENT, len(units), (n + UNIT - 1) // UNIT,
             units_text([u // UNIT for u in units]), holes))


def units_text(indexes):
    """[3, 4, 5, 9] -> "3-5, 9"."""
    runs = []
    for i in indexes:
        if runs and runs[-1][1] == i - 1:
            runs[-1][1] = i
        else:
            runs.append([i, i])
    return ", ".join(str(a) if a == b else "%d-%d" % (a, b) for a, b in runs)


_libc = ctypes.CDLL(None, use_errno=True)
_CLONE_NEWNS = 0x00020000
_MS_REC = 0x4000
_MS_PRIVATE = 1 << 18


def enter_private_mounts():
    """Moves this thread (and the processes it starts from now on) into a mount namespace of its
    own, whose mounts reach no other process. None, or why it cannot be done."""
    if _libc.unshare(_CLONE_NEWNS) != 0:
        return "cannot make a mount namespace: %s" % os.strerror(ctypes.get_errno())
    if _libc.mount(b"none", b"/", None, _MS_REC | _MS_PRIVATE, None) != 0:
        return "cannot make the mounts private: %s" % os.strerror(ctypes.get_errno())
    return None


def mount_tmpfs(path, size):
    if _libc.mount(b"tmpfs", path.encode(), b"tmpfs", 0, b"size=%d,mode=0700" % size) != 0:
        return "cannot mount a tmpfs on %s: %s" % (path, os.strerror(ctypes.get_errno()))
    return None


def free_bytes(path):
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize


class Run:
    """One engine_play run and what the test saw of it. `actions` are (name, when, do): `when(run)`
    is polled every 20 ms from the start, and `do(run)` runs once, the first time it holds; the
    time it ran goes to `done[name]`."""

    def __init__(self, addresses, folder, out, env, options, actions):
        self.addresses = addresses
        self.folder = folder
        self.out = out
        self.done = {}
        self.progress = {}  # output file -> (size, seconds into the run it last grew)
        self.started = time.monotonic()
        self.wall_started = time.time()
        self.proc = fx.Proc([os.path.join(fx.BIN, "engine_play"), "--folder", folder, "--out", out,
                             "--timeout", str(PLAY_TIMEOUT), *options, *addresses], env=env)
        pending = list(actions)
        while self.proc.p.poll() is None and self.elapsed() < PLAY_TIMEOUT + 30:
            self.watch_outputs()
            for action in list(pending):
                name, when, do = action
                if when(self):
                    do(self)
                    self.done[name] = self.elapsed()
                    pending.remove(action)
            time.sleep(0.02)
        self.code = self.proc.finish(timeout=30)
        self.watch_outputs()
        self.lines = [line for line in self.proc.lines.queue if line is not None]
        self.errors = self.proc.errors
        self.missed = [name for name, _, _ in pending]

    def elapsed(self):
        return time.monotonic() - self.started

    def output(self, index, play=1):
        return self.out + str(index) + ("" if play == 1 else ".%d" % play)

    def read_size(self, index, play=1):
        try:
            return os.path.getsize(self.output(index, play))
        except OSError:
            return 0

    def watch_outputs(self):
        for name in os.listdir(os.path.dirname(self.out)):
            path = os.path.join(os.path.dirname(self.out), name)
            if not path.startswith(self.out):
                continue
            size = os.path.getsize(path)
            if self.progress.get(path, (-1, 0))[0] != size:
                self.progress[path] = (size, self.elapsed())

    def files(self, suffix):
        try:
            return sorted(f for f in os.listdir(self.folder) if f.endswith(suffix))
        except OSError:
            return []

    def folder_text(self):
        if not os.path.isdir(self.folder):
            return "(no folder)"
        return ", ".join("%s (%d bytes)" % (f, os.path.getsize(os.path.join(self.folder, f)))
                         for f in self.files("")) or "(empty)"

    def finished_file(self, index=0):
        return os.path.join(self.folder, fx.cache_name(self.addresses[index]))


class CacheAgainstAFailingWorld(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="orvo-cache-faults-")
        # The same bytes under a second address, for the case of two addresses.
        cls.source, cls.video, cls.record = fx.served_video(cls.work, seed=510, size=VIDEO_SIZE,
                                                            segments=5, folders=("a", "b"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.case = tempfile.mkdtemp(prefix=self._testMethodName[5:] + "-", dir=self.work)
        # Both addresses get the same record: the same rid and digests.
        self.origin = Origin(os.path.join(self.work, "root"), self.case,
                             [{"match": "", "body": self.record}])
        self.addCleanup(self.origin.close)

    def url(self, location, folder="a"):
        return "http://127.0.0.1:%d/%s/%s/v.flv" % (self.origin.nginx_port, location, folder)

    def play(self, addresses, options=(), actions=(), folder=None):
        folder = folder or os.path.join(self.case, "cache")
        os.makedirs(folder, exist_ok=True)
        run = Run(addresses, folder, os.path.join(self.case, "read"),
                  fx.quiet_env(self.origin.engine_env()), list(options), actions)
        self.assertEqual(fx.sanitizer_reports(run.errors), [])
        self.assertEqual(run.missed, [], "the run ended before these steps could be taken: %s; "
                         "folder %s; stdout %s" % (run.missed, run.folder_text(), run.lines))
        return run

    # The checks every case ends with: each gives what it found wrong, so that a failure shows
    # every way the run went wrong at once.

    def plays_problems(self, run, plays):
        """Every play of every address read the whole video, and only its bytes."""
        problems = []
        for index, address in enumerate(run.addresses):
            for play in range(1, plays + 1):
                path = run.output(index, play)
                what = "play %d of %s" % (play, address)
                if not os.path.exists(path):
                    problems.append("%s never started" % what)
                    continue
                with open(path, "rb") as f:
                    read = f.read()
                wrong = describe_difference(read, self.video)
                if wrong:
                    problems.append("%s read wrong bytes: %s" % (what, wrong))
                if len(read) == VIDEO_SIZE:
                    continue
                if not read:
                    problems.append("%s got no byte in the %.1f s of the run" %
                                    (what, run.elapsed()))
                    continue
                at = run.progress.get(path, (0, 0.0))[1]
                problems.append(
                    "%s stalled at byte %d of %d (unit %d, segment %d): its last byte came %.1f s "
                    "into the run, which ended %.1f s in" %
                    (what, len(read), VIDEO_SIZE, len(read) // UNIT, len(read) // SEGMENT, at,
                     run.elapsed()))
        if not problems and run.code != 0:
            problems.append("engine_play exited %s" % run.code)
        return problems

    def cache_problems(self, run):
        """Each address's finished file is in the folder, and every finished file there is the
        video."""
        problems = []
        finished = run.files(".flv")
        for index in range(len(run.addresses)):
            if os.path.basename(run.finished_file(index)) not in finished:
                problems.append("no finished file for %s" % run.addresses[index])
        for name in finished:
            with open(os.path.join(run.folder, name), "rb") as f:
                held = f.read()
            wrong = describe_difference(held, self.video)
            if wrong:
                problems.append("the finished file %s differs from the video: %s" % (name, wrong))
            elif len(held) != VIDEO_SIZE:
                problems.append("the finished file %s holds %d bytes" % (name, len(held)))
        return problems

    def asking_problems(self, run, max_asks):
        """No range asked of the origin more than max_asks times."""
        asks = {}
        for r in access_log(self.origin.nginx_log):
            if r.method == "GET":
                asks.setdefault((r.path, r.range), []).append(r.t - run.wall_started)
        repeated = sorted(((len(t), key, t) for key, t in asks.items() if len(t) > max_asks),
                          reverse=True)
        return ["%s %s asked %d times (at most %d expected), from %.1f s to %.1f s into the run" %
                (path, rng, n, max_asks, t[0], t[-1]) for n, (path, rng), t in repeated[:5]]

    def assert_sound(self, run, plays=1, max_asks=MAX_ASKS):
        problems = (self.plays_problems(run, plays) + self.cache_problems(run) +
                    self.asking_problems(run, max_asks))
        if problems:
            self.fail("\n- %s\nsteps taken (s into the run): %s\nfolder at the end: %s\n"
                      "stdout: %s\nstderr (end):\n  %s" %
                      ("\n- ".join(problems), run.done, run.folder_text(), run.lines,
                       "\n  ".join(run.errors[-15:])))

    def log_mark(self):
        """Where nginx's access log ends now: what a later run asks lies after it."""
        return len(access_log(self.origin.nginx_log))

    def gets_since(self, mark):
        return [r for r in access_log(self.origin.nginx_log)[mark:] if r.method == "GET"]

    def verified_segments(self, partial):
        """The segments the partial file records as done whose bytes on disk match the record and
        the video."""
        try:
            trailer = cache_trailer.parse(partial)
        except OSError:
            return []
        if not trailer.get("signature_ok") or trailer.get("length") != VIDEO_SIZE:
            return []
        held = []
        with open(partial, "rb") as f:
            for r in trailer["records"]:
                i = r["index"]
                if not r["done"] or r["offset"] != i * SEGMENT or r["length"] != SEGMENT:
                    continue
                f.seek(r["offset"])
                digest = hashlib.md5(f.read(SEGMENT)).hexdigest()
                if digest == r["md5"] == hashlib.md5(
                        self.video[i * SEGMENT:(i + 1) * SEGMENT]).hexdigest():
                    held.append(i)
        return held

    def refetch_problems(self, mark, held):
        """No GET since `mark` asked for a byte of the segments `held` (verified on disk)."""
        problems = []
        for r in self.gets_since(mark):
            first, end = asked_bytes(r, VIDEO_SIZE)
            again = [i for i in held if first < (i + 1) * SEGMENT and end > i * SEGMENT]
            if again:
                problems.append("%s %s asked again for segment(s) %s, held on disk" %
                                (r.path, r.range or "(whole)", again))
        return problems

    def resumed_play(self, address, held):
        """A new engine on the folder of the last run plays `address` from 0: it reads the video
        exactly, and asks the origin for none of the segments `held`."""
        mark = self.log_mark()
        run = self.play([address])
        problems = (self.plays_problems(run, 1) + self.cache_problems(run) +
                    self.refetch_problems(mark, held))
        if problems:
            self.fail("\n- %s\nasked since the restart: %s\nfolder at the end: %s\nstderr "
                      "(end):\n  %s" %
                      ("\n- ".join(problems),
                       ["%s %s" % (r.path, r.range) for r in self.gets_since(mark)],
                       run.folder_text(), "\n  ".join(run.errors[-15:])))
        return run

    # The cases.

    def test_restart_from_partial(self):
        # The first engine is killed once its partial file records two verified segments (the
        # origin serves 1 MiB/s); the next one on the folder resumes the same video.
        partial = os.path.join(self.case, "cache", fx.cache_name(self.url("m")) + ".core.tmp")

        def two_segments_recorded(run):
            try:
                records = cache_trailer.parse(partial).get("records", [])
            except OSError:
                return False
            return sum(1 for r in records if r["done"]) >= 2

        def kill(run):
            run.proc.p.kill()

        self.play([self.url("m")], actions=[("killed", two_segments_recorded, kill)])
        held = self.verified_segments(partial)
        self.assertGreaterEqual(len(held), 2, "the killed run left %s" % held)
        self.assertLess(len(held), 5)
        # The same cache name from the fast origin.
        self.resumed_play(self.url("v"), held)

    def test_restart_from_finished(self):
        first = self.play([self.url("v")])
        self.assert_sound(first)
        self.resumed_play(self.url("v"), list(range(5)))

    def test_two_addresses_restart(self):
        # Both finished in one run (it ends by itself, a clean stop); then each address alone.
        addresses = [self.url("v", "a"), self.url("v", "b")]
        first = self.play(addresses)
        self.assert_sound(first)
        names = sorted(fx.cache_name(a) for a in addresses)
        for address in addresses:
            with self.subTest(address=address):
                run = self.resumed_play(address, list(range(5)))
                self.assertEqual(run.files(".flv"), names, "a numbered copy beside the video")


    def test_partial_file_deleted(self):
        # The origin serves 1 MiB/s: the partial file is made at about 2.1 s (the 17th unit), and
        # at 3.5 s the download is in its second segment.
        def partial_on_disk(run):
            return run.files(".core.tmp") and run.elapsed() >= 3.5

        def delete_partial(run):
            for name in run.files(".core.tmp"):
                os.remove(os.path.join(run.folder, name))

        run = self.play([self.url("m")], ["--plays", "2"],
                        [("partial file deleted", partial_on_disk, delete_partial)])
        self.assert_sound(run, plays=2)

    def test_cache_folder_deleted(self):
        def three_seconds_in(run):
            return run.elapsed() >= 3.0

        def delete_folder(run):
            shutil.rmtree(run.folder)

        run = self.play([self.url("m")], ["--plays", "2"],
                        [("cache folder deleted", three_seconds_in, delete_folder)])
        self.assert_sound(run, plays=2)

    def test_finished_file_deleted(self):
        # The origin is fast and the player slow: the video is finished in the cache long before
        # the player is past its first MiB.
        def finished_and_one_mib_read(run):
            return os.path.exists(run.finished_file()) and run.read_size(0) >= MIB

        def delete_finished(run):
            os.remove(run.finished_file())
            run.player_at = run.read_size(0)

        run = self.play([self.url("v")], ["--plays", "2", "--rate", "300000"],
                        [("finished file deleted", finished_and_one_mib_read, delete_finished)])
        self.assertLess(run.player_at, VIDEO_SIZE // 2,
                        "the video was finished in the cache only late in the play")
        self.assert_sound(run, plays=2)

    def test_two_addresses(self):
        # The second player comes once the first has its first segment (2 MiB at 1 MiB/s).
        run = self.play([self.url("m", "a"), self.url("m", "b")], ["--stagger", "2500"])
        self.assert_sound(run)

    def test_full_disk(self):
        reason = enter_private_mounts()
        mount_point = os.path.join(self.case, "disk")
        os.makedirs(mount_point)
        reason = reason or mount_tmpfs(mount_point, 16 * MIB)
        if reason:
            skip_or_fail(self, reason)
        self.addCleanup(_libc.umount2, mount_point.encode(), 2)  # MNT_DETACH
        folder = os.path.join(mount_point, "cache")
        os.makedirs(folder)
        # 1 MiB free when the 16 held units (2 MiB) go to disk.
        filler = os.path.join(mount_point, "filler")
        with open(filler, "wb") as f:
            f.write(b"\xa5" * (free_bytes(mount_point) - MIB))

        def room_again_later(run):
            if not hasattr(run, "flushed_at") and run.files(".core.tmp"):
                run.flushed_at = run.elapsed()
            return hasattr(run, "flushed_at") and run.elapsed() >= run.flushed_at + FULL_FOR

        def make_room(run):
            os.remove(filler)

        # The second play reads what the cache kept.
        run = self.play([self.url("m")], ["--plays", "2"],
                        [("room made", room_again_later, make_room)], folder=folder)
        # While the disk is full the engine may ask again for what it could not store, as a
        # failed run is retried (after a pause of a second).
        self.assert_sound(run, plays=2, max_asks=MAX_ASKS + FULL_FOR)


class TwoVideosUnderOneName(unittest.TestCase):
    """Two videos whose addresses end alike ("/a/v/1.flv" on 127.0.0.1 and "/b/v/1.flv" on
    127.0.0.2) share one cache file name. Each player gets exactly its own video, every finished
    file in the folder is one of the two, and a later engine over the same folder plays each from
    the cache without asking the origin for anything (but, where no rid tells a cached file of
    the video's length apart, a sample of a few KiB)."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="orvo-two-videos-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.videos = {}
        for folder, seed, size in (("a", 611, 3 * SEGMENT - 1000), ("b", 612, 5 * SEGMENT - 3000),
                                   ("c", 613, 3 * SEGMENT - 1000)):
            os.makedirs(os.path.join(self.work, "root", "v", folder, "v"))
            path = os.path.join(self.work, "root", "v", folder, "v", "1.flv")
            fx.make_v1(path, seed=seed, size=size)
            with open(path, "rb") as f:
                self.videos[folder] = f.read()
        self.folder = os.path.join(self.work, "cache")
        os.makedirs(self.folder)
        self.runs = 0

    def start_origin(self, rids=True, lies=None):
        """`lies` {video: (video of the rid, video of the digests)}: the index server names that
        video by one video's rid and lists another's segment digests (the length is its own)."""
        records = {f: record_of(os.path.join(self.work, "root", "v", f, "v", "1.flv"))
                   for f in "abc"}

        def field(body, name):
            return re.search(r"%s=(\w*)" % name, body)[1]

        def body(f):
            if not rids:
                return '<div id="ovdata">not found</div>'
            rid_of, digests_of = (lies or {}).get(f, (f, f))
            return '<div id="ovdata">rid=%s||flen=%s||md5=%s' % (
                field(records[rid_of], "rid"), field(records[f], "flen"),
                field(records[digests_of], "md5"))
        resources = [{"match": "/%s/v/1.flv" % f, "body": body(f)} for f in "abc"]
        self.origin = Origin(os.path.join(self.work, "root"), os.path.join(self.work, "origin"),
                             resources)
        self.addCleanup(self.origin.close)

    def url(self, folder, host, location="v"):
        return "http://%s:%d/%s/%s/v/1.flv" % (host, self.origin.nginx_port, location, folder)

    def play(self, plays, options=(), index=None):
        """One engine over the folder playing [(url, video folder)], with the index server at
        `index` when given; fails on anything a player read that is not exactly its video."""
        self.runs += 1
        out_dir = os.path.join(self.work, "run%d" % self.runs)
        os.makedirs(out_dir)
        env = self.origin.engine_env()
        if index:
            env.update({"ORVO_CORE_INDEX_SERVER": index, "ORVO_CORE_NAME_SERVER": index + "/ns?f="})
        run = Run([u for u, _ in plays], self.folder, os.path.join(out_dir, "read"),
                  fx.quiet_env(env), list(options), ())
        self.assertEqual(fx.sanitizer_reports(run.errors), [])
        problems = []
        for index, (address, folder) in enumerate(plays):
            path = run.output(index)
            read = open(path, "rb").read() if os.path.exists(path) else b""
            video = self.videos[folder]
            wrong = describe_difference(read, video)
            if wrong:
                problems.append("%s read another video's bytes: %s" % (address, wrong))
            elif len(read) != len(video):
                problems.append("%s read %d of its %d bytes" % (address, len(read), len(video)))
        for name in run.files(".flv"):
            with open(os.path.join(self.folder, name), "rb") as f:
                held = f.read()
            if held not in [self.videos[f] for _, f in plays] + list(self.videos.values()):
                problems.append("the finished file %s (%d bytes) is neither video" %
                                (name, len(held)))
        if problems:
            self.fail("\n- %s\nfolder: %s\nstdout: %s\nstderr (end):\n  %s" %
                      ("\n- ".join(problems), run.folder_text(), run.lines,
                       "\n  ".join(run.errors[-20:])))
        return run

    def gets_during(self, run):
        """The GETs of `run`, and of them the samples: ranges of a few KiB, which tell a cached
        file of the video's length from another video's where no rid does."""
        asked = [r for r in access_log(self.origin.nginx_log)
                 if r.method == "GET" and r.t >= run.wall_started]
        ranges = [RANGE.match(r.range) for r in asked]
        return asked, [r for r, m in zip(asked, ranges)
                       if m and m[2] and int(m[2]) - int(m[1]) < 8192]

    def played_again_from_the_cache(self, plays, samples=0):
        run = self.play(plays, ["--one-by-one"])
        # The length is asked (HEAD) at every add; no byte of either video is, but for at most
        # `samples` samples.
        asked, sampled = self.gets_during(run)
        self.assertEqual(len(asked), len(sampled), "the origin was asked during a play of cached "
                         "videos: %s" % [(r.path, r.range) for r in asked])
        self.assertLessEqual(len(sampled), samples)
        held = []
        for n in run.files(".flv"):
            with open(os.path.join(self.folder, n), "rb") as f:
                held.append(f.read())
        held.sort()
        self.assertEqual(len(held), len(plays), run.folder_text())

    def test_one_after_the_other(self):
        self.start_origin()
        plays = [(self.url("a", "127.0.0.1"), "a"), (self.url("b", "127.0.0.2"), "b")]
        self.play(plays, ["--one-by-one"])
        self.played_again_from_the_cache(plays)

    def test_restart_between(self):
        self.start_origin()
        plays = [(self.url("a", "127.0.0.1"), "a"), (self.url("b", "127.0.0.2"), "b")]
        self.play(plays[:1])
        self.play(plays[1:])
        self.played_again_from_the_cache(plays)

    def test_same_length(self):
        self.start_origin()
        plays = [(self.url("a", "127.0.0.1"), "a"), (self.url("c", "127.0.0.2"), "c")]
        self.play(plays, ["--one-by-one"])
        self.played_again_from_the_cache(plays)

    def test_at_once(self):
        # The origin serves /m/ at 1 MiB/s: the second player comes while the first video is
        # still being fetched.
        self.start_origin()
        plays = [(self.url("a", "127.0.0.1", "m"), "a"), (self.url("b", "127.0.0.2", "m"), "b")]
        self.play(plays, ["--stagger", "2500"])
        self.played_again_from_the_cache(plays)

    def held(self):
        """The finished files of the folder: {name: bytes}."""
        out = {}
        for name in sorted(os.listdir(self.folder)):
            if name.endswith(".flv"):
                with open(os.path.join(self.folder, name), "rb") as f:
                    out[name] = f.read()
        return out

    def gets_since(self, run):
        return [r for r in access_log(self.origin.nginx_log)
                if r.method == "GET" and r.t >= run.wall_started]

    def test_a_rid_that_names_another_cached_video(self):
        # c (the length of a) is named by a's rid, with c's own digests, while a is in the cache
        # under the name both share: c's player gets exactly c (play() checks every byte), a's
        # file stays a, and after a restart the same lie is played from c's own file.
        self.start_origin(lies={"c": ("a", "c")})
        a, c = (self.url("a", "127.0.0.1"), "a"), (self.url("c", "127.0.0.2"), "c")
        self.play([a])
        before = self.held()
        self.assertEqual(list(before.values()), [self.videos["a"]])
        self.play([c])
        after = self.held()
        for name, data in before.items():
            self.assertTrue(after.get(name) == data, "a's file %s changed" % name)
        self.assertEqual(sorted(after.values()), sorted([self.videos["a"], self.videos["c"]]))
        again = self.play([c])
        self.assertEqual(self.gets_since(again), [], "c was fetched again after the restart")
        self.assertTrue(self.held() == after, again.folder_text())

    def test_digests_that_no_origin_byte_meets(self):
        # c is named by its own rid with the digests of a (the same length): no byte the origin
        # sends meets them. The player gets c; the origin is asked for each byte at most three
        # times (one fetch and two refetches a segment) what an honest play of a video of that
        # length asks, in at most four times as many requests (a refetch may start at the
        # player's position and fetch the rest of its segment last).
        self.start_origin(lies={"c": ("c", "a")})

        def asked(run):
            gets = self.gets_since(run)
            size = len(self.videos["c"])
            return len(gets), sum(end - first for first, end in
                                  (asked_bytes(r, size) for r in gets))
        honest_gets, honest_bytes = asked(self.play([(self.url("a", "127.0.0.1"), "a")]))
        self.assertGreater(honest_gets, 0)
        # A player at 1 MiB/s, as through the stream server: the play outlasts the checks.
        gets, got_bytes = asked(self.play([(self.url("c", "127.0.0.2"), "c")],
                                          ["--rate", str(MIB)]))
        figures = "the origin was asked %d times for %d bytes, an honest play %d times for %d" % (
            gets, got_bytes, honest_gets, honest_bytes)
        self.assertLessEqual(got_bytes, 3 * honest_bytes, figures)
        self.assertLessEqual(gets, 4 * honest_gets, figures)
    def twins_with_the_index_down(self, index):
        """Same-length videos A and C cached as H.flv and H(1).flv, then a restart with the index
        server at `index` (down): C is played first, then A. Each player reads exactly its own
        video from its own file; the origin is asked only for the small samples that tell the
        two files apart, and the folder keeps its two files."""
        self.start_origin()
        plays = [(self.url("a", "127.0.0.1"), "a"), (self.url("c", "127.0.0.2"), "c")]
        self.play(plays, ["--one-by-one"])
        run = self.play(plays[::-1], ["--one-by-one"], index=index)
        asked, sampled = self.gets_during(run)
        self.assertEqual(len(asked), len(sampled),
                         "more than samples asked: %s" % [(r.path, r.range) for r in asked])
        self.assertLessEqual(len(sampled), 2)
        self.assertEqual(len(run.files(".flv")), 2, run.folder_text())

    def test_twins_with_the_index_down(self):
        # Refused: nothing listens on the index server's port.
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        self.twins_with_the_index_down("http://127.0.0.1:%d" % port)

    def test_twins_with_a_silent_index(self):
        # Silent: connections are taken in (the listen backlog) and never answered.
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            s.listen(64)
            self.twins_with_the_index_down("http://127.0.0.1:%d" % s.getsockname()[1])

    def test_no_rid(self):
        self.start_origin(rids=False)
        plays = [(self.url("a", "127.0.0.1"), "a"), (self.url("b", "127.0.0.2"), "b")]
        self.play(plays, ["--one-by-one"])
        # Without a rid each cached file of a video's length is compared with a sample.
        self.played_again_from_the_cache(plays, samples=len(plays))


def main():
    """unittest's main, but a run whose every case was skipped exits 77 (CTest's skip)."""
    program = unittest.main(exit=False)
    result = program.result
    if not result.wasSuccessful():
        sys.exit(1)
    if result.testsRun and len(result.skipped) == result.testsRun:
        sys.exit(77)
    sys.exit(0)


if __name__ == "__main__":
    main()
