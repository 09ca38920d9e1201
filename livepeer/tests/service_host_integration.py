"""The live peer service installed, started and removed through its exports, running in our
service host with a temporary registry folder. Binds the fixed ports 32768 and 1936."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "testing", "python"))
from orvo_testing import adopt_orphans, curl, port_open, wait_child, wait_ports_free, wait_until  # noqa: E402

BIN = os.environ["ORVO_BIN_DIR"]
LIB = os.path.realpath(os.path.join(BIN, "liblivepeer.so"))
SERVICES = "SYSTEM\\CurrentControlSet\\Services"
RECORD = SERVICES + "\\orvo_p2p_bc"
PARAMS = RECORD + "\\Parameters"
SVCHOST = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Svchost"
FIREWALL = "SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\FirewallPolicy\\StandardProfile"
APPS = FIREWALL + "\\AuthorizedApplications\\List"
PORTS = FIREWALL + "\\GloballyOpenPorts\\List"
STOPPED, START_PENDING, STOP_PENDING, RUNNING = 1, 2, 3, 4


class ServiceHostTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The host outlives the installer that spawned it: adopt it so that its exit status reaches us.
        adopt_orphans()

    def setUp(self):
        if wait_ports_free((32768,)):
            self.fail("port 32768 is already in use on 127.0.0.1: the service must bind it")
        self.dir = tempfile.mkdtemp(prefix="orvo-reg-")
        self.env = dict(os.environ, ORVO_REGISTRY_DIR=self.dir)

    def tearDown(self):
        self.installer("uninstall")
        self.reap_hosts()
        shutil.rmtree(self.dir, ignore_errors=True)

    def installer(self, *commands):
        r = subprocess.run([os.path.join(BIN, "service_installer"), LIB, *commands], env=self.env,
                           capture_output=True, text=True, timeout=60)
        return r.stdout.splitlines()

    def reg(self, *args):
        r = subprocess.run([os.path.join(BIN, "regtool"), *args], env=self.env, capture_output=True, text=True,
                           timeout=20)
        return r.returncode, r.stdout.splitlines()

    def value(self, key, name):
        rc, lines = self.reg("get", "HKLM", key, name)
        return lines if rc == 0 else None

    def states(self):
        path = os.path.join(self.dir, "services", "orvo_p2p_bc.status")
        if not os.path.exists(path):
            return []
        out = []
        with open(path) as f:
            for line in f:
                if not line.endswith("\n"):
                    break  # still being written
                fields = dict(p.split("=", 1) for p in line.split())
                out.append((int(fields["state"]), int(fields["wait"]), int(fields["accepted"]), int(fields["pid"])))
        return out

    def host_pid(self):
        with open(os.path.join(self.dir, "services", "orvo_p2p_bc.host")) as f:
            fields = dict(p.split("=", 1) for p in f.read().split())
        return int(fields["pid"])

    def wait_exit(self, pid, timeout=20.0):
        code = wait_child(pid, timeout)
        if code is None:
            self.fail("the service host did not exit in time")
        return code

    @staticmethod
    def reap_hosts():
        try:
            while os.waitpid(-1, os.WNOHANG)[0] > 0:
                pass
        except ChildProcessError:
            pass

    def test_install_writes_the_registration(self):
        self.assertEqual(self.installer("install"), ["ServiceInstall -> 1"])
        self.assertEqual(self.value(SVCHOST, "orvo_p2p_bc"), ["multi_sz 1", "orvo_p2p_bc"])
        self.assertEqual(self.value(PARAMS, "ServiceDll"), ["expand_sz " + LIB])
        want = {
            "Type": ["dword 16"],
            "Start": ["dword 2"],
            "ErrorControl": ["dword 1"],
            "ImagePath": ["expand_sz %SystemRoot%\\System32\\svchost.exe -k orvo_p2p_bc"],
            "ObjectName": ["sz LocalSystem"],
            "DisplayName": ["sz 奥沃直播"],
            "Description": ["sz 奥沃直播"],
            "FailureActions": ["sz reset=0 actions=1/0,1/0,1/0"],
        }
        for name, lines in want.items():
            self.assertEqual(self.value(RECORD, name), lines, name)

        # A second install removes the old record before creating it again.
        self.assertEqual(self.reg("set", "HKLM", RECORD, "Leftover", "sz", "x")[0], 0)
        self.assertEqual(self.installer("install"), ["ServiceInstall -> 1"])
        self.assertIsNone(self.value(RECORD, "Leftover"))
        self.assertEqual(self.value(RECORD, "Type"), ["dword 16"])

    def test_start_runs_the_host_and_uninstall_stops_it(self):
        self.assertEqual(self.installer("start"), ["ServiceStart -> 1"])
        self.assertTrue(wait_until(lambda: [s[0] for s in self.states()][:2] == [START_PENDING, RUNNING]))
        pid = self.host_pid()
        self.assertTrue(wait_until(lambda: port_open(32768)))
        rc, out = curl("http://127.0.0.1:32768/?cmd=query_version")
        self.assertEqual(rc, 0)
        self.assertIn(b">21</body>", out)

        self.assertEqual(self.installer("uninstall"), ["ServiceUnInstall -> 1"])
        self.assertEqual(self.wait_exit(pid), 0)
        self.assertEqual([s[:3] for s in self.states()],
                         [(START_PENDING, 500, 0), (RUNNING, 0, 1), (STOP_PENDING, 500, 1), (STOPPED, 0, 1)])
        self.assertFalse(port_open(32768))
        self.assertFalse(port_open(1936))
        self.assertNotEqual(self.reg("exists", "HKLM", RECORD)[0], 0)
        self.assertEqual(self.installer("uninstall"), ["ServiceUnInstall -> 0"])

    def test_firewall_records_follow_the_service(self):
        self.assertEqual(self.installer("start"), ["ServiceStart -> 1"])
        ports = {port: ["sz %d:TCP:*:Enabled:bc_session" % port] for port in (20800, 20801, 20802)}
        for port, record in ports.items():
            self.assertEqual(self.value(PORTS, "%d:TCP" % port), record)
        host = os.path.realpath(os.path.join(BIN, "svchost"))
        self.assertTrue(wait_until(lambda: RUNNING in [s[0] for s in self.states()]))
        self.assertEqual(self.value(APPS, host), ["sz " + host + ":*:Enabled:bc_session"])
        pid = self.host_pid()
        self.assertEqual(self.installer("uninstall"), ["ServiceUnInstall -> 1"])
        self.assertEqual(self.wait_exit(pid), 0)
        self.assertIsNone(self.value(APPS, host))
        for port, record in ports.items():
            self.assertEqual(self.value(PORTS, "%d:TCP" % port), record)

    def test_start_over_an_installed_service_rewrites_nothing(self):
        self.assertEqual(self.installer("install"), ["ServiceInstall -> 1"])
        changed = os.path.join(os.path.dirname(LIB), ".", os.path.basename(LIB))
        self.assertEqual(self.reg("set", "HKLM", PARAMS, "ServiceDll", "expand_sz", changed)[0], 0)
        self.assertEqual(self.installer("start"), ["ServiceStart -> 1"])
        self.assertTrue(wait_until(lambda: RUNNING in [s[0] for s in self.states()]))
        self.assertEqual(self.value(PARAMS, "ServiceDll"), ["expand_sz " + changed])
        pid = self.host_pid()
        self.assertEqual(self.installer("uninstall"), ["ServiceUnInstall -> 1"])
        self.assertEqual(self.wait_exit(pid), 0)


if __name__ == "__main__":
    unittest.main()
