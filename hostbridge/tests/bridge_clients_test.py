"""Client programs, the update check and the settings, end to end: the real OrvoLoader and
libhostbridge.so in a program folder of their own, copies of client_program.py as the clients, a
version server and a fake xdg-open. Loopback only."""
import os
import re
import signal
import sys
import unittest
import xml.etree.ElementTree as ET

from bridge_support import (ACT_RETURN, ACT_SET, LIVE_ID, QUIT, STATS_OK, UPDATE_ID, VA_ID,
                            Driver, PlaylistEvent, Sandbox, UdpClient, config_text,
                            free_udp_port, header, header_pb, orvo_config_text, process_gone,
                            wait_until)
from version_server import VersionServer

CLIENT_EXES = ("live_client.exe", "va_client.exe", "update_client.exe")
LAUNCH = "ServiceIP:127.0.0.1;ServicePort:"
UID_RE = r"^\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\}$"
NO_UPDATE = "不需要更新!"
NEED_UPDATE = "需要更新!"
RUN_KEY = "Software\\Microsoft\\Windows\\CurrentVersion\\Run"


def lines_equal(driver, text):
    """How many debug messages are exactly `text` ("需要更新!" is inside "不需要更新!")."""
    return sum(line == text for line in driver.err.lines)


def elements(text):
    """Element path -> text of a configuration document."""
    out = {}

    def walk(node, path):
        for child in node:
            p = path + "/" + child.tag if path else child.tag
            out[p] = (child.text or "").strip()
            walk(child, p)

    walk(ET.fromstring(text.encode()), "")
    return out


class Harness(unittest.TestCase):
    published = "3.0.9.9"
    live_follow = "true"
    va_follow = "false"

    def setUp(self):
        self.cleanups = []
        self.server = VersionServer(self.published)
        self.cleanups.append(self.server.stop)
        self.box = Sandbox()
        self.cleanups.append(self.box.cleanup)
        self.port = free_udp_port()
        for name in ("live_client", "va_client", "update_client"):
            self.box.install_client(name)
        self.install_config = config_text(port=str(self.port), live_follow=self.live_follow,
                                          va_follow=self.va_follow, exes=CLIENT_EXES)
        self.box.write_install("loader_config.xml", self.install_config)
        self.box.write_install("OrvoConfig.xml",
                               orvo_config_text(self.server.url("/version.xml")))

    def tearDown(self):
        # Clients that outlived a failed test.
        for name in ("live_client", "va_client", "update_client"):
            for r in self.box.client_records(name):
                if r["event"] == "start" and not process_gone(r["pid"]):
                    try:
                        os.kill(r["pid"], signal.SIGKILL)
                    except OSError:
                        pass
        for c in reversed(self.cleanups):
            c()

    def driver(self, args=(), program_dir=None):
        d = Driver(self.box, args, program_dir=program_dir)
        self.cleanups.append(d.kill)
        self.assertTrue(d.wait_init(), "no 'Init -> done'\n" + "\n".join(d.err.lines[-30:]))
        self.d = d
        return d

    def events(self, name):
        return [r["event"] for r in self.box.client_records(name)]

    def starts(self, name):
        return [r for r in self.box.client_records(name) if r["event"] == "start"]

    def wait_event(self, name, event, count=1, timeout=15):
        ok = wait_until(lambda: self.events(name).count(event) >= count, timeout, self.d)
        self.assertTrue(ok, "%s: %r" % (name, self.events(name)))

    def wait_answer(self, command, expected, timeout=10):
        ok = wait_until(lambda: self.d.command(command) == expected, timeout, self.d, 0.1)
        self.assertTrue(ok, "%s never gave %s" % (command, expected))

    def user_copy(self):
        return self.box.read_file("loader_config.xml").decode()

    def finish(self):
        code = self.d.finish()
        self.assertEqual(code, 0, "\n".join(self.d.err.lines[-40:]))


class StartWatchQuit(Harness):
    def test_start_watch_quit(self):
        d = self.driver()
        # The user copy is the install copy plus the two computed ids.
        expected = elements(self.install_config)
        expected["client/live/id"] = str(LIVE_ID)
        expected["client/va/id"] = str(VA_ID)
        self.assertEqual(elements(self.user_copy()), expected)
        self.assertEqual(ET.fromstring(self.user_copy().encode()).get("ver"), "3.0.0.3")

        # Only live started, with the launch line as its argument, the driver as its parent and
        # nothing open but 0-2.
        self.wait_event("live_client", "start")
        start, = self.starts("live_client")
        args = "%s%d;ModuleGUID:%d;FlashName:tv;ProcessID:%d" % (LAUNCH, self.port, LIVE_ID,
                                                                 d.proc.pid)
        self.assertEqual(len(start["argv"]), 2)
        self.assertEqual(start["argv"][1], args)
        self.assertEqual(start["ppid"], d.proc.pid)
        self.assertEqual(start["fds"], [0, 1, 2])
        self.assertEqual(self.starts("va_client"), [])
        self.assertEqual(self.starts("update_client"), [])
        self.wait_event("live_client", "registered")
        self.assertIsNotNone(d.wait_err("live_client.exe " + args, timeout=0))
        self.assertEqual(d.err_count(NO_UPDATE), 1)
        self.assertEqual(lines_equal(d, NEED_UPDATE), 0)

        code, out = self.box.regtool("get", "HKCU", "Software\\Orvo\\OrvoLive", "uid")
        self.assertEqual(code, 0)
        self.assertRegex(out.strip()[3:], UID_RE)
        with open(os.path.join(self.box.cwd, "myData.xml")) as f:
            self.assertIn("/orvolive/current/update3/version.xml</ver_xml_url>", f.read())

        self.assertEqual(d.command("getTVIsRunning"), "true")
        self.assertEqual(d.command("getVAIsRunning"), "false")

        # startVA twice: one start, and the document saved (the user copy comes back).
        os.unlink(self.box.config_path())
        self.assertEqual(d.command("startVA"), "done")
        self.assertEqual(d.command("startVA"), "done")
        self.assertIn("<id>%d</id>" % VA_ID, self.user_copy())
        self.wait_event("va_client", "registered")
        self.assertEqual(len(self.starts("va_client")), 1)
        self.assertEqual(d.command("getVAIsRunning"), "true")

        # stopVA: QUIT to va, which exits; its watcher then drops it.
        self.assertEqual(d.command("stopVA"), "done")
        self.wait_event("va_client", "exit")
        self.assertEqual(self.events("va_client")[-2:], ["quit", "exit"])
        self.wait_answer("getVAIsRunning", "false")

        # live ends on its own (SIGTERM): no longer running.
        os.kill(start["pid"], signal.SIGTERM)
        self.wait_event("live_client", "sigterm")
        self.wait_answer("getTVIsRunning", "false")
        self.assertTrue(wait_until(lambda: process_gone(start["pid"]), 10, d))  # reaped

        # showTV starts it again; once it runs, showTV shows it.
        self.assertEqual(d.command("showTV"), "done")
        self.wait_event("live_client", "registered", 2)
        self.assertEqual(len(self.starts("live_client")), 2)
        self.assertEqual(d.command("showTV"), "done")
        self.wait_event("live_client", "show")
        self.assertIsNotNone(d.wait_err("m_udp_server_->Send_Orvo_Show(id_)", timeout=0))

        # A client that ignores QUIT is killed after the pause, and reaped.
        live = self.starts("live_client")[-1]["pid"]
        with open(os.path.join(self.box.program_dir, "live_client.ignore_quit"), "w"):
            pass
        self.assertEqual(d.command("Fini"), "done")
        self.assertEqual(self.events("live_client")[-1], "quit_ignored")
        self.assertTrue(wait_until(lambda: process_gone(live), 10, d),
                        "the killed client is still there (a zombie?)")
        self.finish()
        for name in ("live_client", "va_client"):
            for r in self.starts(name):
                self.assertTrue(process_gone(r["pid"]), name)


class StartErrors(Harness):
    live_follow = "false"

    def test_bad_exe_entries(self):
        os.makedirs(os.path.join(self.box.program_dir, "a_folder"))
        with open(os.path.join(self.box.program_dir, "plain.txt"), "w") as f:
            f.write("#!/bin/sh\n")
        for exe, text in (("", "No such file or directory"),
                          ("nothing_here.exe", "No such file or directory"),
                          ("a_folder", "Permission denied"),
                          ("plain.txt", "Permission denied")):
            with self.subTest(exe=exe):
                self.box.write_config(config_text(port=str(self.port), exes=("x", exe, "y")))
                d = self.driver()
                os.unlink(self.box.config_path())
                self.assertEqual(d.command("startVA"), "done")
                self.assertEqual(d.err_count(text), 1)
                self.assertEqual(d.command("getVAIsRunning"), "false")
                # The new id is saved all the same.
                self.assertIn("<id>%d</id>" % VA_ID, self.user_copy())
                self.finish()

    def test_id_that_is_no_number(self):
        # Init only rewrites the ids of live and va; the updater's stays as written.
        self.box.write_config(config_text(port=str(self.port), exes=CLIENT_EXES,
                                          ids=("1", "2", "abc")))
        self.server.version = "3.1"
        self.box.extra_env["ORVO_UI_ANSWER"] = "yes"
        d = self.driver()
        self.assertEqual(lines_equal(d, NEED_UPDATE), 1)  # its start ended before the launch
        self.assertEqual(self.starts("update_client"), [])
        self.assertEqual(d.command("getAutoUpdateIsRunning"), "false")
        os.unlink(self.box.config_path())
        self.assertEqual(d.command("startAutoUpdate"), "done")
        self.assertIsNotNone(d.wait_err("立刻下载更新文件?", timeout=0))
        self.assertEqual(self.starts("update_client"), [])
        self.assertFalse(os.path.exists(self.box.config_path()))  # nothing saved
        self.finish()


class Update(Harness):
    published = "3.1"

    def test_update_and_installer(self):
        installer = self.box.install_program(
            "InstallPack", os.path.join(os.environ["ORVO_BIN_DIR"], "InstallPack"))
        with open(os.path.join(self.box.program_dir, "update_client.offer"), "w") as f:
            f.write('{"version": "3.1.0.0", "description": "新版本", "exe": "%s", '
                    '"mandatory": true}' % installer)
        d = self.driver()
        self.assertEqual(lines_equal(d, NEED_UPDATE), 1)
        self.wait_event("update_client", "start")
        start, = self.starts("update_client")
        self.assertIn(";ModuleGUID:%d;" % UPDATE_ID, start["argv"][1])
        self.assertIn("<id>%d</id>" % UPDATE_ID, self.user_copy())
        self.wait_event("update_client", "registered")
        self.wait_event("live_client", "registered")
        self.assertEqual(d.command("getAutoUpdateIsRunning"), "true")
        self.assertEqual(d.command("startAutoUpdate"), "done")
        self.assertEqual(d.err_count("MessageBox"), 0)

        offer = d.wait_out(lambda line: line.startswith("AUTOUPDATE "))
        self.assertIsNotNone(offer)
        self.assertIn(" exe=%s raw=" % installer, offer)
        self.assertIn("description=新版本", offer)

        pids = [r["pid"] for n in ("live_client", "update_client") for r in self.starts(n)]
        self.assertEqual(d.command("confirmAutoUpdate " + installer), "done")
        for name in ("live_client", "update_client"):
            self.assertIn("quit", self.events(name))
        # The file appears before its record is written.
        self.assertTrue(wait_until(
            lambda: self.box.client_records("InstallPack"), 10, d), "the installer did not run")
        record, = self.box.client_records("InstallPack")
        self.assertEqual(record["argv"], [installer])
        self.assertEqual(record["ppid"], d.proc.pid)
        self.assertTrue(wait_until(lambda: all(process_gone(p) for p in pids), 10, d))
        self.assertEqual(d.err_count("启动InstallPack.exe进程失败！"), 0)
        self.finish()


class UpdateRuns(Harness):
    live_follow = "false"

    def test_no_newer_version(self):
        self.server.version = "3.0.9.9"
        d = self.driver()
        self.assertEqual(d.command("startAutoUpdate"), "done")
        self.assertIsNotNone(d.wait_err(
            'MessageBox title="奥沃网络电视" text="当前已经是最新版本,无须更新!" buttons=OK', timeout=0))
        self.finish()

    def test_ask_before_starting_the_updater(self):
        for answer, started in (("no", 0), ("yes", 1)):
            with self.subTest(answer=answer):
                box_records = os.path.join(self.box.program_dir, "update_client.records")
                if os.path.exists(box_records):
                    os.unlink(box_records)
                # Nothing newer at Init, so the updater does not start then.
                self.server.version = "3.0.9.9"
                self.box.extra_env["ORVO_UI_ANSWER"] = answer
                d = self.driver()
                self.server.version = "3.1"
                self.assertEqual(d.command("startAutoUpdate"), "done")
                self.assertIsNotNone(d.wait_err(
                    'MessageBox title="奥沃网络电视" text="立刻下载更新文件?" buttons=YESNO',
                    timeout=0))
                self.assertEqual(d.command("getAutoUpdateIsRunning"),
                                 "true" if started else "false")
                if started:
                    self.wait_event("update_client", "registered")
                self.finish()
                self.assertEqual(len(self.starts("update_client")), started)

    def test_installer_missing(self):
        d = self.driver()
        c = UdpClient(self.port)
        self.cleanups.append(c.close)
        c.send(header(VA_ID, STATS_OK))
        self.assertEqual(c.recv(5, d), header_pb(VA_ID, STATS_OK, ACT_RETURN))
        self.assertEqual(d.command("confirmAutoUpdate /nonexistent/InstallPack.exe"), "done")
        self.assertIsNotNone(d.wait_err("启动InstallPack.exe进程失败！", timeout=0))
        self.assertEqual(c.recv(5, d), header_pb(VA_ID, QUIT, ACT_SET))  # the bridge stopped
        c2 = UdpClient(self.port)
        self.cleanups.append(c2.close)
        c2.send(header(VA_ID, STATS_OK))
        self.assertIsNone(c2.recv(0.5, d))
        self.finish()

    def test_malformed_published_version(self):
        self.server.version = "3.1beta"
        event = PlaylistEvent(self.box, 30000)
        self.cleanups.append(event.kill)
        self.assertTrue(event.wait_ready())
        d = self.driver()
        self.assertEqual(d.err_count(NO_UPDATE), 1)
        self.assertIsNotNone(d.wait_err('published version "3.1beta"', timeout=0))
        self.assertEqual(event.result(), "set")
        self.assertEqual(d.command("startAutoUpdate"), "done")
        self.assertEqual(d.err_count("MessageBox"), 0)
        self.assertEqual(d.err_count('published version "3.1beta"'), 2)
        self.finish()

    def test_version_documents(self):
        # Whatever the document, Init goes on: not newer, and within the time limit.
        for path in ("/404html", "/empty", "/big", "/silent"):
            with self.subTest(path=path):
                self.box.write_install("OrvoConfig.xml", orvo_config_text(self.server.url(path)))
                user_copy = os.path.join(self.box.client_dir, "OrvoConfig.xml")
                if os.path.exists(user_copy):
                    os.unlink(user_copy)
                d = self.driver()
                self.assertEqual(d.err_count(NO_UPDATE), 1)
                self.finish()


class Settings(Harness):
    live_follow = "false"

    def test_auto_start(self):
        d = self.driver()
        self.assertEqual(d.command("getAutoStart"), "false")
        self.assertEqual(d.command("setAutoStart true"), "done")
        self.assertEqual(d.command("getAutoStart"), "true")
        code, out = self.box.regtool("get", "HKCU", RUN_KEY, "Loader")
        self.assertEqual((code, out), (0, "sz %s\n" % os.path.join(self.box.program_dir,
                                                                  "OrvoLoader")))
        self.finish()
        # The shell moved to another folder.
        other = self.box.add_program_folder("program2")
        d = self.driver(program_dir=other)
        self.assertEqual(d.command("getAutoStart"), "false")
        self.assertEqual(d.command("setAutoStart false"), "done")
        self.assertEqual(self.box.regtool("get", "HKCU", RUN_KEY, "Loader")[0], 1)
        # A value longer than the 520-byte read.
        self.box.regtool("set", "HKCU", RUN_KEY, "Loader", "sz",
                         os.path.join(other, "OrvoLoader") + "x" * 300)
        self.assertEqual(d.command("getAutoStart"), "false")
        self.finish()

    def test_follow_flags(self):
        d = self.driver()
        self.assertEqual(d.command("getFollowVA"), "false")
        self.assertEqual(d.command("getFollowTV"), "false")
        self.assertEqual(d.command("setFollowVA true"), "done")
        self.assertEqual(d.command("getFollowVA"), "true")
        self.assertIn("<follow>true</follow></va>", re.sub(r"\s", "", self.user_copy()))
        self.finish()
        self.assertEqual(self.starts("va_client"), [])
        d = self.driver()
        self.assertEqual(d.command("getFollowVA"), "true")
        self.wait_event("va_client", "registered")
        self.assertEqual(len(self.starts("va_client")), 1)
        self.assertEqual(d.command("setFollowTV true"), "done")
        self.assertEqual(d.command("getFollowTV"), "true")
        self.assertEqual(d.command("setFollowTV false"), "done")
        self.assertEqual(d.command("getFollowTV"), "false")
        self.finish()

    def test_va_file_path(self):
        d = self.driver()
        ini = os.path.join(self.box.client_dir, "Orvo.ini")
        self.assertEqual(d.command("getVAFilePath"), "")
        path = "/媒体/缓存 目录"
        self.assertEqual(d.command("setVAFilePath " + path), "done")
        with open(ini, "rb") as f:
            self.assertEqual(f.read(), ("[PATH]\r\nOrvoP2SP_path=%s\r\n" % path).encode())
        self.assertEqual(d.command("getVAFilePath"), path)
        with open(ini, "w") as f:
            f.write("[PATH]\nOrvoP2SP_path=" + "v" * 1000 + "\n")
        self.assertEqual(d.command("getVAFilePath"), "v" * 259)
        with open(ini, "wb") as f:
            f.write(b"\x00\xff[PATH]\n\x01=\x02\n\xfe\xfe")
        self.assertEqual(d.command("getVAFilePath"), "")
        self.finish()

    def test_pages_version_and_playlist(self):
        d = self.driver()
        results = [int(d.command(c)) for c in ("openHelperBook", "openUserResult", "openWebSite")]
        self.assertTrue(all(r > 32 for r in results), results)
        self.assertTrue(wait_until(lambda: len(self.box.xdg_open_records()) == 3, 10, d))
        urls = sorted(r["argv"][1] for r in self.box.xdg_open_records())
        self.assertTrue(all(len(r["argv"]) == 2 for r in self.box.xdg_open_records()))
        self.assertTrue(any(u.endswith("/help/help.php") for u in urls), urls)
        self.assertTrue(any(u.endswith("/feedback/feedback.php?va=orvova") for u in urls), urls)
        self.assertTrue(any(re.match(r"^https?://[^/]+/$", u) for u in urls), urls)
        self.assertEqual(d.command("getVersion"), "3, 0, 0, 3")
        self.assertEqual(d.command("orvo_play_list"), "false")
        self.finish()
        # Without xdg-open anywhere on the search path.
        self.box.extra_env["PATH"] = os.path.join(self.box.root, "empty")
        d = self.driver()
        for c in ("openHelperBook", "openUserResult", "openWebSite"):
            self.assertLessEqual(int(d.command(c)), 32)
        self.finish()


if __name__ == "__main__":
    unittest.main(argv=sys.argv)
