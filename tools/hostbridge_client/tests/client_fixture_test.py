#!/usr/bin/python3
"""The real libhostbridge_client.so (through hostbridge_client_driver) against the Python bridge
fixture, whose messages are read by the bytes twin of the schema: an independent reading of what
the library puts on the wire. Loopback only; every wait is bounded."""
import socket
import time
import unittest

from client_library_fixture import H, BridgeFixture, ClientDriver, body, header, pb, read_header

VA_ID = 17102322508988783673
BYE = header(VA_ID, H.ORVO_BYE)
GBK_TITLE = "奥沃网提示您".encode("gbk")
GBK_TIP = "开始加速了！".encode("gbk")


class Harness(unittest.TestCase):
    def setUp(self):
        self.bridge = BridgeFixture(answer=self.answer)
        self.addCleanup(self.bridge.close)
        self.c = ClientDriver()
        self.addCleanup(self.c.finish)

    answer = True

    def init(self):
        ok = self.c.command("init %d %d 77" % (self.bridge.port, VA_ID)).split()[0]
        self.assertEqual(ok, "true")
        self.assertTrue(self.bridge.wait_for(lambda g: g))

    def cmds(self):
        return [read_header(d)[1] for d in self.bridge.datagrams()]


class Session(Harness):
    def test_register_send_and_bye(self):
        self.init()
        self.assertEqual(self.bridge.datagrams()[0].hex(" "),
                         "08 b9 b8 c6 f3 db f6 e9 ab ed 01 10 02 18 01")
        # Ten distinct values, the floats with fractions and totals above 2^32, each under its
        # own field name: a mix-up of the record's order with the message's shows here.
        values = [1.25, 2, 3.5, 4.75, 5, 6, 7, 0x100000008, 0x200000009, 0x30000000A]
        self.assertEqual(self.c.command("va " + " ".join(map(str, values))), "true")
        self.assertEqual(self.c.command("hint %s %s" % (GBK_TITLE.hex(), GBK_TIP.hex())), "true")
        self.assertEqual(self.c.command("update 1 %s %s %s" % (b"3.0.1.0".hex(), "说明".encode("gbk").hex(),
                                                               b"/tmp/setup.exe".hex())), "true")
        self.assertEqual(self.c.command("popup " + b"http://x/\xb0\xc2".hex()), "true")
        self.assertTrue(self.bridge.wait_for(lambda g: len(g) >= 5))
        va, hint, update, popup = self.bridge.datagrams()[1:5]
        self.assertEqual(read_header(va), (VA_ID, H.ORVO_VA_STATUS, H.ACT_SET))
        m = body(va, pb.ORVO_VA_STATUS)
        names = ["http_download_speed", "http_accelerator_count", "p2p_download_speed",
                 "p2p_upload_speed", "p2p_download_count", "p2p_upload_count", "p2p_backup_count",
                 "total_filelength", "total_downloaded", "total_not_download_filelength"]
        self.assertEqual({n: getattr(m, n) for n in names}, dict(zip(names, values)))
        self.assertEqual(read_header(hint)[1], H.ORVO_BALLOONHINT)
        m = body(hint, pb.ORVO_BALLOONHINT)
        self.assertEqual((m.title, m.content), (GBK_TITLE, GBK_TIP))
        self.assertEqual(read_header(update)[1], H.ORVO_AUTOUPDATE_STATUS)
        m = body(update, pb.ORVO_AUTO_UPDATE_STATUS)
        self.assertEqual((m.mandatory, m.version, m.description, m.exe),
                         (True, b"3.0.1.0", "说明".encode("gbk"), b"/tmp/setup.exe"))
        self.assertEqual(read_header(popup)[1], H.ORVO_POPUP_WINDOW)
        self.assertEqual(body(popup, pb.ORVO_POPUP_WINDOW).url, b"http://x/\xb0\xc2")

        # destroy without Close: one BYE, then nothing.
        self.assertEqual(self.c.command("destroy"), "done")
        self.assertTrue(self.bridge.wait_for(lambda g: BYE in g))
        time.sleep(0.3)
        got = self.bridge.datagrams()
        self.assertEqual(got[5:], [BYE])

    def test_close_is_final(self):
        self.init()
        self.c.command("close")
        self.c.command("close")
        self.assertEqual(self.c.command("va 0 0 0 0 0 0 0 0 0 0"), "false")
        self.assertEqual(self.c.command("hint - -"), "false")
        self.c.command("destroy")
        self.assertTrue(self.bridge.wait_for(lambda g: BYE in g))
        time.sleep(0.3)
        self.assertEqual(self.bridge.datagrams()[1:], [BYE])

    def test_bridge_commands_and_bad_input(self):
        self.c.command("close_in_callback")
        self.init()
        xml = header(VA_ID, H.ORVO_PARAM_PARSE_XML)
        self.bridge.send_to_client(header(VA_ID, H.ORVO_TV_HIDEORSHOW))
        self.bridge.send_to_client(xml + pb.ORVO_PARSED_XML(param_type=1, file_path=b"\xb0\xc2v").SerializeToString())
        self.assertTrue(self.c.wait_callbacks(lambda c: len(c) == 2), self.c.callbacks)
        self.assertEqual(self.c.callbacks, ["showhide", "xml 1 b0c276"])

        quit_ = header(VA_ID, H.ORVO_QUIT)
        bad = [b"", b"\x08", b"\x08\xb9\xb8\xc6",
               b"\x08" + header(VA_ID, 1)[1:11] + b"\x10\x0b\x18\x01",       # cmd 11
               header(VA_ID, H.ORVO_QUIT, H.ACT_RETURN),
               header(VA_ID + 1, H.ORVO_QUIT),
               quit_ + bytes(1500 - len(quit_)),
               quit_ + bytes(65000 - len(quit_)),
               xml + b"\x12\x7fabc",                                          # length past the end
               # 1030 bytes in all: over the protocol's 1024
               xml + pb.ORVO_PARSED_XML(param_type=2, file_path=b"p" * 1010).SerializeToString()]
        for d in bad:
            self.bridge.send_to_client(d)
        # From another local port: the library's socket is connected to the bridge.
        other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        other.sendto(quit_, self.bridge.client())
        other.close()
        self.bridge.send_to_client(quit_)
        self.bridge.send_to_client(quit_)
        # Close inside OnSessionClose: one BYE, one callback.
        self.assertTrue(self.bridge.wait_for(lambda g: BYE in g))
        self.assertTrue(self.c.wait_callbacks(lambda c: len(c) >= 3), self.c.callbacks)
        time.sleep(0.3)
        self.assertEqual(self.c.callbacks[2:], ["close"])
        self.assertEqual(self.bridge.datagrams().count(BYE), 1)
        # destroy on another thread than the library's joins it.
        self.assertEqual(self.c.command("destroy"), "done")
        self.assertEqual(self.c.finish(), 0)


class SilentBridge(Harness):
    answer = False

    def test_init_fails_in_bound_and_leaves_no_thread(self):
        before = int(self.c.command("threads"))
        ok, ms = self.c.command("init %d %d 77" % (self.bridge.port, VA_ID)).split()
        self.assertEqual(ok, "false")
        self.assertLess(int(ms), 5000)
        self.assertTrue(self.bridge.wait_for(lambda g: len(g) >= 3))
        time.sleep(0.2)
        self.assertEqual(self.cmds(), [H.ORVO_STATS_OK] * 3)
        self.assertEqual(int(self.c.command("threads")), before)
        self.c.command("destroy")
        time.sleep(0.3)
        # No session, so no BYE.
        self.assertEqual(self.cmds(), [H.ORVO_STATS_OK] * 3)


class Twin(unittest.TestCase):
    def test_twin_matches_the_schema(self):
        """The twin differs from loader_server.proto only in string -> bytes."""
        import loader_server_pb2 as orig
        from google.protobuf.descriptor import FieldDescriptor as F

        def shape(module):
            out = {}
            for name, m in module.DESCRIPTOR.message_types_by_name.items():
                out[name] = [(f.name, f.number, F.TYPE_BYTES if f.type == F.TYPE_STRING else f.type,
                              f.label, f.default_value if f.type != F.TYPE_STRING else b"")
                             for f in m.fields]
                for e in m.enum_types:
                    out[name + "." + e.name] = [(v.name, v.number) for v in e.values]
            return out

        self.assertEqual(shape(orig), shape(pb))


if __name__ == "__main__":
    unittest.main()
