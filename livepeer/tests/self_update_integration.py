"""The live peer service updating itself and reporting a crash, run from a temporary program
folder (our runner or crash host beside copies of libplatform.so and liblivepeer.so) against nginx
on loopback and the statistics fixture as crash receiver. Binds the fixed ports 32768, 1936 and
5255 (ctest resource locks)."""
import json
import os
import queue
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
TESTING = os.path.join(HERE, "..", "..", "testing")
sys.path.insert(0, TESTING)
sys.path.insert(0, os.path.join(TESTING, "python"))
import netns  # noqa: E402
from orvo_testing import Proc, curl, wait_ports_free, wait_until  # noqa: E402

BIN = os.environ["ORVO_BIN_DIR"]
PYTHON = "/usr/bin/python3"
DEAD = "127.0.0.1:9"
CREATE = ("/?cmd=create&broker={d}&tracker={d}&time_server={d}&http_source=http://{d}/live/&dts={d}"
          "&program_id=prog&stream_id=dead").format(d=DEAD)
PARAMETERS = "/?cmd=query_parameters&program_id=prog&stream_id=dead"
README_TIME = 981173106  # 2001-02-03 04:05:06 UTC


def control(path):
    return curl("http://127.0.0.1:32768" + path, timeout=5)


def read(path):
    with open(path, "rb") as f:
        return f.read()


class Fixture:
    """A testing/ fixture that prints "port <n>" and "log <path>" and ends when its stdin closes."""

    def __init__(self, script, *args):
        self.proc = Proc([PYTHON, os.path.join(TESTING, script), *args])
        self.port = int(self.proc.expect("port ").split()[1])
        self.log = self.proc.expect("log ").split(" ", 1)[1]

    def lines(self):
        """The log's complete lines so far."""
        out = []
        try:
            with open(self.log, encoding="latin-1") as f:
                for line in f:
                    if not line.endswith("\n"):
                        break  # still being written
                    out.append(line.rstrip("\n"))
        except OSError:
            pass
        return out

    def rows(self):
        """The log's JSON rows, for a fixture that writes one per request."""
        return netns.JsonLines(self.log).rows()

    def count(self, text):
        return sum(1 for line in self.lines() if text in line)

    def close(self):
        self.proc.finish()


class SelfUpdateTest(unittest.TestCase):
    def setUp(self):
        if wait_ports_free((32768, 1936, 5255)):
            self.fail("port 32768, 1936 or 5255 is in use on 127.0.0.1: the service and the receiver bind them")
        self.tmp = tempfile.mkdtemp(prefix="orvo-update-")
        self.prog = os.path.join(self.tmp, "prog")
        os.mkdir(self.prog)
        for name in ("livepeer_runner", "livepeer_crash_host", "libplatform.so", "liblivepeer.so"):
            shutil.copy2(os.path.join(BIN, name), self.prog)
        self.lib = os.path.join(self.prog, "liblivepeer.so")
        # The service's firewall records go to a store of the test's own.
        self.registry = os.path.join(self.tmp, "registry")
        self.original = read(self.lib)
        self.root = os.path.join(self.tmp, "site")
        os.makedirs(os.path.join(self.root, "pkg"))
        self.nginx = Fixture("nginx_runner.py", "--root", self.root)
        self.runner = None

    def tearDown(self):
        if self.runner:
            self.runner.stop()
        self.nginx.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    # --- helpers ---------------------------------------------------------------------------------

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.nginx.port, path)

    def page(self, version, package, rules=True):
        text = "[BC_CORE_VERSION]\ncore_version=%s\nurl=%s\n" % (version, self.url(package))
        if rules:
            text += "[RULES]\ndelay_limit=300\ndelay_last=600\n"
        with open(os.path.join(self.root, "bc_core_update.htm"), "w") as f:
            f.write(text)

    def package(self, name, items):
        path = os.path.join(self.root, "pkg", name)
        subprocess.run([PYTHON, os.path.join(TESTING, "zip_maker.py"), "--out", path,
                        "--description", json.dumps({"items": items})], check=True, timeout=60)
        return path

    @staticmethod
    def packaged_library(path):
        with zipfile.ZipFile(path) as z:
            return z.read("new_version.dll")

    def swapped_in(self, package):
        want = self.packaged_library(package)
        return lambda: read(self.lib) == want

    def start(self, **env):
        environment = dict(os.environ, ORVO_LIVE_UPDATE_HOST="127.0.0.1:%d" % self.nginx.port,
                           ORVO_REGISTRY_DIR=self.registry)
        environment.update(env)
        self.runner = Proc([os.path.join(self.prog, "livepeer_runner")], env=environment, stdin=subprocess.DEVNULL)
        self.output = []
        self.line("running")

    def line(self, prefix, timeout=20):
        """The first line of the runner's output that starts with prefix; the update may print
        before the runner's own "running"."""
        for line in self.output:
            if line.startswith(prefix):
                return line
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                line = self.runner.lines.get(timeout=deadline - time.monotonic())
            except (queue.Empty, ValueError):
                continue
            if line is None:
                break
            self.output.append(line)
            if line.startswith(prefix):
                return line
        self.fail("no line starting %r; saw %s; stderr %s" % (prefix, self.output, self.runner.errors[-20:]))

    def rest_of_output(self, runner):
        """Every line of a stopped runner's output."""
        while (line := runner.lines.get(timeout=5)) is not None:
            self.output.append(line)
        return self.output

    def stop(self):
        self.assertEqual(self.runner.stop(), 0)
        self.runner = None

    def requests(self, path):
        time.sleep(0.2)  # nginx logs a request just after its answer
        return self.nginx.count('"GET %s HTTP/1.1"' % path)

    def new_files(self):
        return sorted(set(os.listdir(self.prog)) - {"livepeer_runner", "livepeer_crash_host", "libplatform.so",
                                                     "liblivepeer.so"})

    def stream_gone_within(self, seconds):
        rc, _ = control(CREATE)
        self.assertEqual(rc, 0)
        return wait_until(lambda: control(PARAMETERS)[0] == 52, timeout=seconds, step=0.1)

    # --- tests -----------------------------------------------------------------------------------

    def test_update_end_to_end(self):
        self.page("22", "/pkg/v22.zip")
        package = self.package("v22.zip", [
            {"name": "new_version.dll", "library": self.lib, "version": "22"},
            {"name": "data/sub/readme.txt", "text": "read me", "ut": {"flags": 1, "times": [README_TIME]}},
            {"name": "data/ro.txt", "text": "read only", "readonly": True},
        ])
        self.start()
        self.assertTrue(wait_until(self.swapped_in(package), timeout=10), self.runner.errors[-20:])
        self.assertEqual(read(os.path.join(self.prog, "liblivepeer.so.21")), self.original)
        self.assertNotEqual(read(self.lib), self.original)
        self.assertEqual(self.new_files(), ["data", "liblivepeer.so.21"])
        readme = os.stat(os.path.join(self.prog, "data", "sub", "readme.txt"))
        self.assertEqual(int(readme.st_mtime), README_TIME)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.prog, "data", "ro.txt")).st_mode), 0o444)
        self.assertEqual(self.requests("/bc_core_update.htm?"), 1)
        self.assertEqual(self.requests("/pkg/v22.zip"), 1)

        # The page's rules reached the registry: a lone idle stream goes after 600 ms.
        self.assertTrue(self.stream_gone_within(3), "the stream outlived delay_last")

        # The next start runs the new library and finds nothing newer.
        self.stop()
        self.start()
        rc, out = control("/?cmd=query_version")
        self.assertEqual(rc, 0)
        self.assertIn(b">22</body>", out)
        self.assertTrue(wait_until(lambda: self.requests("/bc_core_update.htm?") == 2, timeout=10))
        time.sleep(1)
        self.assertEqual(self.requests("/pkg/v22.zip"), 1)
        self.assertEqual(self.new_files(), ["data", "liblivepeer.so.21"])

    def test_page_without_rules_keeps_the_stream(self):
        self.page("21", "/pkg/v22.zip", rules=False)
        self.start()
        self.assertTrue(wait_until(lambda: self.requests("/bc_core_update.htm?") == 1, timeout=10))
        self.assertFalse(self.stream_gone_within(3))
        self.assertEqual(control(PARAMETERS)[0], 0)
        self.assertEqual(self.requests("/pkg/v22.zip"), 0)

    def test_hostile_packages_leave_the_folder_as_it_was(self):
        """Refused packages: nothing they unpacked stays beside the library, the file an item
        would have replaced is back, the zip stays."""
        new_library = {"name": "new_version.dll", "library": self.lib, "version": "22"}
        written = [new_library, {"name": "data/sub/readme.txt", "text": "read me"},
                   {"name": "notes.txt", "text": "theirs"}]
        rows = [
            ("refused names", [{"name": "/abs", "text": "allowed"}, new_library, {"name": "../up", "text": "1"},
                               {"name": "a/../../up2", "text": "2"}, {"name": "..\\up3", "text": "3"}]),
            # 520 KiB that inflate past the 512 MiB cap, in the middle of the last item.
            ("zip bomb", written + [{"name": "data/bomb.bin", "zeros": (512 << 20) + (1 << 20), "deflate": True}]),
            ("bad item", written + [{"name": "data/broken.bin", "text": "x" * 1000, "bad_crc": True}]),
            ("item naming the library", written + [{"name": "liblivepeer.so", "text": "evil"}]),
        ]
        notes = os.path.join(self.prog, "notes.txt")
        with open(notes, "w") as f:
            f.write("mine")
        self.page("22", "/pkg/v22.zip")
        for what, items in rows:
            with self.subTest(what):
                self.package("v22.zip", items)
                self.start()
                try:
                    self.line("self-update failed: unzip", timeout=60)
                    self.assertEqual(sorted(os.listdir(self.tmp)), ["prog", "registry", "site"])
                    self.assertEqual(self.new_files(), ["notes.txt", "version_0022.zip"])
                    self.assertEqual(read(notes), b"mine")
                    self.assertEqual(read(self.lib), self.original)
                finally:
                    self.stop()
                    for name in self.new_files():
                        path = os.path.join(self.prog, name)
                        if os.path.isdir(path):
                            shutil.rmtree(path)
                        elif name != "notes.txt":
                            os.unlink(path)

    def test_unusable_key_keeps_the_rules_and_installs_nothing(self):
        junk = os.path.join(self.tmp, "junk.pem")
        with open(junk, "w") as f:
            f.write("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n")
        self.page("22", "/pkg/v22.zip")
        self.package("v22.zip", [{"name": "new_version.dll", "library": self.lib, "version": "22"}])
        for key in (os.path.join(self.tmp, "missing.pem"), junk):
            with self.subTest(key):
                self.start(ORVO_LIVE_UPDATE_KEY=key)
                runner = self.runner
                try:
                    self.line("self-update failed: key", timeout=10)
                    # The page's rules reached the registry: a lone idle stream goes after 600 ms.
                    self.assertTrue(self.stream_gone_within(3), "the stream outlived delay_last")
                finally:
                    self.stop()
                self.assertEqual([line for line in self.rest_of_output(runner) if key in line],
                                 ["self-update failed: key: cannot use the update key " + key])
                self.assertEqual(self.requests("/pkg/v22.zip"), 0)
                self.assertEqual(read(self.lib), self.original)
                self.assertEqual(self.new_files(), [])

    def test_signed_update(self):
        keys = os.path.join(self.tmp, "keys")
        os.mkdir(keys)

        def key(name):
            private = os.path.join(keys, name + ".pem")
            subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", private], check=True, timeout=30)
            subprocess.run(["openssl", "pkey", "-in", private, "-pubout", "-out", private + ".pub"], check=True,
                           timeout=30)
            return private

        def sign(private, path):
            subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", private, "-in", path, "-out",
                            path + ".sig"], check=True, timeout=30)

        publisher, stranger = key("publisher"), key("stranger")
        items = [{"name": "new_version.dll", "library": self.lib, "version": "22"}]

        # Signed by another key: nothing installed, package and signature fetched once each.
        self.page("22", "/pkg/v22.zip")
        sign(stranger, self.package("v22.zip", items))
        self.start(ORVO_LIVE_UPDATE_KEY=publisher + ".pub")
        self.line("self-update failed: signature", timeout=10)
        self.assertEqual(read(self.lib), self.original)
        self.assertEqual(self.new_files(), [])
        self.assertEqual(self.requests("/pkg/v22.zip"), 1)
        self.assertEqual(self.requests("/pkg/v22.zip.sig"), 1)
        self.stop()

        # Signed by the publisher: installed.
        package = self.package("v22.zip", items)
        sign(publisher, package)
        self.start(ORVO_LIVE_UPDATE_KEY=publisher + ".pub")
        self.assertTrue(wait_until(self.swapped_in(package), timeout=30), self.runner.errors[-20:])
        self.assertEqual(read(os.path.join(self.prog, "liblivepeer.so.21")), self.original)

    def test_unreachable_update_hosts(self):
        # A port nobody listens on.
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        refused = probe.getsockname()[1]
        probe.close()
        self.start(ORVO_LIVE_UPDATE_HOST="127.0.0.1:%d" % refused)
        time.sleep(2)
        rc, out = control("/?cmd=query_version")
        self.assertEqual(rc, 0)
        self.assertIn(b">21</body>", out)
        self.stop()

        # One that accepts and closes at once.
        server = socket.socket()
        server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        server.bind(("127.0.0.1", 0))
        server.listen(16)
        server.settimeout(0.2)
        accepted = []
        done = threading.Event()

        def accept():
            while not done.is_set():
                try:
                    conn, _ = server.accept()
                except OSError:
                    continue
                accepted.append(time.monotonic())
                conn.close()

        thread = threading.Thread(target=accept, daemon=True)
        thread.start()
        try:
            self.start(ORVO_LIVE_UPDATE_HOST="127.0.0.1:%d" % server.getsockname()[1])
            self.assertTrue(wait_until(lambda: accepted, timeout=10))
            first = accepted[0]
            time.sleep(5)
            self.assertLessEqual(len([t for t in accepted if t - first < 5]), 6)
            rc, out = control("/?cmd=query_version")
            self.assertEqual(rc, 0)
            self.assertIn(b">21</body>", out)
        finally:
            done.set()
            thread.join(timeout=5)
            server.close()

    def test_crash_end_to_end(self):
        receiver = Fixture("stats_server.py", "--port", "5255")
        try:
            env = dict(os.environ, ORVO_LIVE_CRASH_HOST="127.0.0.1", ORVO_REGISTRY_DIR=self.registry,
                       ASAN_OPTIONS="allow_user_segv_handler=1:symbolize=0")
            host = Proc([os.path.join(self.prog, "livepeer_crash_host")], env=env, stdin=subprocess.DEVNULL)
            code = host.stop(None, timeout=30)
            report = os.path.join(self.prog, "liblivepeer.RPT")
            self.assertTrue(os.path.exists(report), host.errors[-20:])
            text = read(report)
            self.assertIn(b"Exception code: C0000005 ACCESS_VIOLATION\r\n", text)
            self.assertIn(b"\r\nCall stack:\r\n", text)
            def posts():
                return [(r["request"], r.get("body", "").encode("latin-1")) for r in receiver.rows()
                        if r["request"].startswith("POST / ")]
            self.assertTrue(wait_until(lambda: posts(), timeout=5))
            self.assertEqual(posts(), [("POST / HTTP/1.1", text)])
            self.assertIn(code, (1, -signal.SIGSEGV))
        finally:
            receiver.close()


if __name__ == "__main__":
    unittest.main()
