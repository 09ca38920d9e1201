"""Init step by step, through the real OrvoLoader and libhostbridge.so. Every case runs its own
driver process: the controller exists once per library load, and Fini shuts the message library
down."""
import os
import socket
import sys
import unittest

from bridge_support import (ACT_RETURN, BYE, LIVE_ID, STATS_OK, VA_ID, Driver,
                            PlaylistEvent, Sandbox, UdpClient, bin_dir, config_text,
                            free_udp_port, header, header_pb, wait_until)

NO_UPDATE = "不需要更新!"
LAUNCH = "ServiceIP:127.0.0.1;ServicePort:"


class InitSteps(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.cleanups = []

    def tearDown(self):
        for c in reversed(self.cleanups):
            c()
        self.box.cleanup()

    def start(self, args=()):
        d = Driver(self.box, args)
        self.cleanups.append(d.kill)
        self.assertTrue(d.wait_init(), "no 'Init -> done'")
        return d

    def answers(self, port, driver, timeout=20):
        """Whether the bridge registers a client on `port` (and lets it go again)."""
        c = UdpClient(port)
        try:
            c.send(header(VA_ID, STATS_OK))
            reply = c.recv(timeout, driver)
            if reply is None:
                return False
            self.assertEqual(reply, header_pb(VA_ID, STATS_OK, ACT_RETURN))
            c.send(header(VA_ID, BYE))
            self.assertIsNotNone(c.recv(timeout, driver))
            return True
        finally:
            c.close()

    def finish(self, d):
        self.assertEqual(d.finish(), 0, "\n".join(d.err.lines[-30:]))

    def test_user_copy_not_well_formed(self):
        # The broken user copy is replaced by the install copy, which Init then uses.
        port = free_udp_port()
        install = config_text(port=str(port))
        self.box.write_install("loader_config.xml", install)
        self.box.write_config(config_text(port="1").replace("</root>", ""))
        d = self.start()
        self.assertTrue(self.answers(port, d))
        self.finish(d)
        text = self.box.read_file("loader_config.xml").decode()
        self.assertIn("<port>%d</port>" % port, text)
        self.assertEqual(d.err_count("loader init..."), 1)
        self.assertEqual(d.err_count("postStatST"), 1)
        self.assertEqual(d.err_count("ConfFileProcess::validate_LocalConf() sLocalVer != sUserVer"),
                         1)

    def test_unreadable_user_copy_ends_after_the_uid(self):
        # A user copy that can be neither read nor replaced (a folder in its place) gives an empty
        # document: the uid is written, and Init ends at the root element.
        port = free_udp_port()
        os.makedirs(self.box.config_path())  # a folder where the user copy should be
        d = self.start()
        self.assertFalse(self.answers(port, d, timeout=0.5))
        self.finish(d)
        self.assertEqual(d.err_count("loader init..."), 1)
        self.assertEqual(d.err_count("postStatST"), 0)
        code, out = self.box.regtool("get", "HKCU", "Software\\Orvo\\OrvoLive", "uid")
        self.assertEqual(code, 0)
        self.assertRegex(out.strip(), r"^sz \{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-"
                                      r"[0-9a-f]{12}\}$")

    def test_missing_port_node(self):
        self.box.write_config(config_text(omit=("udp_server/port",)))
        d = self.start()
        self.finish(d)
        self.assertEqual(d.err_count("postStatST"), 1)  # ended at step 8, after the thread
        self.assertEqual(d.err_count(NO_UPDATE), 0)

    def test_missing_live_id_node(self):
        port = free_udp_port()
        self.box.write_config(config_text(port=str(port), live_follow="true",
                                          omit=("client/live/id",)))
        before = self.box.read_file("loader_config.xml")
        d = self.start()
        self.assertTrue(self.answers(port, d))  # the server came before step 12
        self.finish(d)
        self.assertEqual(d.err_count(LAUNCH), 0)
        self.assertEqual(d.err_count(NO_UPDATE), 0)
        self.assertEqual(self.box.read_file("loader_config.xml"), before)

    def test_port_taken(self):
        taken = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        taken.bind(("127.0.0.1", 0))
        self.cleanups.append(taken.close)
        self.box.write_config(config_text(port=str(taken.getsockname()[1])))
        d = self.start()
        self.finish(d)
        self.assertEqual(d.err_count("postStatST"), 1)
        self.assertEqual(d.err_count(NO_UPDATE), 0)

    def test_port_text(self):
        # (text, port it must bind, as an offset from a free port p)
        for text, note in (("{p}abc", "leading digits"), ("{p65536}", "modulo 65536"),
                           ("  +{p}", "white space and sign")):
            with self.subTest(note):
                box = Sandbox()
                try:
                    p = free_udp_port()
                    box.write_config(config_text(port=text.format(p=p, p65536=p + 65536)))
                    d = Driver(box)
                    try:
                        self.assertTrue(d.wait_init())
                        self.assertTrue(self.answers(p, d))
                        self.assertEqual(d.finish(), 0)
                        self.assertEqual(d.err_count(NO_UPDATE), 1)
                    finally:
                        d.kill()
                finally:
                    box.cleanup()

    def test_port_without_digits_is_refused(self):
        self.box.write_config(config_text(port="abc"))
        d = self.start()
        self.finish(d)
        self.assertIsNotNone(d.wait_err("the control port is 0", timeout=0))
        self.assertEqual(d.err_count("postStatST"), 1)  # the statistics thread came first
        self.assertEqual(d.err_count(NO_UPDATE), 0)

    def test_missing_va_follow_stops_before_save(self):
        port = free_udp_port()
        self.box.write_config(config_text(port=str(port), live_follow="true",
                                          omit=("client/va/follow",)))
        before = self.box.read_file("loader_config.xml")
        event = PlaylistEvent(self.box, 3000)
        self.cleanups.append(event.kill)
        self.assertTrue(event.wait_ready())
        d = self.start()
        self.assertTrue(self.answers(port, d))  # the server runs: step 12 came after it
        self.finish(d)
        self.assertEqual(self.box.read_file("loader_config.xml"), before)
        self.assertEqual(d.err_count(NO_UPDATE), 0)
        self.assertEqual(d.err_count("OpenEvent("), 0)
        self.assertEqual(d.err_count(LAUNCH), 1)  # live was handled before va failed
        self.assertEqual(event.result(), "timeout")

    def test_follow_must_be_exactly_true(self):
        for follow, launches in (("true", 2), ("True", 0), ("tr ue", 0), ("  true\n", 2)):
            with self.subTest(follow=follow):
                box = Sandbox()
                try:
                    port = free_udp_port()
                    box.write_config(config_text(port=str(port), live_follow=follow,
                                                 va_follow=follow))
                    d = Driver(box)
                    try:
                        self.assertTrue(d.wait_init())
                        self.assertEqual(d.finish(), 0)
                        self.assertEqual(d.err_count(LAUNCH), launches)
                        self.assertEqual(d.err_count(NO_UPDATE), 1)
                    finally:
                        d.kill()
                finally:
                    box.cleanup()

    def test_no_user_copy_uses_default_on_7788(self):
        # The built-in default follows the live client only: the Flash container stand-in.
        self.box.install_program("OrvoSWFC", os.path.join(bin_dir(), "OrvoSWFC"))
        d = self.start()
        self.assertTrue(self.answers(7788, d))
        self.assertTrue(wait_until(
            lambda: any(r["event"] == "registered" for r in self.box.client_records("OrvoSWFC")),
            driver=d))
        self.finish(d)
        text = self.box.read_file("loader_config.xml").decode()
        self.assertIn('ver="3.0.0.3"', text)
        self.assertIn("<port>7788</port>", text)
        self.assertIn("<id>%d</id>" % LIVE_ID, text)
        self.assertIn("<id>%d</id>" % VA_ID, text)
        launches = [line for line in d.err.lines if LAUNCH in line]
        self.assertEqual(len(launches), 1)
        self.assertTrue(launches[0].startswith("OrvoSWFC.exe " + LAUNCH + "7788;"), launches[0])
        self.assertEqual(d.err_count(NO_UPDATE), 1)
        events = [r["event"] for r in self.box.client_records("OrvoSWFC")]
        self.assertEqual(events, ["start", "registered", "quit", "exit"])

    def test_second_init_keeps_the_running_server(self):
        port = free_udp_port()
        self.box.write_config(config_text(port=str(port)))
        d = self.start()
        self.assertEqual(d.command("Init"), "done")
        self.assertTrue(self.answers(port, d))
        self.finish(d)
        self.assertEqual(d.err_count("loader init..."), 2)
        self.assertEqual(d.err_count("postStatST"), 2)
        self.assertEqual(d.err_count(NO_UPDATE), 1)  # the second one ended at the server

    def test_init_after_fini_does_nothing(self):
        port = free_udp_port()
        self.box.write_config(config_text(port=str(port)))
        d = self.start()
        self.assertEqual(d.command("Fini"), "done")
        self.assertEqual(d.command("Init"), "done")
        self.assertFalse(self.answers(port, d, timeout=0.5))
        self.finish(d)
        self.assertEqual(d.err_count("loader init..."), 1)
        self.assertEqual(d.err_count("Init after Fini"), 1)

    def test_exports_after_init(self):
        self.box.write_config(config_text(port=str(free_udp_port())))
        d = self.start()
        for line, result in (("orvo_play_list", "false"),
                             ("checkFlashActivexVersion", "false bytes=00000000"),
                             ("getFollowVA", "false"), ("getVAFilePath", ""),
                             ("getVersion", "3, 0, 0, 3"), ("getTVIsRunning", "false")):
            self.assertEqual(d.command(line), result, line)
        self.assertEqual(d.command("showTV"), "done")
        self.finish(d)
        self.assertEqual(d.err_count("ShowTV()"), 1)
        self.assertEqual(d.err_count('start_process(_T("live"))'), 1)
        # OrvoSWFC is not in this program folder, nor on the search path.
        self.assertEqual(d.err_count("No such file or directory"), 1)


if __name__ == "__main__":
    unittest.main(argv=sys.argv)
