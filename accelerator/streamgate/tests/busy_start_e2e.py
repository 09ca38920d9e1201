#!/usr/bin/python3
"""Plays that start while others stream, through the real stack (va_stack: the proxy, the stream
server and the engine) with nginx as the origin and the index fixture as the engine's index server.

- A player that streams a cached video, reading as fast as the stream server sends (its steady
  pace), goes on receiving while another cached video, whose cache file name holds a file, starts
  with an index server that answers late or never: its longest gap between two reads stays under
  a second, and the other player gets its own video whole. (A player slower than the server would
  have the sockets' buffers hide a stall of seconds.)
- Two videos of different hosts whose cache file names are equal, asked at the same moment: each
  player gets exactly its own video, every round.
- A video whose index answer names another video cached under its cache file name (that video's
  rid, its own digests), while a third video of its length holds the name's first numbered
  variant: played, then played again with the other two after a restart over the same folder,
  each player gets its own video, the other videos' files stay as they were, the video is cached
  once under a name of the family and, after the restart, read from it without being fetched.

Loopback only; every wait is bounded."""
import hashlib
import os
import re
import socket
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TESTING = os.path.join(HERE, "..", "..", "..", "testing")
sys.path.insert(0, os.path.join(TESTING, "python"))
sys.path.insert(0, TESTING)
from orvo_testing import CpuWait, Proc, wait_until  # noqa: E402
from origin import Origin, record_of  # noqa: E402
from synthetic_flv import synthetic_flv  # noqa: E402

BIN = os.environ.get("ORVO_BIN_DIR", os.path.join(HERE, "..", "..", "..", "build", "bin"))
MIB = 1024 * 1024
# Long enough to play on while the other play starts and its index wait (10 s) runs out: the
# stream server sends one connection at most 32768 bytes every 5 ms.
STEADY_SIZE = 64 * MIB
OTHER_SIZE = 4 * MIB
GAP_BOUND_MS = 1000
# What a machine too busy to run the stack may add to the bound: well below the second a late
# index answer (2 s) would add.
CPU_ALLOWANCE_MS = 300
INDEX_DELAY_S = 2


def cache_name(address):
    cut = address.rsplit("?", 1)[0]
    head, _, file_part = cut.rpartition("/")
    directory = head[head.rfind("/") + 1:]
    return hashlib.md5(f"/{directory}/{file_part}".encode()).hexdigest() + ".flv"


class Player:
    """One player through the proxy: asks for `url`, reads the answer as it comes to the server's
    close or the deadline. Records the time of every read that brought body bytes."""

    def __init__(self, proxy_port, url, timeout=60.0):
        self.url = url
        self.timeout = timeout
        self.sock = socket.socket()
        self.sock.settimeout(10)
        self.sock.connect(("127.0.0.1", proxy_port))
        self.head = b""
        self.body = bytearray()
        self.reads = []  # monotonic seconds of each read that brought body bytes
        self.eof = False
        self.thread = None

    def ask(self):
        host = self.url.split("/")[2]
        self.sock.sendall(f"GET {self.url} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())

    def run(self):
        deadline = time.monotonic() + self.timeout
        got = b""
        try:
            while time.monotonic() < deadline:
                self.sock.settimeout(max(0.01, min(1.0, deadline - time.monotonic())))
                try:
                    chunk = self.sock.recv(262144)
                except socket.timeout:
                    continue
                except OSError:
                    chunk = b""
                if not chunk:
                    self.eof = True
                    break
                now = time.monotonic()
                if not self.head:
                    got += chunk
                    end = got.find(b"\r\n\r\n")
                    if end < 0:
                        continue
                    self.head, chunk = got[:end + 4], got[end + 4:]
                    if not chunk:
                        continue
                self.body += chunk
                self.reads.append(now)
        finally:
            self.sock.close()

    def start(self):
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()
        return self

    def join(self):
        self.thread.join(self.timeout + 5)
        return self

    def longest_gap(self):
        """(seconds, at) of the longest time between two reads that brought body bytes."""
        gaps = [(b - a, a) for a, b in zip(self.reads, self.reads[1:])]
        return max(gaps, default=(0.0, 0.0))


# Samples the engine may ask of the origin for a cached file of the video's length: a few KiB each.
SAMPLE_MOST = 8192


def nginx_gets(nginx_log):
    """The GETs nginx has logged, in order, as (path, Range header). A line still being written
    ends the read."""
    gets = []
    with open(nginx_log) as f:
        for line in f:
            if not line.endswith("\n"):
                break
            # <server address> "<request line>" <status> "<Range header>" ...
            parts = line.split('"')
            request = parts[1].split(" ") if len(parts) > 4 else []
            if request[:1] == ["GET"] and len(request) > 1:
                gets.append((request[1], parts[3]))
    return gets


def is_sample(asked_range):
    m = re.match(r"^bytes=(\d+)-(\d+)$", asked_range)
    return bool(m) and int(m[2]) - int(m[1]) < SAMPLE_MOST


class BusyStart(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="busy_start_e2e_")
        self.addCleanup(tmp.cleanup)
        self.work = tmp.name
        self.root = os.path.join(self.work, "root")
        self.videos = {}
        self.stack = None

    def video(self, path, size, seed):
        full = os.path.join(self.root, path.lstrip("/"))
        os.makedirs(os.path.dirname(full), exist_ok=True)
        synthetic_flv(full, size, seed=seed)
        with open(full, "rb") as f:
            self.videos[path] = f.read()
        return full

    def start_stack(self, answers):
        """nginx over the root, the index server with `answers` ({"match", ...answer}), va_stack on
        a fresh cache folder."""
        self.origin = Origin(self.root, os.path.join(self.work, "origin"), answers)
        self.addCleanup(self.origin.close)
        self.cache = os.path.join(self.work, "cache")
        self.addCleanup(self.stop_stack)
        self.run_stack()

    def run_stack(self):
        """va_stack over the cache folder as it stands: a restart after stop_stack()."""
        env = dict(os.environ, ORVO_PROXY_PORT="0", ORVO_UPNP_MULTICAST_IF="127.0.0.1",
                   **self.origin.engine_env())
        self.stack = Proc([os.path.join(BIN, "va_stack"), self.cache], env=env, stdin=None)
        self.proxy_port = int(self.stack.expect("proxy port ").split()[-1])

    def stop_stack(self):
        if self.stack:
            rc = self.stack.stop()
            self.stack = None
            self.assertEqual(rc, 0, "va_stack ended badly")

    def url(self, path, host="127.0.0.1"):
        return f"http://{host}:{self.origin.nginx_port}{path}"

    def play(self, url, timeout=60.0):
        player = Player(self.proxy_port, url, timeout)
        player.ask()
        return player.start()

    def assert_exact(self, player, path):
        video = self.videos[path]
        self.assertTrue(player.eof, f"{player.url}: the server did not close after "
                                    f"{len(player.body)} of {len(video)} bytes")
        self.assertTrue(player.head.startswith(b"HTTP/1.1 200 OK\r\n"), player.head[:200])
        self.assertTrue(bytes(player.body) == video,
                        f"{player.url}: {len(player.body)} bytes that are not its video's "
                        f"{len(video)}")

    def cache_video(self, url, path):
        """Plays `url` once whole, so that its finished file stands under its name."""
        self.assert_exact(self.play(url).join(), path)
        name = os.path.join(self.cache, cache_name(url))
        self.assertTrue(wait_until(lambda: os.path.exists(name), 20), sorted(os.listdir(self.cache)))

    def steady_play_while_another_starts(self, index_delay):
        """index_delay: seconds before the index server's answer for the starting play; None: it
        never answers."""
        steady = self.video("/v/st/steady.flv", STEADY_SIZE, 1)
        other = self.video("/v/ot/other.flv", OTHER_SIZE, 2)
        # The same video at a second address whose cache file name is the same.
        os.makedirs(os.path.join(self.root, "x", "ot"))
        os.link(other, os.path.join(self.root, "x", "ot", "other.flv"))
        self.videos["/x/ot/other.flv"] = self.videos["/v/ot/other.flv"]
        late = ({"body": record_of(other), "delay": index_delay} if index_delay is not None
                else {"stall": True})
        self.start_stack([{"match": "/steady.flv", "body": record_of(steady)},
                          {"match": "/v/ot/other.flv", "body": record_of(other)},
                          {"match": "/x/ot/other.flv", **late}])
        self.cache_video(self.url("/v/st/steady.flv"), "/v/st/steady.flv")
        self.cache_video(self.url("/v/ot/other.flv"), "/v/ot/other.flv")
        # The stream server forgets a movie in the pass after its last player has gone.
        time.sleep(0.2)
        cpu = CpuWait(self.stack.p.pid, os.getpid()).start()
        self.addCleanup(cpu.stop)
        steady_player = self.play(self.url("/v/st/steady.flv"), timeout=120)
        self.assertTrue(wait_until(lambda: len(steady_player.body) >= 4 * MIB, 30),
                        f"the steady player got {len(steady_player.body)} bytes")
        # Its name holds the video's file: the engine asks the index server which video it is.
        asked = time.monotonic()
        other_player = self.play(self.url("/x/ot/other.flv"), timeout=60)
        other_player.join()
        steady_player.join()
        gap, at = steady_player.longest_gap()
        allowance = cpu.during(at * 1000, (at + gap) * 1000, CPU_ALLOWANCE_MS)
        begun = steady_player.reads[0]
        first_byte = (other_player.reads[0] - begun) if other_player.reads else -1
        print(f"longest gap of the steady player: {gap * 1000:.0f} ms (allowance for a busy "
              f"machine {allowance:.0f} ms), {at - begun:.1f} s into its play of "
              f"{steady_player.reads[-1] - begun:.1f} s; the other play asked {asked - begun:.1f} s "
              f"into it, its first byte {first_byte:.1f} s", file=sys.stderr)
        self.assert_exact(steady_player, "/v/st/steady.flv")
        self.assert_exact(other_player, "/x/ot/other.flv")
        self.assertLess(gap * 1000, GAP_BOUND_MS + allowance,
                        "the steady player went without bytes while the other play started")

    def test_slow_index_answer(self):
        self.steady_play_while_another_starts(INDEX_DELAY_S)

    def test_silent_index_server(self):
        self.steady_play_while_another_starts(None)

    def test_same_name_videos_at_once(self):
        paths = []
        for k in range(1, 4):
            # Equal cache file names (the last directory and the file), different hosts and bytes.
            one, two = f"/a{k}/w{k}/{k}.flv", f"/b{k}/w{k}/{k}.flv"
            self.video(one, 3 * MIB + 1000 * k, 10 + k)
            self.video(two, 2 * MIB + 700 * k, 20 + k)
            paths.append((one, two))
        self.start_stack([{"match": path, "body": record_of(os.path.join(self.root, path.lstrip("/")))}
                          for path in self.videos])
        pairs = [((self.url(one), one), (self.url(two, "127.0.0.2"), two)) for one, two in paths]
        # The last round plays the first pair again, from the cache, its name holding both files.
        for (url_one, one), (url_two, two) in pairs + pairs[:1]:
            self.assertEqual(cache_name(url_one), cache_name(url_two))
            first = Player(self.proxy_port, url_one, timeout=40)
            second = Player(self.proxy_port, url_two, timeout=40)
            first.ask()
            second.ask()
            first.start()
            second.start()
            first.join()
            second.join()
            with self.subTest(one=url_one, two=url_two):
                self.assert_exact(first, one)
                self.assert_exact(second, two)
            # The stream server forgets a movie in the pass after its last player has gone.
            time.sleep(0.2)

    def held(self):
        """{name: bytes} of every finished file in the cache folder."""
        out = {}
        for name in sorted(os.listdir(self.cache)):
            if name.endswith(".flv"):
                with open(os.path.join(self.cache, name), "rb") as f:
                    out[name] = f.read()
        return out

    def assert_cached_once(self, kept, video, family, context):
        """The cache folder's finished files are `kept` ({name: bytes}, as they were) and one file
        of `video` under a name of the family of `family` (the plain name or a numbered variant);
        no partial file is left (the engine renames its partial file once the video is whole: both
        are waited for) and no name in the folder is numbered twice. Returns the video's name."""
        def settled():
            return (not [n for n in os.listdir(self.cache) if n.endswith(".core.tmp")] and
                    list(self.held().values()).count(video) == 1)
        wait_until(settled, 20)
        names = sorted(os.listdir(self.cache))
        where = "%s; the folder: %s" % (context, ", ".join(
            "%s (%d bytes)" % (n, os.path.getsize(os.path.join(self.cache, n))) for n in names))
        self.assertEqual([n for n in names if ")(" in n], [], where)
        self.assertEqual([n for n in names if n.endswith(".core.tmp")], [], where)
        held = self.held()
        for name, data in kept.items():
            self.assertTrue(held.get(name) == data, "%s is not the file it was: %s" % (name, where))
        own = [n for n, data in held.items() if data == video]
        self.assertEqual(len(own), 1, where)
        self.assertEqual(sorted(held), sorted([*kept, own[0]]), where)
        self.assertRegex(own[0], r"^%s(\(\d+\))?\.flv$" % re.escape(family[:-len(".flv")]), where)
        return own[0]

    def test_a_rid_that_names_another_cached_video(self):
        # Three videos of one length whose cache file name is H.flv: A cached first (H.flv), then
        # C (H(1).flv), then E, for which the index server gives A's rid with E's own digests. E's
        # download is led to A's file by the rid, finds its bytes are not E's by the digests, and
        # moves on to C's file (the video's length: a finished file of it may be E) and leaves it
        # too. Its next name comes from H's family: taken from H(1).flv as if a plain name, it
        # would be H(1)(1).flv.
        size = 3 * MIB + 4321
        paths = {"A": "/a/w/h.flv", "C": "/c/w/h.flv", "E": "/e/w/h.flv"}
        for seed, path in enumerate(paths.values(), 41):
            self.video(path, size, seed)
        records = {k: record_of(os.path.join(self.root, p.lstrip("/"))) for k, p in paths.items()}
        a_rid = re.search(r"rid=(\w+)", records["A"])[1]
        lie = re.sub(r"rid=\w+", "rid=" + a_rid, records["E"])
        self.assertNotEqual(lie, records["E"])
        self.start_stack([{"match": paths["A"], "body": records["A"]},
                          {"match": paths["C"], "body": records["C"]},
                          {"match": paths["E"], "body": lie}])
        urls = {"A": self.url(paths["A"]), "C": self.url(paths["C"], "127.0.0.2"),
                "E": self.url(paths["E"], "127.0.0.3")}
        h_name = cache_name(urls["A"])
        self.assertEqual({cache_name(u) for u in urls.values()}, {h_name})
        h1_name = h_name[:-len(".flv")] + "(1).flv"

        self.cache_video(urls["A"], paths["A"])
        time.sleep(0.2)
        self.assert_exact(self.play(urls["C"]).join(), paths["C"])
        wait_until(lambda: os.path.exists(os.path.join(self.cache, h1_name)), 20)
        cached = {h_name: self.videos[paths["A"]], h1_name: self.videos[paths["C"]]}
        self.assertTrue(self.held() == cached, sorted(os.listdir(self.cache)))
        time.sleep(0.2)

        self.assert_exact(self.play(urls["E"]).join(), paths["E"])
        e = self.videos[paths["E"]]
        e_name = self.assert_cached_once(cached, e, h_name, "after E's first play")

        # A new engine finds the three files by its scan; the index server lies as before.
        self.stop_stack()
        mark = len(nginx_gets(self.origin.nginx_log))
        self.run_stack()
        for k in ("E", "A", "C"):
            time.sleep(0.2)
            with self.subTest(after_restart=k):
                self.assert_exact(self.play(urls[k]).join(), paths[k])
        self.assertEqual(self.assert_cached_once(cached, e, h_name, "after the restart"), e_name)
        # Every byte came from the cache: the origin saw at most a sample for each of the name's
        # three files.
        gets = nginx_gets(self.origin.nginx_log)[mark:]
        self.assertEqual([g for g in gets if not is_sample(g[1])], [],
                         "fetched from the origin after the restart")
        self.assertLessEqual(len(gets), 3, gets)


if __name__ == "__main__":
    unittest.main()
