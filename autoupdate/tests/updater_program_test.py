"""OrvoAutoUpdate as a program, against the bridge's end of the session (BridgeFixture), nginx
and the statistics server: its exit codes, what it sends and what it fetches. Loopback only."""
import fcntl
import os
import unittest

from client_library_fixture import read_header
from updater_harness import H, UID, UPDATE_ID, Harness, check_signed, launch_line, sanitizer_reports

ENTRIES = [
    {"list": "common", "path": "pkg", "name": "modA.zip", "unzip_name": "modA.dll", "content": "A"},
    {"list": "orvolive", "path": "pkg", "name": "modB.zip", "unzip_name": "modB.dll",
     "content": "B", "installed": "old"},
]


class Program(unittest.TestCase):
    answer = True

    def setUp(self):
        self.h = Harness(answer=self.answer)
        self.addCleanup(self.h.close)
        self.h.make_site(ENTRIES)
        self.h.write_config()
        self.h.set_uid()
        self.line = launch_line(self.h.bridge.port)

    def run_updater(self, args=None, env=None):
        code, err = self.h.run([self.line] if args is None else args, env=env)
        self.assertEqual(sanitizer_reports(err), [])
        return code, err

    def commands(self):
        return [cmd for cmd, _ in self.h.datagrams()]

    def assert_commands(self, expected):
        """The commands the bridge's end got. The last datagram of a run that has ended may still
        wait in the socket for the fixture's reader, which a busy machine runs late."""
        self.h.bridge.wait_for(lambda got: len(got) >= len(expected), timeout=10)
        self.assertEqual(self.commands(), expected)

    def assert_nothing_fetched(self):
        self.assertEqual(self.h.site.access_lines(), [])
        self.assertEqual(self.h.stats.targets(), [])


class Runs(Program):
    def test_argument_count(self):
        for args in ([], [self.line, "more"]):
            code, err = self.run_updater(args)
            self.assertEqual(code, 255)
            self.assertIn("参数无效!\r", err)
        self.assert_commands([])
        self.assert_nothing_fetched()

    def test_no_module_id(self):
        port = self.h.bridge.port
        for line in ("ServiceIP:127.0.0.1;ServicePort:%d;FlashName:tv" % port,
                     "ServiceIP:127.0.0.1;ServicePort:%d;ModuleGUID:-1;FlashName:tv" % port):
            code, _ = self.run_updater([line])
            self.assertEqual(code, 0)
        self.assert_commands([])
        self.assert_nothing_fetched()

    def test_another_updater_runs(self):
        lock = os.path.join(self.h.box.runtime, "Orvo Auto Update Client Mutex.lock")
        with open(lock, "w") as f:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
            code, err = self.run_updater()
        self.assertEqual(code, 254)
        self.assertIn("the update instance have exist!\r", err)
        self.assert_commands([H.ORVO_STATS_OK, H.ORVO_BYE])
        self.assert_nothing_fetched()

    def test_failures_before_the_run(self):
        os.unlink(os.path.join(self.h.box.client_dir, "OrvoConfig.xml"))
        code, err = self.run_updater()
        self.assertEqual(code, 0)
        self.assertTrue(any(l.startswith('load xml file "') and l.endswith('" failed!\r') for l in err), err)
        self.h.write_config()

        file = os.path.join(self.h.box.root, "a-file")
        open(file, "w").close()
        env = self.h.box.env()
        env["ORVO_COMMON_APPDATA"] = file
        self.assertEqual(self.run_updater(env=env)[0], 0)

        library = os.path.join(self.h.box.program_dir, "libhostbridge_client.so")
        os.rename(library, library + ".away")
        code, err = self.run_updater()
        self.assertEqual(code, 0)
        self.assertIn("GetProcAddress from hostbridge_autoupdate.dll failed!", err)
        os.rename(library + ".away", library)
        # Each run opened its session (when it could) and closed it: nothing else was sent.
        self.assert_commands([H.ORVO_STATS_OK, H.ORVO_BYE] * 2)
        self.assert_nothing_fetched()

    def test_full_run(self):
        code, err = self.run_updater()
        self.assertEqual(code, 0, err[-30:])
        self.assert_commands([H.ORVO_STATS_OK, H.ORVO_AUTOUPDATE_STATUS, H.ORVO_BYE])
        self.assertEqual({read_header(d)[0] for d in self.h.bridge.datagrams()}, {UPDATE_ID})
        offer = self.h.offer(self.h.datagrams()[1][1])
        self.assertTrue(offer.mandatory)  # 3.1 against the stand-in shell's 3.0.0.3
        self.assertEqual(offer.version, b"3.1")
        self.assertEqual(offer.description, "新版本".encode("gbk"))
        # This run brought no installer; the offer still names where one goes.
        self.assertEqual(offer.exe, os.path.join(self.h.box.common, "Orvo", "setup.exe").encode())
        self.assertEqual(self.h.fetched(), ["/pkg/modB.zip"])
        with open(os.path.join(self.h.temp, "modB.dll"), "rb") as f:
            self.assertEqual(f.read(), b"B")
        target, = self.h.stats.targets()
        self.assertEqual(check_signed(target, UID) % 1000, 0)

    def test_the_offer_names_an_installer_an_earlier_run_put_in_place(self):
        current = [dict(e, installed="current") for e in ENTRIES]
        installer = os.path.join(self.h.box.common, "Orvo", "setup.exe")
        # Against the stand-in shell's 3.0.0.3.
        for version, newer in (("3.1", True), ("3.0", False)):
            with self.subTest(version):
                self.h.make_site(current, version=version)
                os.makedirs(os.path.dirname(installer), exist_ok=True)
                with open(installer, "wb") as f:
                    f.write(b"earlier installer")
                before = len(self.h.datagrams())
                code, err = self.run_updater()
                self.assertEqual(code, 0, err[-30:])
                self.h.bridge.wait_for(lambda got: len(got) >= before + 3, timeout=10)
                sent = self.h.datagrams()[before:]
                self.assertEqual([cmd for cmd, _ in sent], [H.ORVO_STATS_OK, H.ORVO_AUTOUPDATE_STATUS, H.ORVO_BYE])
                offer = self.h.offer(sent[1][1])
                self.assertEqual(offer.mandatory, newer)
                self.assertEqual(offer.version, version.encode())
                self.assertEqual(offer.exe, installer.encode())
                self.assertEqual(self.h.fetched(), [])
                with open(installer, "rb") as f:
                    self.assertEqual(f.read(), b"earlier installer")


class SilentBridge(Program):
    answer = False

    def test_silent_fixture(self):
        code, err = self.run_updater()
        self.assertEqual(code, 0)
        self.assertIn("ORVO_AUTOUPDATE::I_Udp_Server Init failed!", err)
        self.assert_nothing_fetched()


if __name__ == "__main__":
    unittest.main()
