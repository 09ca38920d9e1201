#!/usr/bin/python3
"""The accelerator end to end: the shell driver loads the real bridge, which starts OrvoVAClient;
the host registers, loads the pace controller, the engine, the proxy stand-in and the stream
server, and a player (curl) gets nginx's FLVs through the proxy while the shell's callbacks see
the tips and status records. Loopback only; every wait is bounded.

Environment: ORVO_BIN_DIR names the build's program folder; PYTHONPATH holds testing/bridge and
the generated loader_server_pb2."""
import hashlib
import os
import shutil
import struct
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TESTING = os.path.join(HERE, "..", "..", "..", "testing")
sys.path.insert(0, TESTING)
from accel_stack import HOST_FILES, LAUNCH, PROXY_PORT, PY, AccelStack, SANITIZER_MARKS  # noqa: E402
from bridge_support import (VA_ID, Driver, Sandbox, _place, bin_dir, config_text,  # noqa: E402
                            free_udp_port, raw_of, record_text, wait_until)
from synthetic_flv import synthetic_flv  # noqa: E402

CREATE_OK = "va protobuf create ok!"
CLOSED = "va close..."
SPLIT_FAILED = "拆分命令行参数失败！"
TITLE = "奥沃网提示您"
STARTED = "开始加速了！"
MAXIMUM = "加速到最大值了！"
PREAMBLE = bytes([0x46, 0x4C, 0x56, 0x01, 0x05, 0, 0, 0, 0x09, 0, 0, 0, 0x09])
FIVE = ["m%d.flv" % i for i in range(5)]


def cache_name(address):
    """The cache file's name, computed here independently of the libraries."""
    head, _, file_part = address.rsplit("?", 1)[0].rpartition("/")
    return hashlib.md5(("/%s/%s" % (head[head.rfind("/") + 1:], file_part)).encode()).hexdigest() + ".flv"


def va_fields(line):
    """The named values of a VA_STATUS line."""
    return dict(kv.split("=", 1) for kv in line.split()[1:] if "=" in kv)


def balloons(driver):
    return [(record_text(raw_of(l), 0), record_text(raw_of(l), 2048), i)
            for i, l in enumerate(driver.out.lines) if l.startswith("BALLOONHINT ")]


def statuses(driver):
    return [(va_fields(l), i) for i, l in enumerate(driver.out.lines) if l.startswith("VA_STATUS ")]


class Accelerator(unittest.TestCase):
    """Scenario A: one stack, the steps in order."""

    @classmethod
    def setUpClass(cls):
        # Over 2 MiB, so that the engine's partial file reaches the disk; at 4 MB/s it spans a few of
        # the engine's once-a-second status updates.
        videos = {"a.flv": lambda p: subprocess.run(
            [PY, os.path.join(TESTING, "media.py"), "flv", "--out", p, "--seconds", "12"],
            check=True, timeout=300)}
        for i, name in enumerate(FIVE):
            videos[name] = lambda p, i=i: synthetic_flv(p, 24 * 1024 * 1024, seed=10 + i)
        cls.stack = AccelStack(videos)
        with open(cls.stack.files["a.flv"], "rb") as f:
            cls.data = f.read()
        cls.d = cls.stack.start_driver()

    @classmethod
    def tearDownClass(cls):
        cls.stack.close()

    def setUp(self):
        self.s = self.stack

    def curl(self, address, *extra, timeout=60):
        out = os.path.join(self.s.box.root, "out")
        if os.path.exists(out):
            os.unlink(out)
        rc, _ = self.s.run_pumped(["curl", "-sS", "--max-time", str(timeout), "-x",
                                   "http://127.0.0.1:%d" % PROXY_PORT, *extra, address, "-o", out],
                                  timeout + 10)
        with open(out, "rb") if os.path.exists(out) else open(os.devnull, "rb") as f:
            return rc, f.read()

    def running(self, expected):
        return wait_until(lambda: self.d.command("getVAIsRunning") == expected, 20, self.d, 0.1)

    def assert_clean(self):
        self.assertEqual(self.s.sanitizer_lines(), [])

    def test_1_started_by_the_bridge(self):
        self.assertIsNone(self.d.wait_err(CREATE_OK, timeout=0))
        self.assertEqual(self.d.command("startVA"), "done")
        self.assertTrue(self.running("true"))
        self.assertIsNotNone(self.d.wait_err(CREATE_OK, timeout=30), self.d.err.lines[-20:])
        self.assertEqual(len(self.s.host_pids()), 1)
        self.assertFalse(self.s.mutex_free())
        # The proxy answers 503 until the stream server observes it; the engine, started right
        # after, reports its cache scan of the ini's folder.
        self.assertIsNotNone(self.d.wait_err("the cache scan of %s/ ended" % self.s.cache, timeout=30),
                             self.d.err.lines[-20:])

    def test_2_play_through_the_proxy(self):
        address = self.s.url("a.flv", "s")
        before = len(self.d.out.lines)
        rc, body = self.curl(address)
        self.assertEqual(rc, 0)
        self.assertTrue(body == self.data, "body of %d bytes differs from the file" % len(body))
        out = os.path.join(self.s.box.root, "out")
        probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name",
                                "-of", "csv", out], capture_output=True, timeout=60)
        self.assertEqual((probe.returncode, probe.stderr), (0, b""))
        self.assertIn(b"flv", probe.stdout)
        # Fetched into the ini's folder.
        name = os.path.join(self.s.cache, cache_name(address))
        self.assertTrue(wait_until(lambda: os.path.exists(name), 20, self.d), os.listdir(self.s.cache))

        # The tip first, then records of this download; a record with count 0 once it is gone.
        sizes = lambda: [(f, i) for f, i in statuses(self.d)
                         if i >= before and f["http_accelerator_count"] == "1"
                         and f["total_filelength"] == str(len(self.data))]
        self.assertTrue(wait_until(sizes, 10, self.d), self.d.out.lines[before:])
        tips = [(t, c, i) for t, c, i in balloons(self.d) if i >= before]
        self.assertTrue(tips, self.d.out.lines[before:])
        self.assertEqual(tips[0][:2], (TITLE, STARTED))
        self.assertLess(tips[0][2], sizes()[0][1])
        last = sizes()[-1][1]
        self.assertTrue(wait_until(lambda: [f for f, i in statuses(self.d)
                                            if i > last and f["http_accelerator_count"] == "0"],
                                   20, self.d), self.d.out.lines[last:])

    def test_3_play_at_an_offset(self):
        rc, body = self.curl(self.s.url("a.flv"), "-H", "Range: bytes=1000-")
        # The whole length is announced, a seek sends less: curl calls that a partial file.
        self.assertEqual(rc, 18)
        self.assertTrue(body == PREAMBLE + self.data[1000:], "%d bytes" % len(body))

    def test_4_five_at_once(self):
        before = len(self.d.out.lines)
        out = os.path.join(self.s.box.root, "five")
        os.makedirs(out, exist_ok=True)
        players = [subprocess.Popen(["curl", "-sS", "--max-time", "60", "-x",
                                     "http://127.0.0.1:%d" % PROXY_PORT, self.s.url(name, "s"),
                                     "-o", os.path.join(out, name)],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                   for name in FIVE]
        try:
            got = wait_until(lambda: [t for t in balloons(self.d) if t[2] >= before and t[1] == MAXIMUM],
                             40, self.d)
            self.assertTrue(got, self.d.out.lines[before:])
            self.assertEqual(got[0][0], TITLE)
            self.assertTrue(wait_until(lambda: all(p.poll() is not None for p in players), 60, self.d))
            for name, p in zip(FIVE, players):
                self.assertEqual(p.returncode, 0, name)
                with open(os.path.join(out, name), "rb") as f, open(self.s.files[name], "rb") as g:
                    self.assertTrue(f.read() == g.read(), name)
        finally:
            for p in players:
                if p.poll() is None:
                    p.kill()
                p.wait()

    def test_5_second_host_exits_1(self):
        first, = self.s.host_pids()
        with open("/proc/%d/cmdline" % first, "rb") as f:
            argv = f.read().rstrip(b"\0").split(b"\0")
        self.assertEqual(argv[1:], [self.s.host_line().encode()])
        creates = self.d.err_count(CREATE_OK)
        second = self.s.start_host(*[a.decode() for a in argv[1:]])
        out, err = second.communicate(timeout=30)
        self.assertEqual(second.returncode, 1)
        self.assertNotIn(CREATE_OK, err.decode("utf-8", "replace"))
        self.d.pump(0.5)
        self.assertEqual(self.d.err_count(CREATE_OK), creates)
        # The first still streams, and is still registered (stopVA below reaches it).
        self.assertEqual(self.s.host_pids(), [first])
        rc, body = self.curl(self.s.url("a.flv"))
        self.assertEqual(rc, 0)
        self.assertTrue(body == self.data)

    def test_6_stop_va(self):
        pid, = self.s.host_pids()
        self.assertEqual(self.d.command("stopVA"), "done")
        self.assertIsNotNone(self.d.wait_err(CLOSED, timeout=20))
        self.assertTrue(self.running("false"))
        self.assertTrue(wait_until(lambda: not os.path.exists("/proc/%d" % pid), 20, self.d))
        self.assertTrue(self.s.mutex_free())
        self.assert_clean()

    def test_7_start_again_then_fini(self):
        self.assertEqual(self.d.command("startVA"), "done")
        self.assertTrue(self.running("true"))
        self.assertTrue(self.d.wait_err_count(CREATE_OK, 2, timeout=30))
        pid, = self.s.host_pids()
        self.assertEqual(self.d.command("Fini"), "done")
        self.assertTrue(self.d.wait_err_count(CLOSED, 2, timeout=20))
        self.assertTrue(wait_until(lambda: not os.path.exists("/proc/%d" % pid), 20, self.d))
        self.assertTrue(self.s.mutex_free())
        self.assertEqual(self.d.finish(), 0)
        self.assert_clean()


class HostOnTheRealBridge(unittest.TestCase):
    """Scenario B: hosts the test starts itself, naming the real bridge's port. Their pace
    controller is the stand-in that fills ten distinct values and makes every update call."""

    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.cleanup)
        for f in HOST_FILES:
            if f != "libPaceCtl.so":
                _place(os.path.join(bin_dir(), f), os.path.join(self.box.program_dir, f))
        shutil.copy2(os.path.join(bin_dir(), "libvaclient_fake_pacectl.so"),
                     os.path.join(self.box.program_dir, "libPaceCtl.so"))
        self.home = os.path.join(self.box.root, "home")
        cache = os.path.join(self.box.root, "cache")
        os.makedirs(self.home)
        os.makedirs(cache)
        self.box.extra_env["HOME"] = self.home
        os.makedirs(self.box.client_dir, exist_ok=True)
        with open(os.path.join(self.box.client_dir, "Orvo.ini"), "w") as f:
            f.write("[PATH]\nOrvoP2SP_path=%s\n" % cache)
        self.port = free_udp_port()
        self.box.write_config(config_text(port=str(self.port), live_follow="false", va_follow="false"))
        self.d = Driver(self.box, timeout=30)
        self.addCleanup(self.d.kill)
        self.assertTrue(self.d.wait_init())
        self.hosts = []
        self.addCleanup(self.kill_hosts)

    def kill_hosts(self):
        for p in self.hosts:
            if p.poll() is None:
                p.kill()
                p.wait(10)

    def host(self, *args):
        p = subprocess.Popen([os.path.join(self.box.program_dir, "OrvoVAClient"), *args],
                             env=self.box.env(), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.hosts.append(p)
        return p

    def test_fini_ends_the_session(self):
        p = self.host(LAUNCH % (self.port, VA_ID, self.d.proc.pid))
        self.assertTrue(wait_until(lambda: len(self.d.out_lines("BALLOONHINT ")) == 2
                                   and self.d.out_lines("VA_STATUS "), 20, self.d), self.d.out.lines)
        tips = [raw_of(l) for l in self.d.out_lines("BALLOONHINT ")]
        self.assertEqual([(record_text(r, 0), record_text(r, 2048)) for r in tips],
                         [(TITLE, STARTED), (TITLE, MAXIMUM)])
        status, = self.d.out_lines("VA_STATUS ")
        # The shell's record is in message order, whatever order the host's record has.
        self.assertEqual(raw_of(status), struct.pack("<fIffIIIQQQ", 1.5, 2, 2.25, 3.75, 4, 5, 6,
                                                     0x100000007, 8, 9))
        self.assertIsNone(p.poll())
        self.assertEqual(self.d.command("Fini"), "done")
        _, err = p.communicate(timeout=20)
        err = err.decode("utf-8", "replace")
        self.assertEqual(p.returncode, 0, err[-2000:])
        self.assertIn(CREATE_OK, err)
        self.assertIn(CLOSED, err)
        self.assertFalse([l for l in err.splitlines() if any(m in l for m in SANITIZER_MARKS)])
        self.assertEqual(self.d.finish(), 0)

    def test_bad_command_lines(self):
        good = LAUNCH % (self.port, VA_ID, self.d.proc.pid)
        for args in ([good.replace("ModuleGUID:", "ModuleID:")],
                     ["ServicePort:%d;ServiceIP:127.0.0.1;ModuleGUID:%d;FlashName:tv;ProcessID:1"
                      % (self.port, VA_ID)]):
            with self.subTest(args=args):
                p = self.host(*args)
                _, err = p.communicate(timeout=20)
                err = err.decode("utf-8", "replace")
                self.assertEqual(p.returncode, 1)
                self.assertIn(SPLIT_FAILED, err)
                self.assertNotIn(CREATE_OK, err)
        self.d.pump(0.5)
        self.assertEqual(self.d.out_lines("BALLOONHINT ") + self.d.out_lines("VA_STATUS "), [])
        self.assertEqual(self.d.finish(), 0)


if __name__ == "__main__":
    unittest.main()
