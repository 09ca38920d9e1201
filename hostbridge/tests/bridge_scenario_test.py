"""The bridge end to end: the real OrvoLoader and libhostbridge.so, Python clients on loopback."""
import struct
import sys
import unittest

from bridge_support import (ACT_RETURN, ACT_SET, AUTOUPDATE_STATUS, BALLOONHINT, BYE, LIVE_ID,
                            PARAM_PARSE_XML, POPUP_WINDOW, QUIT, STATS_OK, UPDATE_ID, VA_ID,
                            VA_STATUS, Driver, PlaylistEvent, Sandbox, UdpClient,
                            auto_update_body, balloon_body, config_text, free_udp_port, header,
                            header_pb, module_guid_of, parse_header, parsed_xml_body, popup_body,
                            raw_of, record_text, signed64, va_status_body)

VALUES = (1.5, 7, 2.25, 3.5, 11, 12, 13, (1 << 40) + 1, (1 << 41) + 3, (1 << 33) + 5)


def reply(id_, cmd):
    return header_pb(id_, cmd, ACT_RETURN)


class Harness(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.cleanups = []
        self.port = free_udp_port()
        self.box.write_config(config_text(port=str(self.port)))

    def tearDown(self):
        for c in reversed(self.cleanups):
            c()
        self.box.cleanup()

    def driver(self, args=()):
        d = Driver(self.box, args)
        self.cleanups.append(d.kill)
        self.assertTrue(d.wait_init(), "no 'Init -> done'")
        self.d = d
        return d

    def client(self):
        c = UdpClient(self.port)
        self.cleanups.append(c.close)
        return c

    def exchange(self, c, data, expected, timeout=20):
        c.send(data)
        got = c.recv(timeout, self.d)
        self.assertEqual(got, expected)
        return got

    def register(self, c, id_):
        self.exchange(c, header(id_, STATS_OK), reply(id_, STATS_OK))

    def assert_alive(self, id_=0x7EEDF00D):
        """A fresh socket still registers (and leaves again)."""
        c = self.client()
        self.register(c, id_)
        self.exchange(c, header(id_, BYE), reply(id_, BYE))

    def assert_silent(self, *clients, timeout=0.3):
        for c in clients:
            self.assertIsNone(c.recv(timeout, self.d))

    def finish(self):
        code = self.d.finish()
        self.assertEqual(code, 0, "\n".join(self.d.err.lines[-40:]))


class Scenario(Harness):
    def test_fixture_ids(self):
        self.assertEqual([module_guid_of(n) for n in ("live", "va", "update")],
                         [LIVE_ID, VA_ID, UPDATE_ID])
        self.assertEqual(len(header(VA_ID, STATS_OK)), 15)

    def test_session(self):
        event = PlaylistEvent(self.box, 30000)
        self.cleanups.append(event.kill)
        self.assertTrue(event.wait_ready())
        d = self.driver()
        a, b, c = self.client(), self.client(), self.client()

        # Registration: exactly the 15-byte reply {id, 2, 3} to each.
        for client, id_ in ((a, VA_ID), (b, UPDATE_ID)):
            got = self.exchange(client, header(id_, STATS_OK), reply(id_, STATS_OK))
            self.assertEqual(len(got), 15)
            self.assertEqual(parse_header(got), (signed64(id_), STATS_OK, ACT_RETURN))
        self.assert_silent(a, b)

        # Status: the callback has run (its line is readable) when the reply arrives.
        self.exchange(a, header(VA_ID, VA_STATUS) + va_status_body(VALUES),
                      reply(VA_ID, VA_STATUS))
        d.pump(0)
        lines = d.out_lines("VA_STATUS ")
        self.assertEqual(len(lines), 1)
        raw = raw_of(lines[0])
        self.assertEqual(len(raw), 52)
        self.assertEqual(struct.unpack("<fIffIIIQQQ", raw), VALUES)
        self.assertIsNotNone(d.wait_err("http_accelerator_count_: 7"))

        # Tips with GBK text (raw-encoded: Python protobuf refuses non-UTF-8 strings).
        # 0x80 is the euro sign in code page 936 (Python's gbk codec does not write it).
        title, content = "奥沃提示", "欢迎使用\r\n价格 €5\\"
        content_gbk = "欢迎使用\r\n价格 ".encode("gbk") + b"\x805\\"
        self.exchange(a, header(VA_ID, BALLOONHINT) +
                      balloon_body(title.encode("gbk"), content_gbk),
                      reply(VA_ID, BALLOONHINT))
        d.pump(0)
        line, = d.out_lines("BALLOONHINT ")
        raw = raw_of(line)
        self.assertEqual(len(raw), 4096)
        self.assertEqual(record_text(raw, 0), title)
        self.assertEqual(record_text(raw, 2048), content)
        self.assertIn("content=欢迎使用\\r\\n价格 €5\\\\ raw=", line)

        # The update offer, from the updater's socket.
        desc = "修复若干问题"
        offer = auto_update_body(True, b"3.1.0.0", desc.encode("gbk"), b"/tmp/Orvo/setup.exe")
        self.exchange(b, header(UPDATE_ID, AUTOUPDATE_STATUS) + offer,
                      reply(UPDATE_ID, AUTOUPDATE_STATUS))
        d.pump(0)
        line, = d.out_lines("AUTOUPDATE ")
        raw = raw_of(line)
        self.assertEqual(len(raw), 6145)
        self.assertEqual(raw[0], 1)
        self.assertEqual(record_text(raw, 1), "3.1.0.0")
        self.assertEqual(record_text(raw, 2049), desc)
        self.assertEqual(record_text(raw, 4097), "/tmp/Orvo/setup.exe")

        # A popup.
        url = "http://127.0.0.1/page?a=1&b=2"
        self.exchange(a, header(VA_ID, POPUP_WINDOW) + popup_body(url.encode()),
                      reply(VA_ID, POPUP_WINDOW))
        d.pump(0)
        line, = d.out_lines("POPUP ")
        raw = raw_of(line)
        self.assertEqual(len(raw), 2048)
        self.assertEqual(record_text(raw, 0), url)

        # Parameters from an unregistered sender, relayed to the client they name.
        msg = header(VA_ID, PARAM_PARSE_XML) + parsed_xml_body(1, b"abc")
        c.send(msg)
        self.assertEqual(a.recv(5, d), msg)
        self.assert_silent(c)

        shows = d.err_count("ShowTV()")
        msg = header(VA_ID, PARAM_PARSE_XML) + parsed_xml_body(2, b"")
        c.send(msg)
        self.assertEqual(a.recv(5, d), msg)
        d.pump(0)  # the show request ran before the relay
        self.assertEqual(d.err_count("收到OrvoPlaylist的通知,准备启动网络电视!"), 1)
        self.assertEqual(d.err_count("ShowTV()"), shows + 1)
        self.assert_silent(c)

        # A video id for the live client, which is not registered: initok_tv.xml, no relay.
        starts = d.err_count('start_process(_T("live"))')
        c.send(header(LIVE_ID, PARAM_PARSE_XML) + parsed_xml_body(1, b"12345"))
        self.assertIsNotNone(d.wait_err("parameter for unregistered id"))
        self.assertEqual(self.box.read_file("initok_tv.xml"),
                         b"<init><videoid>12345</videoid></init>\r\r\n")
        self.assertEqual(d.err_count('start_process(_T("live"))'), starts + 1)
        self.assertIsNotNone(d.wait_err("Loader收到高清参数!", timeout=0))
        self.assert_silent(a, b, c)

        # Markup in the video id is escaped; GBK bytes pass as they are.
        video = b"1<2>&\"'" + "视频".encode("gbk")
        dropped = d.err_count("parameter for unregistered id")
        c.send(header(LIVE_ID, PARAM_PARSE_XML) + parsed_xml_body(1, video))
        self.assertTrue(d.wait_err_count("parameter for unregistered id", dropped + 1))
        self.assertEqual(self.box.read_file("initok_tv.xml"),
                         b"<init><videoid>1&lt;2&gt;&amp;&quot;&apos;" + "视频".encode("gbk") +
                         b"</videoid></init>\r\r\n")

        # Leaving.
        self.exchange(b, header(UPDATE_ID, BYE), reply(UPDATE_ID, BYE))

        # Closing: one QUIT to A, nothing to B.
        self.finish()
        self.assertEqual(a.recv(5), header_pb(VA_ID, QUIT, ACT_SET))
        self.assertIsNone(a.recv(0.3))
        self.assertIsNone(b.recv(0.3))
        self.assertEqual(d.err_count("postStatST"), 1)
        self.assertEqual(d.err_count("OpenEvent(EVENT_ALL_ACCESS, FALSE, EventName)"), 1)
        self.assertEqual(event.result(), "set")

    def test_bad_input(self):
        d = self.driver()
        a = self.client()
        self.register(a, VA_ID)
        self.assert_alive()

        def raw_case(data, note):
            with self.subTest(note):
                s = self.client()
                s.send(data)
                self.assert_silent(s)
                self.assert_alive()

        raw_case(b"", "empty")
        raw_case(b"\xff", "one byte 0xff")
        raw_case(b"\x08\xb9\xb8", "header cut inside a varint")
        raw_case(header(0x1234, 11), "cmd 11")
        self.assertIsNotNone(d.wait_err("nothing to do for cmd 1 "))

        # A registration marked as a reply: no reply now, no QUIT at the end.
        q = self.client()
        q.send(header(0x5151, STATS_OK, ACT_RETURN))
        self.assert_silent(q)
        self.assert_alive()

        # Longer than a datagram may be: dropped, not read as its first 1024 bytes.
        for size in (1025, 65507):
            with self.subTest(size=size):
                s = self.client()
                data = header(0x6161, STATS_OK)
                s.send(data + bytes(size - len(data)))
                self.assert_silent(s)
                self.assert_alive()
        self.assertEqual(d.err_count("Message too long"), 2)
        s = self.client()
        data = header(0x6262, STATS_OK)
        self.exchange(s, data + bytes(1024 - len(data)), reply(0x6262, STATS_OK))
        self.exchange(s, header(0x6262, BYE), reply(0x6262, BYE))

        # A status cut inside a field: acted on with what was read, and answered.
        body = va_status_body(VALUES)
        cut = header(VA_ID, VA_STATUS) + body[:body.index(struct.pack("<f", 2.25)) + 2]
        self.exchange(a, cut, reply(VA_ID, VA_STATUS))
        d.pump(0)
        line, = d.out_lines("VA_STATUS ")
        raw = raw_of(line)
        self.assertEqual(struct.unpack_from("<fI", raw, 0), VALUES[:2])

        # Invalid GBK: every bad byte, and a character cut at the end, is U+FFFD.
        self.exchange(a, header(VA_ID, BALLOONHINT) + balloon_body(b"\xffok\x81", b"\x80"),
                      reply(VA_ID, BALLOONHINT))
        d.pump(0)
        line, = d.out_lines("BALLOONHINT ")
        raw = raw_of(line)
        self.assertEqual(record_text(raw, 0), "\ufffdok\ufffd")
        self.assertEqual(record_text(raw, 2048), "\u20ac")

        # A reply to a socket that is gone meanwhile.
        z = UdpClient(self.port)
        z.send(header(0x7A7A, STATS_OK))
        z.close()
        self.assert_alive()

        self.finish()
        self.assertEqual(a.recv(5), header_pb(VA_ID, QUIT, ACT_SET))
        self.assertIsNone(q.recv(0.3))

    def test_setter_after_init_without_callbacks(self):
        d = self.driver(["--no-callbacks"])
        self.assertEqual(d.command("set_Va_Status"), "done")
        a = self.client()
        self.register(a, VA_ID)
        self.exchange(a, header(VA_ID, VA_STATUS) + va_status_body(VALUES),
                      reply(VA_ID, VA_STATUS))
        self.assertIsNotNone(d.wait_err("on va status callback!"))
        self.finish()
        self.assertEqual([l for l in d.out.lines if "VA_STATUS" in l], [])

    def test_setter_after_init_keeps_first_printer(self):
        d = self.driver()
        self.assertEqual(d.command("set_Va_Status"), "done")
        a = self.client()
        self.register(a, VA_ID)
        for _ in range(2):
            self.exchange(a, header(VA_ID, VA_STATUS) + va_status_body(VALUES),
                          reply(VA_ID, VA_STATUS))
        self.finish()
        self.assertEqual(len(d.out_lines("VA_STATUS ")), 2)
        self.assertEqual(d.out_lines("ALT "), [])


if __name__ == "__main__":
    unittest.main(argv=sys.argv)
