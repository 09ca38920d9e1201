"""Uploads through upload_cli (and so libUpload.so) to testing/upload_server.py on loopback: sizes,
faults on the way, resume after a server restart, the failures, and bad datagrams at the worker.
Run one group at a time: upload_integration.py -v <Sizes|Faults|FaultMix|Resume|BadInput>."""
import json
import os
import random
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "testing"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "testing", "python"))
import netns  # noqa: E402
from media import write_random  # noqa: E402
from orvo_testing import Proc, wait_until  # noqa: E402

BIN = os.environ["ORVO_BIN_DIR"]
CLI = os.path.join(BIN, "upload_cli")
SERVER = os.path.join(HERE, "..", "..", "..", "testing", "upload_server.py")
PYTHON = "/usr/bin/python3"
DATA = 13


class UploadTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="orvo-upload-test-")
        self.root = os.path.join(self.dir, "root")
        os.mkdir(self.root)
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            p.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def server(self, *switches):
        """(process, port, log path) of a fresh upload server."""
        p = Proc([PYTHON, SERVER, "--root", self.root, *switches])
        self.procs.append(p)
        port = int(p.expect("port ").split()[1])
        log = p.expect("log ").split(" ", 1)[1]
        return p, port, log

    def local(self, name, size):
        path = os.path.join(self.dir, name)
        write_random(path, size, size)
        return path

    def upload(self, port, *triples, timeout=120):
        """Runs the cli to its end: (exit code, events)."""
        r = subprocess.run([CLI, "--timeout", str(timeout), "127.0.0.1", str(port), *triples],
                           capture_output=True, text=True, timeout=timeout + 30)
        events = [json.loads(line) for line in r.stdout.splitlines() if line.startswith("{")]
        return r.returncode, events

    def remote(self, path):
        return os.path.join(self.root, path)

    @staticmethod
    def log(path):
        return netns.JsonLines(path).rows()

    def assert_uploaded(self, local, remote, events, name):
        with open(local, "rb") as a, open(self.remote(remote), "rb") as b:
            self.assertTrue(a.read() == b.read(), "%s differs from %s" % (remote, local))
        marker = os.path.splitext(remote)[0] + ".done"
        self.assertTrue(os.path.exists(self.remote(marker)), marker)
        mine = [e for e in events if e.get("name") == name]
        self.assertEqual([e["event"] for e in mine if e["event"] in ("succeeded", "failed")], ["succeeded"])
        positions = [e["position"] for e in mine if e["event"] == "progress"]
        self.assertEqual(positions, sorted(positions))
        self.assertTrue(all(p <= os.path.getsize(local) for p in positions))


class Sizes(UploadTest):
    def test_each_size_arrives_whole(self):
        sizes = [0, 1, 1023, 1024, 2048, (1 << 20) + 7, 50 * 1000 * 1000]
        _, port, log = self.server()
        triples = []
        for i, size in enumerate(sizes):
            triples += ["file%d" % i, self.local("f%d.bin" % i, size), "up/f%d.flv" % i]
        code, events = self.upload(port, *triples, timeout=300)
        self.assertEqual(code, 0, events[-3:])
        for i, size in enumerate(sizes):
            self.assert_uploaded(os.path.join(self.dir, "f%d.bin" % i), "up/f%d.flv" % i, events, "file%d" % i)

        # One data packet per block, the last one short (empty for a multiple of 1024); the
        # uploads ran one after another, so sessions come in the order of the files.
        entries = self.log(log)
        sessions = [e["session"] for e in entries if e["dir"] == "out" and e.get("type") == 10]
        self.assertEqual(len(sessions), len(sizes))
        for session, size in zip(sessions, sizes):
            data = [e for e in entries if e["dir"] == "in" and e.get("type") == DATA and e["session"] == session]
            count = 0 if size == 0 else size // 1024 + 1
            self.assertEqual(sorted(e["block"] for e in data), list(range(count)), size)
            if count:
                last = max(data, key=lambda e: e["block"])
                self.assertEqual(last["len"], size % 1024, size)


class FaultTest(UploadTest):
    """Each spoiled reply costs a 2 s resend that holds a window slot: the files stay small."""

    def through(self, size, *switches):
        _, port, log = self.server("--seed", "7", *switches)
        local = self.local("f.bin", size)
        code, events = self.upload(port, "f", local, "up/f.flv")
        self.assertEqual(code, 0, (switches, events[-3:]))
        self.assert_uploaded(local, "up/f.flv", events, "f")
        return self.log(log)


class Faults(FaultTest):
    def test_each_fault_alone(self):
        cases = [("--loss", "0.05", "lost"), ("--dup", "0.2", "dup"), ("--reorder", "300", "held"),
                 ("--bad-crc", "0.2", "bad-crc"), ("--bad-session", "0.2", "bad-session"),
                 ("--short", "0.2", "short"), ("--foreign", "0.2", "foreign")]
        for switch, value, note in cases:
            with self.subTest(switch):
                shutil.rmtree(self.root)
                os.mkdir(self.root)
                entries = self.through(256 * 1024, switch, value)
                self.assertTrue(any(e.get("note") == note for e in entries), "the fault never struck")


class FaultMix(FaultTest):
    def test_loss_duplicates_and_reordering_at_once(self):
        self.through(1 << 20, "--loss", "0.05", "--dup", "0.2", "--reorder", "300", "--reorder-rate", "0.2")

    def test_stale_replies_are_not_taken(self):
        entries = self.through(100 * 1024, "--replay-stale")
        stale = [e for e in entries if e.get("note") == "stale"]
        self.assertEqual(sorted(e["type"] for e in stale), [11, 12])
        # The marker comes from the resend of the open that got the stale answer.
        opens = [e for e in entries if e["dir"] == "in" and e.get("type") == 11 and e.get("mode") == 2]
        self.assertEqual(len(opens), 2)
        self.assertEqual(opens[0]["seq"], opens[1]["seq"])


class Resume(UploadTest):
    def test_an_interrupted_upload_goes_on_where_the_server_copy_ends(self):
        server, port, log = self.server("--restart-after-blocks", "1500", "--down-ms", "1000")
        local = self.local("big.bin", 4 << 20)
        cli = Proc([CLI, "--timeout", "120", "127.0.0.1", str(port), "big", local, "up/big.flv"])
        self.procs.append(cli)
        server.expect("down", timeout=60)
        cli.send("stop big")
        self.assertEqual(json.loads(cli.expect('{"event":"failed"'))["code"], 7)
        self.assertEqual(json.loads(cli.expect('{"event":"stop"'))["result"], 0)
        self.assertEqual(cli.finish(), 7)
        server.expect("up", timeout=10)
        kept = os.path.getsize(self.remote("up/big.flv"))
        self.assertGreater(kept, 0)
        self.assertFalse(os.path.exists(self.remote("up/big.done")))

        code, events = self.upload(port, "big", local, "up/big.flv")
        self.assertEqual(code, 0, events[-3:])
        self.assert_uploaded(local, "up/big.flv", events, "big")
        entries = self.log(log)
        up = next(i for i, e in enumerate(entries) if e.get("event") == "up")
        after = entries[up:]
        first_size = next(e for e in after if e.get("dir") == "out" and e.get("type") == 12)
        self.assertEqual(first_size["size"], kept)
        blocks = sorted(e["block"] for e in after if e.get("dir") == "in" and e.get("type") == DATA)
        # Block k lands at the kept size + 1024 k: nothing below the kept size goes again.
        self.assertEqual(blocks, list(range((4 << 20) // 1024 - kept // 1024 + 1)))

    def test_a_longer_copy_on_the_server_fails_with_8(self):
        _, port, log = self.server()
        local = self.local("f.bin", 5000)
        with open(local, "rb") as f, open(self.remote("long.flv"), "wb") as g:
            g.write(f.read() + b"more")
        code, events = self.upload(port, "f", local, "long.flv")
        self.assertEqual(code, 8)
        self.assertEqual([e["code"] for e in events if e["event"] == "failed"], [8])
        self.assertFalse(os.path.exists(self.remote("long.done")))
        self.assertFalse([e for e in self.log(log) if e["dir"] == "in" and e.get("type") == DATA])

    def test_a_final_size_that_differs_fails_with_8(self):
        _, port, _ = self.server("--final-size-bias", "-1")
        code, events = self.upload(port, "f", self.local("f.bin", 5000), "up/f.flv")
        self.assertEqual(code, 8, events)
        self.assertEqual(events[-1]["text"], "服务器文件大小与本地文件不一致")
        self.assertFalse(os.path.exists(self.remote("up/f.done")))

    def test_a_missing_local_file_fails_with_1(self):
        _, port, _ = self.server()
        code, events = self.upload(port, "f", os.path.join(self.dir, "missing.bin"), "up/f.flv")
        self.assertEqual(code, 1)
        self.assertEqual(events[-1]["text"], "打开本地文件失败")

    def test_stopping_another_name_changes_nothing(self):
        _, port, _ = self.server()
        local = self.local("f.bin", 8 << 20)
        cli = Proc([CLI, "--timeout", "120", "127.0.0.1", str(port), "f", local, "up/f.flv"])
        self.procs.append(cli)
        cli.expect('{"event":"started"')
        cli.send("stop other")
        self.assertEqual(json.loads(cli.expect('{"event":"stop"'))["result"], 1)
        cli.expect('{"event":"succeeded"', timeout=120)
        self.assertEqual(cli.finish(), 0)
        with open(local, "rb") as a, open(self.remote("up/f.flv"), "rb") as b:
            self.assertTrue(a.read() == b.read())


def reply(seq, session, typ, payload):
    import binascii
    body = struct.pack(">IIH", seq, session, typ) + payload
    return struct.pack(">H", binascii.crc_hqx(body, 0xFFFF)) + body


class BadInput(UploadTest):
    def test_datagrams_at_the_worker_change_nothing(self):
        _, port, log = self.server()
        local = self.local("f.bin", 16 << 20)
        cli = Proc([CLI, "--timeout", "120", "127.0.0.1", str(port), "f", local, "up/f.flv"])
        self.procs.append(cli)
        worker = []

        def find_worker():
            for e in self.log(log):
                if e["dir"] == "in" and e.get("type") == DATA:
                    worker.append(e["from"])
                    return True
            return False

        self.assertTrue(wait_until(find_worker, timeout=30))
        host, wport = worker[0].rsplit(":", 1)
        target = (host, int(wport))
        session = next(e["session"] for e in self.log(log) if e["dir"] == "in" and e.get("type") == DATA)
        odd = [
            b"",
            b"\x01" * 11,
            reply(5, session, DATA, b"\x00\x00\x00\x01"),           # shorter than data needs
            reply(5, session, DATA, b"\x00\x00\x00\x01\x00\x04"),   # data with result 0, cut in its length
            reply(5, session, 12, b"\x00\x00\x00\x00"),             # size cut in its words
            reply(5, session, DATA, b"\x00" * 7) + b"\x00" * 3000,  # over 2048 bytes
            b"\x00\x00" + reply(5, session, DATA, b"\x00" * 7)[2:],  # wrong check
            reply(5, session ^ 1, DATA, b"\x00" * 7),                # another session
            reply(5, session, 99, b"\x00"),                          # unknown type
        ]
        local_sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        stranger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        stranger.bind(("127.0.0.2", 0))
        for data in odd:
            local_sock.sendto(data, target)
            stranger.sendto(data, target)
        stranger.sendto(reply(5, session, DATA, b"\x00\x00\x00\x00\x00\x04\x00"), target)
        # Garbage from the server's address, 10,000 a second for two seconds.
        rng = random.Random(1)
        deadline = time.monotonic() + 2.0
        sent = 0
        while time.monotonic() < deadline:
            local_sock.sendto(rng.randbytes(rng.randrange(0, 64)), target)
            sent += 1
            time.sleep(max(0.0, (sent / 10000.0) - (2.0 - (deadline - time.monotonic()))))
        local_sock.close()
        stranger.close()
        cli.expect('{"event":"succeeded"', timeout=120)
        self.assertEqual(cli.finish(), 0)
        with open(local, "rb") as a, open(self.remote("up/f.flv"), "rb") as b:
            self.assertTrue(a.read() == b.read())

    def test_replies_from_another_port_of_the_server_host_are_ignored(self):
        # Each forgery answers the request in flight in place of the server, which never handled
        # it: taken, it would set an unknown session, start the data a block late, lose a block,
        # or report a marker that was never made.
        cases = [("connect", 10, 1), ("open", 11, 1), ("size", 12, 2), ("data", DATA, 1), ("close", 14, 1),
                 ("marker", 11, 1)]
        for kind, typ, forgeries in cases:
            with self.subTest(kind):
                shutil.rmtree(self.root)
                os.mkdir(self.root)
                _, port, log = self.server("--other-port", kind)
                local = self.local("f.bin", 20 * 1024 + 5)
                code, events = self.upload(port, "f", local, "up/f.flv", timeout=40)
                self.assertEqual(code, 0, events[-3:])
                self.assert_uploaded(local, "up/f.flv", events, "f")
                entries = self.log(log)
                forged = [i for i, e in enumerate(entries) if e.get("note") == "other-port"]
                self.assertEqual([entries[i]["type"] for i in forged], [typ] * forgeries)
                for i in forged:
                    seq = entries[i]["seq"]
                    resent = [e for e in entries[i + 1:] if e["dir"] == "in" and e.get("seq") == seq]
                    self.assertTrue(resent and resent[0]["type"] == typ, "%s sequence %d never sent again" % (kind, seq))


if __name__ == "__main__":
    unittest.main()
