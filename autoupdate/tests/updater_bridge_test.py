"""The auto-updater end to end with the real bridge: the shell driver (OrvoLoader) loads
libhostbridge.so, which starts OrvoAutoUpdate from Init or from startAutoUpdate; the updater
fetches from nginx, prepares the installer, offers it through libhostbridge_client.so and signs
its statistics request; confirmAutoUpdate runs the installer. Loopback only, bounded waits."""
import os
import shutil
import stat
import unittest

from bridge_support import Driver, config_text, free_udp_port, orvo_config_text, wait_until
from updater_harness import Harness, UPDATE_ID, check_signed, launch_line, sanitizer_reports, snapshot

DESCRIPTION = "新版本：更快的播放"
RATE = 100 * 1024  # bytes per second and connection under /slow/


def lines_equal(driver, text):
    """How many debug messages are exactly `text` ("需要更新!" is inside "不需要更新!")."""
    return sum(line == text for line in driver.err.lines)


class EndToEnd(unittest.TestCase):
    def setUp(self):
        self.h = Harness(limit_rate=RATE)
        self.addCleanup(self.h.close)
        box = self.h.box
        self.port = free_udp_port()
        box.write_install("loader_config.xml", config_text(port=str(self.port)))
        box.write_install("OrvoConfig.xml", orvo_config_text(
            self.h.site.url("/version.xml"), web_xml_url=self.h.site.url("/web_update.xml"),
            stats_xml_url=self.h.stats.url()))
        with open(os.path.join(os.environ["ORVO_BIN_DIR"], "InstallPack"), "rb") as f:
            self.installer = f.read()
        self.entries = [
            {"list": "common", "path": "pkg", "name": "modA.zip", "unzip_name": "modA.dll",
             "content": "module A"},
            {"list": "orvolive", "path": "pkg", "name": "modB.zip?v=2", "unzip_name": "modB.dll",
             "content_size": 250000, "installed": "old"},
            {"list": "va", "path": "data", "name": "skin.zip", "unzip_name": "data\\skin.dat",
             "content_size": 150000, "seed": 2, "installed": "absent"},
            {"list": "common", "path": "pkg", "name": "InstallPack.zip",
             "unzip_name": "InstallPack.exe", "content": self.installer.decode(), "installed": "old"},
        ]
        self.setup_exe = os.path.join(box.common, "Orvo", "setup.exe")

    def make_site(self, version, base=None):
        return self.h.make_site(self.entries, version=version, description=DESCRIPTION, base=base)

    def driver(self):
        d = Driver(self.h.box, timeout=60)
        self.addCleanup(d.kill)
        self.assertTrue(d.wait_init(), "\n".join(d.err.lines[-30:]))
        return d

    def offers(self, d):
        return d.out_lines("AUTOUPDATE ")

    def wait_updater_gone(self, d):
        self.assertTrue(wait_until(lambda: d.command("getAutoUpdateIsRunning") == "false", 60, d, 0.2),
                        "\n".join(d.err.lines[-30:]))

    def test_update_at_init(self):
        self.make_site("3.1")
        h = self.h
        program_before = snapshot(h.box.program_dir)
        d = self.driver()
        self.assertEqual(lines_equal(d, "需要更新!"), 1)
        offer = d.wait_out(lambda line: line.startswith("AUTOUPDATE "), timeout=90)
        self.assertIsNotNone(offer, "\n".join(d.err.lines[-40:]))
        self.assertTrue(offer.startswith("AUTOUPDATE mandatory=1 version=3.1 description=%s exe=%s raw="
                                         % (DESCRIPTION, self.setup_exe)), offer)
        self.wait_updater_gone(d)
        self.assertEqual(len(self.offers(d)), 1)
        self.assertEqual(sanitizer_reports(d.err.lines), [])

        # The list once, one GET without its query for each changed package, nothing for modA.
        self.assertEqual(sorted(h.fetched(skip=("/version.xml",))),
                         ["/data/skin.zip", "/pkg/InstallPack.zip", "/pkg/modB.zip", "/web_update.xml"])
        # The new files wait in the temporary folder; the installer became setup.exe.
        temp = sorted(os.path.relpath(os.path.join(r, f), h.temp)
                      for r, _, files in os.walk(h.temp) for f in files)
        self.assertEqual(temp, ["data/skin.dat", "modB.dll"])
        with open(self.setup_exe, "rb") as f:
            self.assertEqual(f.read(), self.installer)
        self.assertEqual(stat.S_IMODE(os.stat(self.setup_exe).st_mode), 0o700)
        # One signed statistics request with the machine id the bridge wrote.
        code, out = h.box.regtool("get", "HKCU", "Software\\Orvo\\OrvoLive", "uid")
        self.assertEqual(code, 0)
        target, = h.stats.targets()
        self.assertEqual(check_signed(target, out.split()[1]) % 1000, 0)
        self.assertEqual(snapshot(h.box.program_dir), program_before)

        self.assertEqual(d.command("confirmAutoUpdate " + self.setup_exe), "done")
        records = self.setup_exe + ".records"
        self.assertTrue(wait_until(lambda: os.path.exists(records), 20, d), "the installer did not run")
        record, = h.box.client_records("setup.exe", program_dir=os.path.dirname(self.setup_exe))
        self.assertEqual(record["argv"], [self.setup_exe])
        self.assertEqual(d.finish(), 0)

    def test_update_on_request(self):
        h = self.h
        h.box.extra_env["ORVO_UI_ANSWER"] = "yes"
        self.make_site("3.0.9.9")
        d = self.driver()
        self.assertEqual(lines_equal(d, "不需要更新!"), 1)

        # Newer now, and slow: the run lasts several seconds.
        self.make_site("3.1", base=h.site.url("/slow/"))
        self.assertEqual(d.command("startAutoUpdate"), "done")
        self.assertEqual(d.err_count("MessageBox"), 1)
        self.assertIsNotNone(d.wait_err('text="立刻下载更新文件?" buttons=YESNO', timeout=0))
        # Once the updater has its list it holds the instance guard.
        self.assertTrue(wait_until(lambda: "/web_update.xml" in h.fetched(skip=()), 30, d))
        self.assertEqual(d.command("startAutoUpdate"), "done")
        self.assertEqual(d.err_count("MessageBox"), 1)  # it runs: no question
        code, err = h.run([launch_line(self.port, UPDATE_ID, d.proc.pid)])
        self.assertEqual(code, 254)
        self.assertIn("the update instance have exist!\r", err)
        offer = d.wait_out(lambda line: line.startswith("AUTOUPDATE "), timeout=120)
        self.assertIsNotNone(offer, "\n".join(d.err.lines[-40:]))
        self.assertIn(" exe=%s raw=" % self.setup_exe, offer)
        self.wait_updater_gone(d)

        # An installer copied the new files: the next run fetches nothing and offers the installer
        # that the first run put in place.
        for e in self.entries[1:]:
            target = os.path.join(h.box.program_dir, e["unzip_name"].replace("\\", "/"))
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copyfile(os.path.join(h.temp, e["unzip_name"].replace("\\", "/"))
                            if e["unzip_name"] != "InstallPack.exe" else self.setup_exe, target)
        setup_before = snapshot(os.path.dirname(self.setup_exe), (h.temp,))
        fetched = len(h.fetched())
        self.assertEqual(d.command("startAutoUpdate"), "done")
        self.assertEqual(d.err_count("MessageBox"), 2)
        self.assertTrue(wait_until(lambda: len(self.offers(d)) == 2, 60, d), "\n".join(d.err.lines[-40:]))
        self.assertTrue(self.offers(d)[1].startswith(
            "AUTOUPDATE mandatory=1 version=3.1 description=%s exe=%s raw=" % (DESCRIPTION, self.setup_exe)),
            self.offers(d)[1])
        self.wait_updater_gone(d)
        self.assertEqual(len(h.fetched()), fetched)
        self.assertEqual(snapshot(os.path.dirname(self.setup_exe), (h.temp,)), setup_before)
        self.assertEqual(sanitizer_reports(d.err.lines + err), [])
        self.assertEqual(d.finish(), 0)


if __name__ == "__main__":
    unittest.main()
