#!/usr/bin/python3
"""A player asking the local proxy for an FLV address is served by the stream server from the real
engine: nginx on loopback as the origin, the index fixture as the engine's index server and
va_stack on a fresh cache folder. Loopback only; every wait is bounded."""
import hashlib
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TESTING = os.path.join(HERE, "..", "..", "..", "testing")
sys.path.insert(0, os.path.join(TESTING, "python"))
sys.path.insert(0, TESTING)
from orvo_testing import Proc, wait_until  # noqa: E402
from origin import Origin, record_of  # noqa: E402
from synthetic_flv import synthetic_flv  # noqa: E402
from make_media import make_flv  # noqa: E402

BIN = os.environ.get("ORVO_BIN_DIR", os.path.join(HERE, "..", "..", "..", "build", "bin"))
PY = "/usr/bin/python3"
SIZE = 3 * 1024 * 1024 + 777
PREAMBLE = bytes([0x46, 0x4C, 0x56, 0x01, 0x05, 0, 0, 0, 0x09, 0, 0, 0, 0x09])


def answer_header(size):
    return ("HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nProxy-Connection: Keep-Alive\r\n"
            f"Content-Length: {size}\r\nDate: Wed, 22 Apr 2009 01:34:59 GMT\r\n"
            "Content-Type: video/x-flv\r\nServer: nginx/0.7.60\r\n"
            "Last-Modified: Mon, 23 Feb 2009 05:07:11 GMT\r\nCache-Control: no-cache\r\n"
            "Accept-Ranges: bytes\r\n\r\n").encode()


def cache_name(address):
    """The cache file's name, computed here independently of the library."""
    cut = address.rsplit("?", 1)[0]
    head, _, file_part = cut.rpartition("/")
    directory = head[head.rfind("/") + 1:]
    return hashlib.md5(f"/{directory}/{file_part}".encode()).hexdigest() + ".flv"


def mapped_libraries(pid):
    """{file name: folder} of the shared objects a process has mapped."""
    found = {}
    with open(f"/proc/{pid}/maps") as f:
        for line in f:
            fields = line.split(None, 5)
            path = fields[5].strip() if len(fields) == 6 else ""
            if ".so" in os.path.basename(path):
                found[os.path.basename(path)] = os.path.dirname(path)
    return found


def program_folder_without(folder, dropped):
    """A copy of the program folder without one file: hard links where the file system allows
    (the loader resolves the folder from its real path, so they count as the copy), else copies."""
    os.makedirs(folder)
    for name in os.listdir(BIN):
        source = os.path.join(BIN, name)
        target = os.path.join(folder, name)
        if name == dropped:
            continue
        if os.path.islink(source):
            os.symlink(os.readlink(source), target)
        elif os.path.isfile(source):
            try:
                os.link(source, target)
            except OSError:
                shutil.copy2(source, target)


def over_limit_cache(folder):
    """A cache folder over its limit (three sparse 800 MiB partial files, oldest first) with a file
    of the user's beside them. Returns the partial files' paths."""
    os.makedirs(folder)
    paths = []
    for i in range(3):
        path = os.path.join(folder, hashlib.md5(b"trim%d" % i).hexdigest() + ".flv.core.tmp")
        with open(path, "wb") as f:
            f.truncate(800 * 1024 * 1024)
        paths.append(path)
        time.sleep(0.02)
    with open(os.path.join(folder, "notes.txt"), "w") as f:
        f.write("mine\n")
    return paths


class StreamEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="stream_e2e_")
        work = cls.tmp.name
        os.makedirs(os.path.join(work, "root", "v", "e2e"))
        cls.video = os.path.join(work, "root", "v", "e2e", "a.flv")
        synthetic_flv(cls.video, SIZE)
        with open(cls.video, "rb") as f:
            cls.data = f.read()
        # 64 MiB for the stall cases, 32 MiB (8 s) to leave mid-way through the throttled location.
        cls.big = os.path.join(work, "root", "v", "e2e", "c.flv")
        synthetic_flv(cls.big, 64 * 1024 * 1024, seed=3)
        cls.slow = os.path.join(work, "root", "v", "e2e", "d.flv")
        synthetic_flv(cls.slow, 32 * 1024 * 1024, seed=4)
        cls.replaced = os.path.join(work, "root", "v", "e2e", "e.flv")
        synthetic_flv(cls.replaced, 16 * 1024 * 1024, seed=5)
        # A real ffmpeg FLV for ffprobe.
        cls.encoded = os.path.join(work, "root", "v", "e2e", "b.flv")
        make_flv(cls.encoded, 4)
        resources = [{"match": os.path.basename(path), "body": record_of(path)}
                     for path in (cls.video, cls.encoded, cls.big, cls.slow, cls.replaced)]
        cls.origin = Origin(os.path.join(work, "root"), work, resources)
        cls.nginx_port = cls.origin.nginx_port
        cls.nginx_log = cls.origin.nginx_log
        cls.cache = os.path.join(work, "cache")
        cls.trimmed = over_limit_cache(cls.cache)
        env = dict(os.environ, ORVO_PROXY_PORT="0", **cls.origin.engine_env())
        env["ORVO_UPNP_MULTICAST_IF"] = "127.0.0.1"
        cls.env = env
        cls.stack = Proc([os.path.join(BIN, "va_stack"), cls.cache], env=env, stdin=None)
        cls.proxy_port = int(cls.stack.expect("proxy port ").split()[-1])
        cls.address = f"http://127.0.0.1:{cls.nginx_port}/v/e2e/a.flv"

    @classmethod
    def tearDownClass(cls):
        rc = cls.stack.stop()  # UPnP discovery (no gateway) may still run: 8 s
        cls.origin.close()
        cls.tmp.cleanup()
        # A clean end: SIGTERM stops the stack, and under ASan nothing leaked.
        if rc != 0:
            raise AssertionError(f"va_stack ended with {rc}: {cls.stack.errors[-20:]}")

    def play(self, address, *extra, timeout=60, proxy_port=None):
        out = os.path.join(self.tmp.name, "out")
        headers = os.path.join(self.tmp.name, "headers")
        for path in (out, headers):
            if os.path.exists(path):
                os.unlink(path)
        proxy = f"http://127.0.0.1:{proxy_port or self.proxy_port}"
        r = subprocess.run(["curl", "-sS", "--max-time", str(timeout), "-x", proxy,
                            *extra, address, "-D", headers, "-o", out],
                           capture_output=True, timeout=timeout + 10)
        with open(headers, "rb") as f:
            head = f.read()
        with open(out, "rb") as f:
            body = f.read()
        return r.returncode, head, body

    def ranged_gets(self):
        fields = []
        with open(self.nginx_log) as f:
            for line in f:
                if not line.endswith("\n"):
                    break  # still being written
                # <address> "<request line>" <status> "<Range header>" ...
                fields.append(line.split('"'))
        return [x for x in fields if len(x) > 3 and x[1].startswith("GET /v/e2e/a.flv") and x[3] not in ("", "-")]

    def test_0_trimmed_at_start(self):
        # 2400 MiB: the two oldest go to get under the limit with its margin.
        self.assertEqual([os.path.exists(p) for p in self.trimmed], [False, False, True])
        with open(os.path.join(self.cache, "notes.txt")) as f:
            self.assertEqual(f.read(), "mine\n")
        # The trimmer stays loaded while the server runs: the check of its absence below means something.
        self.assertEqual(mapped_libraries(self.stack.p.pid).get("libDiskWarden.so"), os.path.realpath(BIN))

    def test_1_play_then_play_from_the_cache(self):
        rc, head, body = self.play(self.address)
        self.assertEqual(rc, 0)
        self.assertEqual(head, answer_header(SIZE))
        self.assertTrue(body == self.data, f"body of {len(body)} bytes differs from the file")
        name = os.path.join(self.cache, cache_name(self.address))
        self.assertTrue(wait_until(lambda: os.path.exists(name), 20), sorted(os.listdir(self.cache)))
        before = len(self.ranged_gets())
        self.assertGreater(before, 0, "the engine fetched without ranges: the check below would prove nothing")
        rc, head, body = self.play(self.address)
        self.assertEqual(rc, 0)
        self.assertEqual(head, answer_header(SIZE))
        self.assertTrue(body == self.data)
        self.assertEqual(len(self.ranged_gets()), before, "the second play went to the origin")
        self.assertTrue(os.path.exists(name))

    def test_2_seek(self):
        for extra, address in ((["-H", "Range: bytes=1000-"], self.address),
                               ([], self.address + "?start=1000")):
            with self.subTest(address=address, extra=extra):
                rc, head, body = self.play(address, *extra)
                # The whole length is announced, a seek sends less: curl calls that a partial file.
                self.assertEqual(rc, 18)
                self.assertEqual(head, answer_header(SIZE))
                self.assertTrue(body == PREAMBLE + self.data[1000:], f"{len(body)} bytes")

    def test_3_ffprobe_through_the_proxy(self):
        def probe(*args):
            r = subprocess.run(["ffprobe", "-v", "error", "-seekable", "0", *args, "-count_frames",
                                "-show_entries", "stream=codec_name,nb_read_frames", "-of", "csv"],
                               capture_output=True, timeout=90)
            return r.returncode, r.stdout, r.stderr

        address = f"http://127.0.0.1:{self.nginx_port}/v/e2e/b.flv"
        expected = probe(self.encoded)
        self.assertEqual(expected[0], 0)
        self.assertTrue(expected[1])
        rc, out, err = probe("-http_proxy", f"http://127.0.0.1:{self.proxy_port}", address)
        self.assertEqual((rc, out, err), (0, expected[1], b""))

    def player(self, address, *mode, timeout=60):
        r = subprocess.run([PY, os.path.join(TESTING, "players.py"), "--proxy", str(self.proxy_port), address,
                            "--timeout", str(timeout), *mode], capture_output=True, timeout=timeout + 10, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout.strip().splitlines()[-1])

    def test_4_stall(self):
        address = f"http://127.0.0.1:{self.nginx_port}/v/e2e/c.flv"
        size = os.path.getsize(self.big)
        # Stops reading: closed once it has refused data for more than 6 s, well within 20 s.
        stopped = self.player(address, "stop", "--after", "100000", "--wait", "20")
        self.assertTrue(stopped["eof"], stopped)
        self.assertLess(stopped["body"], size, stopped)
        # Pauses 3 s and resumes: gets it all.
        paused = self.player(address, "pause", "--after", "100000", "--pause", "3", timeout=120)
        self.assertEqual(paused["body"], size, paused)

    def test_5_leaving(self):
        address = f"http://127.0.0.1:{self.nginx_port}/s/e2e/d.flv"
        partial = os.path.join(self.cache, cache_name(address) + ".core.tmp")
        sock = socket.create_connection(("127.0.0.1", self.proxy_port), timeout=10)
        try:
            sock.sendall(f"GET {address} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
            got = 0
            deadline = time.monotonic() + 30
            # Past the first 2 MiB unit: the engine keeps a partial file in memory until then.
            while got < 3000000 and time.monotonic() < deadline:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                got += len(chunk)
            self.assertGreaterEqual(got, 3000000)
            self.assertTrue(wait_until(lambda: os.path.exists(partial), 5), sorted(os.listdir(self.cache)))
        finally:
            sock.close()
        self.assertTrue(wait_until(lambda: not os.path.exists(partial), 10), sorted(os.listdir(self.cache)))

    def test_6_replacement(self):
        first_address = f"http://127.0.0.1:{self.nginx_port}/s/e2e/e.flv"
        # Another query, another directory: the same movie.
        second_address = f"http://127.0.0.1:{self.nginx_port}/s/x/e.flv?again=1"
        out = os.path.join(self.tmp.name, "second")
        size = os.path.getsize(self.replaced)
        # A slow reader with a small receive buffer, so that little is queued for it when closed.
        first = socket.socket()
        first.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
        first.settimeout(1)
        second = None
        try:
            first.connect(("127.0.0.1", self.proxy_port))
            first.sendall(f"GET {first_address} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
            got = 0
            t_end = time.monotonic() + 2
            while time.monotonic() < t_end:
                try:
                    chunk = first.recv(8192)
                except socket.timeout:
                    continue
                self.assertTrue(chunk, "closed before the second request")
                got += len(chunk)
                time.sleep(0.04)
            self.assertGreater(got, 0)
            t0 = time.monotonic()
            second = subprocess.Popen([PY, os.path.join(TESTING, "players.py"), "--proxy", str(self.proxy_port),
                                       second_address, "--timeout", "60", "--out", out, "paced", "--rate",
                                       "100000000"], stdout=subprocess.PIPE, text=True)
            eof = False
            while not eof and time.monotonic() - t0 < 5:
                try:
                    chunk = first.recv(65536)
                except socket.timeout:
                    continue
                except ConnectionResetError:
                    chunk = b""
                eof = not chunk
                got += len(chunk)
            self.assertTrue(eof, "the replaced player was not closed within 5 s")
            self.assertLess(got, size)
            second_out, _ = second.communicate(timeout=70)
            result = json.loads(second_out.strip().splitlines()[-1])
            self.assertEqual(result["body"], size, result)
            with open(out, "rb") as f, open(self.replaced, "rb") as g:
                self.assertTrue(f.read() == g.read())
        finally:
            first.close()
            if second and second.poll() is None:
                second.kill()
                second.communicate()

    def test_7_without_the_trimmer(self):
        # The same stack from a copy of the program folder that lacks the trimmer: the server
        # starts, does not trim (and says nothing about it), and streams as before.
        programs = os.path.join(self.tmp.name, "programs")
        program_folder_without(programs, "libDiskWarden.so")
        cache = os.path.join(self.tmp.name, "cache-untrimmed")
        untouched = over_limit_cache(cache)
        stack = Proc([os.path.join(programs, "va_stack"), cache], env=self.env, stdin=None)
        rc = None
        try:
            proxy_port = int(stack.expect("proxy port ").split()[-1])
            libraries = mapped_libraries(stack.p.pid)
            self.assertNotIn("libDiskWarden.so", libraries)
            for name in ("libplatform.so", "libDataVault.so", "libcore.so", "libproxy.so", "libStreamGate.so"):
                self.assertEqual(libraries.get(name), os.path.realpath(programs), name)
            rc_curl, head, body = self.play(self.address, proxy_port=proxy_port)
            self.assertEqual(rc_curl, 0)
            self.assertEqual(head, answer_header(SIZE))
            self.assertTrue(body == self.data, f"body of {len(body)} bytes differs from the file")
            name = os.path.join(cache, cache_name(self.address))
            self.assertTrue(wait_until(lambda: os.path.exists(name), 20), sorted(os.listdir(cache)))
            self.assertTrue(all(os.path.getsize(p) == 800 * 1024 * 1024 for p in untouched))
            with open(os.path.join(cache, "notes.txt")) as f:
                self.assertEqual(f.read(), "mine\n")
        finally:
            rc = stack.stop()
        self.assertEqual(rc, 0, stack.errors[-20:])
        self.assertFalse([line for line in stack.errors if "DiskWarden" in line], stack.errors[-20:])

if __name__ == "__main__":
    unittest.main()
