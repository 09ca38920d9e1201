#!/usr/bin/python3
"""The engine serving a cached video to downloaders written in Python (peer_wire.py), in the
suite's own namespace: queries, pieces, forged sources, stops, silence, the 36th downloader, and a
batch of hostile datagrams. Every wait is bounded."""
import os
import shutil
import signal
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import peer_fixtures as fx  # noqa: E402
import peer_wire as wire  # noqa: E402

LOCAL = "127.0.0.1"


class UploaderAgainstPythonDownloaders(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="orvo-upload-")
        cls.folder = os.path.join(cls.work, "cache")
        os.makedirs(cls.folder)
        cls.v1 = fx.make_v1(os.path.join(cls.folder, fx.cache_name("http://h/v/v1.flv")))
        with open(cls.v1, "rb") as f:
            cls.content = f.read()
        cls.rid = fx.md5_of(cls.v1)
        cls.engine, cls.port = fx.seed(cls.folder, fx.quiet_env())
        cls.to = (LOCAL, cls.port)
        # Once the scan has hashed the file the engine holds it.
        probe = wire.Endpoint(LOCAL)
        cls.engine_id = None
        try:
            def held():
                probe.send(wire.query_resource(cls.rid, wire.peer_info(b"P" * 16), 1, 0), cls.to)
                got = probe.expect(lambda m: m["name"] == "resource_reply", timeout=1.0)
                if got and got[0]["has"]:
                    cls.engine_id = bytes.fromhex(got[0]["peer"]["id"])
                    return True
                return False
            if not fx.wait_until(held, timeout=60, step=0.2):
                raise AssertionError("the seeding engine never held V1: %s" % cls.engine.errors[-20:])
            # The probe is a served node now: let it leave.
            probe.send(wire.download_stop(b"P" * 16), cls.to)
        finally:
            probe.close()

    @classmethod
    def tearDownClass(cls):
        code = cls.engine.stop(signal.SIGTERM, timeout=30)
        shutil.rmtree(cls.work, ignore_errors=True)
        reports = fx.sanitizer_reports(cls.engine.errors)
        assert code == 0 and not reports, (code, reports[:20])

    def endpoint(self, host=LOCAL, port=0):
        e = wire.Endpoint(host, port)
        self.addCleanup(e.close)
        return e

    def node_id(self, n):
        return bytes([0xD0, n, 0x44, 0x44]) + bytes(12)

    def query(self, e, node, rid=None, tick=4242):
        e.send(wire.query_resource(rid or self.rid, wire.peer_info(node), tick, 0), self.to)
        got = e.expect(lambda m: m["name"] == "resource_reply", timeout=5)
        self.assertIsNotNone(got, "no reply to a query")
        return got[0]

    def request(self, e, node, pieces, sequence=5, tick=777):
        e.send(wire.piece_request(self.rid, node, sequence, tick, pieces), self.to)

    def pieces(self, e, n, timeout=5):
        out = []
        while len(out) < n:
            got = e.expect(lambda m: m["name"] == "piece_data", timeout=timeout)
            if got is None:
                break
            out.append(got[0])
        return out

    def assert_nothing(self, *endpoints, seconds=0.5, name="piece_data"):
        for e in endpoints:
            self.assertIsNone(e.expect(lambda m: m["name"] == name, timeout=seconds))

    def test_1_queries_and_pieces(self):
        d = self.endpoint()
        me = self.node_id(1)
        reply = self.query(d, me, tick=4242)
        self.assertTrue(reply["has"])
        self.assertEqual(reply["tick"], 4242)
        self.assertEqual(bytes.fromhex(reply["rid"]), self.rid)
        self.assertEqual(bytes.fromhex(reply["peer"]["id"]), self.engine_id)
        self.assertEqual(reply["peer"]["count"], 0)  # the suite's namespace has only lo
        self.assertFalse(self.query(self.endpoint(), self.node_id(2), rid=b"\x77" * 16)["has"])

        self.request(d, me, [3, 4], sequence=11, tick=1234)
        self.request(d, me, [fx.LAST_PIECE], sequence=12, tick=1235)
        got = sorted(self.pieces(d, 3), key=lambda m: m["index"])
        self.assertEqual([(m["index"], m["length"]) for m in got],
                         [(3, 1024), (4, 1024), (fx.LAST_PIECE, 57)])
        for m in got:
            at = m["index"] * 1024
            self.assertEqual(m["data"], self.content[at:at + m["length"]])
            self.assertEqual((m["sequence"], m["tick"]), (11, 1234) if m["index"] != fx.LAST_PIECE
                             else (12, 1235))
            self.assertEqual(bytes.fromhex(m["sender"]), self.engine_id)
        d.send(wire.download_stop(me), self.to)

    def test_2_forgers_cannot_act_for_a_downloader(self):
        d = self.endpoint()
        me = self.node_id(3)
        self.assertTrue(self.query(d, me)["has"])
        other_address = self.endpoint("127.0.0.2", d.port)
        other_port = self.endpoint()
        for forger in (other_address, other_port):
            self.request(forger, me, [5, 6])
            forger.send(wire.download_stop(me), self.to)
            forger.send(wire.peer_leave(me), self.to)
        self.assert_nothing(d, other_address, other_port)
        self.request(d, me, [7])
        self.assertEqual([m["index"] for m in self.pieces(d, 1)], [7])

        d.send(wire.download_stop(me), self.to)
        self.request(d, me, [8])
        self.assert_nothing(d)

        # Admitted again, then silent: told upload_stop after 5 s.
        self.assertTrue(self.query(d, me)["has"])
        stop = d.expect(lambda m: m["name"] == "upload_stop", timeout=15)
        self.assertIsNotNone(stop)
        self.assertEqual(bytes.fromhex(stop[0]["id"]), self.engine_id)

    def test_3_the_36th_downloader_is_told_yes_but_not_served(self):
        crowd = [(self.endpoint(), self.node_id(40 + i)) for i in range(36)]
        for e, node in crowd:
            self.assertTrue(self.query(e, node)["has"])
        last, last_id = crowd[-1]
        self.request(last, last_id, [9])
        self.assert_nothing(last, seconds=1.0)
        first, first_id = crowd[0]
        self.request(first, first_id, [9])
        self.assertEqual(len(self.pieces(first, 1)), 1)
        for e, node in crowd:
            e.send(wire.download_stop(node), self.to)

    def test_4_hostile_datagrams_change_nothing(self):
        before = fx.idle_cpu(self.engine.p.pid)
        crafter = self.endpoint()
        forged = self.endpoint("127.0.0.2")
        batch = wire.hostile(self.rid, self.node_id(90))
        for i in range(0, len(batch), 100):
            for label, datagram in batch[i:i + 100]:
                (forged if i % 200 else crafter).send(datagram, self.to)
            check = self.endpoint()
            reply = self.query(check, self.node_id(91))
            self.assertTrue(reply["has"], batch[i][0])
            check.send(wire.download_stop(self.node_id(91)), self.to)
        self.assertIsNone(self.engine.p.poll())
        after = fx.idle_cpu(self.engine.p.pid)
        self.assertLess(after, before + 0.3, (before, after))
        # The file it serves is still the file.
        d = self.endpoint()
        me = self.node_id(92)
        self.assertTrue(self.query(d, me)["has"])
        self.request(d, me, [0, 4000])
        got = sorted(self.pieces(d, 2), key=lambda m: m["index"])
        self.assertEqual([m["data"] for m in got], [self.content[:1024],
                                                    self.content[4000 * 1024:4001 * 1024]])


if __name__ == "__main__":
    unittest.main()
