"""The install probe as a new user meets it: registered as a service of the store in a registry
folder of its own, started and stopped with service_control, probed with curl while silent clients
hang on, started by hand, and unregistered while it runs. Binds the fixed port 35682."""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "testing", "python"))
from orvo_testing import adopt_orphans, curl, port_open, wait_child, wait_ports_free, wait_until  # noqa: E402
from probe_integration import ACCEPTED, connect_silently  # noqa: E402

BIN = os.environ["ORVO_BIN_DIR"]
PROBE = os.path.join(BIN, "OrvoClient")
PORT = 35682
APPID = "{9BF2EA49-9E67-4D48-AB36-7F5AA5D9A520}"
RECORD = "SYSTEM\\CurrentControlSet\\Services\\OrvoClient"


class ProbeService(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The service's process outlives service_control, which started it: adopt it.
        adopt_orphans()

    def setUp(self):
        if wait_ports_free((PORT,)):
            self.fail("port %d is already in use on 127.0.0.1" % PORT)
        self.dir = tempfile.mkdtemp(prefix="orvo-reg-")
        self.env = dict(os.environ, ORVO_REGISTRY_DIR=self.dir)
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            c.close()
        self.run_tool(PROBE, "/UnregServer")
        pid = self.host_pid()
        if pid:
            try:
                os.kill(pid, 9)
            except ProcessLookupError:
                pass
        try:
            while os.waitpid(-1, os.WNOHANG)[0] > 0:
                pass
        except ChildProcessError:
            pass
        shutil.rmtree(self.dir, ignore_errors=True)

    def run_tool(self, *argv):
        return subprocess.run(list(argv), env=self.env, capture_output=True, text=True, timeout=30)

    def control(self, command):
        r = self.run_tool(os.path.join(BIN, "service_control"), command, "OrvoClient")
        return r.returncode, r.stdout.split("\n"), r.stderr

    def reg(self, hive, key, name):
        r = self.run_tool(os.path.join(BIN, "regtool"), "get", hive, key, name)
        return r.stdout.rstrip("\n") if r.returncode == 0 else None

    def host_pid(self):
        try:
            with open(os.path.join(self.dir, "services", "orvoclient.host")) as f:
                return int(dict(p.split("=", 1) for p in f.read().split())["pid"])
        except (OSError, KeyError, ValueError):
            return 0

    def accepted(self):
        try:
            with open(os.path.join(self.dir, "services", "orvoclient.out"), encoding="utf-8") as f:
                return f.read().count(ACCEPTED)
        except OSError:
            return 0

    def wait_exit(self, pid, timeout=10.0):
        code = wait_child(pid, timeout)
        if code is None:
            self.fail("the service's process did not end within %.0f s" % timeout)
        return code

    @staticmethod
    def states(lines):
        return [line.split()[1] for line in lines if line and line.split()[0].isdigit() and line.split()[1] != "exit"]

    def start_service(self):
        started = time.monotonic()
        code, lines, err = self.control("start")
        self.assertEqual(code, 0, (lines, err))
        self.assertEqual(self.states(lines), ["START_PENDING", "RUNNING"])
        self.assertTrue(wait_until(lambda: port_open(PORT), timeout=10))
        self.assertLess(time.monotonic() - started, 20)
        return self.host_pid()

    def test_register_run_stop_and_unregister(self):
        r = self.run_tool(PROBE, "/Service")
        self.assertEqual(r.returncode, 0, r.stderr)
        want = {
            "Type": "dword 16",
            "Start": "dword 2",
            "ErrorControl": "dword 0",
            "DisplayName": "sz OrvoClient",
            "Description": "sz 用来判断奥沃客户端是否已经安装",
            "ImagePath": 'expand_sz "%s"' % os.path.realpath(PROBE),
        }
        for name, value in want.items():
            self.assertEqual(self.reg("HKLM", RECORD, name), value, name)
        self.assertEqual(self.reg("HKCR", "AppID\\" + APPID, ""), "sz OrvoClient")
        self.assertEqual(self.reg("HKCR", "AppID\\" + APPID, "LocalService"), "sz OrvoClient")
        self.assertEqual(self.reg("HKCR", "AppID\\OrvoClient.EXE", "AppID"), "sz " + APPID)

        pid = self.start_service()
        rc, out = curl("-i", "http://127.0.0.1:%d/crossdomain.xml" % PORT)
        self.assertEqual(rc, 0)
        self.assertTrue(out.startswith(b"HTTP/1.1 200 OK\r\n") and out.endswith(b"</cross-domain-policy>"), out)
        rc, out = curl("--http0.9", "http://127.0.0.1:%d/index.html" % PORT)
        self.assertEqual(out, b"0")

        # Fifty clients that send nothing hold up neither a probe nor the stop.
        before = self.accepted()
        self.clients = connect_silently(50, self.accepted)
        self.assertEqual(self.accepted() - before, 50)
        started = time.monotonic()
        rc, out = curl("-i", "http://127.0.0.1:%d/crossdomain.xml" % PORT)
        self.assertTrue(out.endswith(b"</cross-domain-policy>"))
        self.assertLess(time.monotonic() - started, 10)
        started = time.monotonic()
        code, lines, err = self.control("stop")
        self.assertEqual(code, 0, (lines, err))
        self.assertEqual(self.states(lines), ["START_PENDING", "RUNNING", "STOP_PENDING", "STOPPED"])
        self.assertEqual(self.wait_exit(pid), 0)
        self.assertLess(time.monotonic() - started, 10)
        for c in self.clients:
            c.close()
        self.clients = []

        # At once again, on the same port.
        pid = self.start_service()

        # By hand, while registered so: no connection to the store, no server.
        r = self.run_tool(PROBE)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("1063", r.stderr)
        self.assertNotIn("Init", r.stderr)

        # Unregistered while it runs: stopped, its record and both AppID subkeys gone.
        r = self.run_tool(PROBE, "/UnregServer")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.wait_exit(pid), 0)
        self.assertFalse(port_open(PORT))
        exists = lambda hive, key: self.run_tool(os.path.join(BIN, "regtool"), "exists", hive, key).returncode == 0
        self.assertFalse(exists("HKLM", RECORD))
        self.assertFalse(exists("HKCR", "AppID\\" + APPID))
        self.assertFalse(exists("HKCR", "AppID\\OrvoClient.EXE"))
        self.assertTrue(exists("HKCR", "AppID"))


if __name__ == "__main__":
    unittest.main()
