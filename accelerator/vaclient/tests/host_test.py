#!/usr/bin/python3
"""OrvoVAClient as a process, against a bridge fixture on loopback. The host runs from a program
folder of its own that holds no pace controller, so no engine or proxy starts.

Environment: ORVO_BIN_DIR names the build's program folder; testing/bridge and the generated
loader_server_pb2 must be importable."""
import os
import select
import shutil
import signal
import struct
import socket
import subprocess
import tempfile
import time
import unittest

from bridge_support import (ACT_RETURN, ACT_SET, BALLOONHINT, BYE, QUIT, STATS_OK, VA_ID, VA_STATUS,
                            BridgeRecorder, header)

BIN = os.environ["ORVO_BIN_DIR"]
FILES = ["OrvoVAClient", "libplatform.so", "libDataVault.so", "libhostbridge_client.so"]
REGISTER = header(VA_ID, STATS_OK, ACT_SET)
CREATE_OK = "va protobuf create ok!"
SPLIT_FAILED = "拆分命令行参数失败！"


def read_varint(data, i):
    v = shift = 0
    while True:
        b = data[i]
        i += 1
        v |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return v, i


def fields(body):
    """Field number -> value: ints for varints, raw 4 bytes for fixed32, bytes for lengths."""
    out, i = {}, 0
    while i < len(body):
        key, i = read_varint(body, i)
        wire = key & 7
        if wire == 0:
            out[key >> 3], i = read_varint(body, i)
        elif wire == 5:
            out[key >> 3] = struct.unpack("<f", body[i:i + 4])[0]
            i += 4
        elif wire == 2:
            n, i = read_varint(body, i)
            out[key >> 3] = body[i:i + n]
            i += n
        else:
            raise ValueError("wire type %d" % wire)
    return out


def bridge_end(answer=True):
    """Records every datagram and its sender; answers the host's registration unless silent."""
    def reply(data):
        return header(VA_ID, STATS_OK, ACT_RETURN) if data == REGISTER else None

    return BridgeRecorder(reply if answer else None)


class Host(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="vaclient-host-")
        self.bin = os.path.join(self.tmp, "bin")
        os.mkdir(self.bin)
        for f in FILES:
            shutil.copy2(os.path.join(BIN, f), self.bin)
        for d in ("home", "appdata", "run", "cache"):
            os.mkdir(os.path.join(self.tmp, d))
        os.makedirs(os.path.join(self.tmp, "appdata", "Orvo", "Client"))
        with open(os.path.join(self.tmp, "appdata", "Orvo", "Client", "Orvo.ini"), "w") as f:
            f.write("[PATH]\nOrvoP2SP_path=%s\n" % os.path.join(self.tmp, "cache"))
        self.env = dict(os.environ, HOME=os.path.join(self.tmp, "home"),
                        ORVO_APPDATA=os.path.join(self.tmp, "appdata"),
                        ORVO_REGISTRY_DIR=os.path.join(self.tmp, "registry"),
                        XDG_RUNTIME_DIR=os.path.join(self.tmp, "run"))
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait(10)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start(self, *args):
        p = subprocess.Popen([os.path.join(self.bin, "OrvoVAClient"), *args], env=self.env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.procs.append(p)
        return p

    def line(self, bridge_port, **over):
        keys = dict(ip="127.0.0.1", port=str(bridge_port), guid=str(VA_ID), pid="77")
        keys.update(over)
        return ["ServiceIP:%(ip)s;ServicePort:%(port)s;ModuleGUID:%(guid)s;FlashName:tv;"
                "ProcessID:%(pid)s" % keys]

    def read_until(self, p, text, seconds):
        """Standard error read so far, up to the first appearance of `text` (bounded)."""
        got = b""
        end = time.monotonic() + seconds
        while text.encode() not in got and time.monotonic() < end:
            ready, _, _ = select.select([p.stderr], [], [], 0.1)
            if ready:
                chunk = os.read(p.stderr.fileno(), 65536)
                if not chunk:
                    break
                got += chunk
        return got.decode("utf-8", "replace")

    def finish(self, p):
        out, err = p.communicate(timeout=20)
        return p.returncode, err.decode("utf-8", "replace")

    def test_bad_command_lines_exit_1(self):
        for args in (["ServicePort:1;ServiceIP:127.0.0.1;ModuleGUID:1;ProcessID:1"],
                     ["ServiceIP:127.0.0.1;ServicePort:1;ProcessID:1"],
                     [],
                     ["x" * 100000]):
            code, err = self.finish(self.start(*args))
            self.assertEqual(code, 1, args[:1])
            self.assertIn(SPLIT_FAILED, err)
            self.assertNotIn(CREATE_OK, err)

    def test_session_second_instance_and_quit(self):
        bridge = bridge_end()
        try:
            first = self.start(*self.line(bridge.port))
            self.assertTrue(bridge.wait_for(lambda got: REGISTER in got, 10))
            host_addr = bridge.client()
            time.sleep(0.3)
            # A second host with the same line: exit 1, nothing sent.
            before = len(bridge.datagrams())
            code, err = self.finish(self.start(*self.line(bridge.port)))
            self.assertEqual(code, 1)
            self.assertNotIn(CREATE_OK, err)
            time.sleep(0.5)
            self.assertEqual(len(bridge.datagrams()), before)
            self.assertIsNone(first.poll())
            # A QUIT from another port is not taken; the bridge's own is.
            other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            other.sendto(header(VA_ID, QUIT, ACT_SET), host_addr)
            other.close()
            time.sleep(0.5)
            self.assertIsNone(first.poll())
            bridge.sock.sendto(header(VA_ID, QUIT, ACT_SET), host_addr)
            self.assertTrue(bridge.wait_for(lambda got: header(VA_ID, BYE, ACT_SET) in got, 10))
            code, err = self.finish(first)
            self.assertEqual(code, 0)
            self.assertIn(CREATE_OK, err)
            self.assertIn("va close...", err)
        finally:
            bridge.close()

    def test_silent_bridge_then_sigterm(self):
        bridge = bridge_end(answer=False)
        try:
            p = self.start(*self.line(bridge.port))
            self.assertTrue(bridge.wait_for(lambda got: got.count(REGISTER) >= 3, 20), bridge.datagrams())
            time.sleep(1)
            self.assertEqual(bridge.datagrams().count(REGISTER), 3)
            self.assertIsNone(p.poll())
            p.send_signal(signal.SIGTERM)
            code, err = self.finish(p)
            self.assertEqual(code, 0)
            self.assertIn("create protobuf fail...", err)
        finally:
            bridge.close()

    def test_bad_numbers_are_a_failed_session(self):
        bridge = bridge_end()
        try:
            p = self.start(*self.line(bridge.port, port="-1"))
            # The signal only once start-up is past the session: before its signal mask is set,
            # SIGINT would simply kill the process (a loaded machine can take over a second).
            early = self.read_until(p, "create protobuf fail...", 30)
            time.sleep(0.5)
            self.assertEqual(bridge.datagrams(), [])
            self.assertIsNone(p.poll())
            p.send_signal(signal.SIGINT)
            code, err = self.finish(p)
            self.assertEqual(code, 0)
            self.assertIn("create protobuf fail...", early + err)
        finally:
            bridge.close()

    def test_updates_reach_the_bridge(self):
        shutil.copy2(os.path.join(BIN, "libvaclient_fake_pacectl.so"),
                     os.path.join(self.bin, "libPaceCtl.so"))
        bridge = bridge_end()
        try:
            p = self.start(*self.line(bridge.port))
            head = lambda cmd: header(VA_ID, cmd, ACT_SET)
            sent = lambda got: [d for d in got if d[:15] != head(STATS_OK)]
            self.assertTrue(bridge.wait_for(lambda got: len(sent(got)) >= 3, 10))
            time.sleep(0.5)
            got = sent(bridge.datagrams())
            self.assertEqual([d[:15] for d in got],
                             [head(BALLOONHINT), head(VA_STATUS), head(BALLOONHINT)])
            title = "奥沃网提示您".encode("gbk")
            self.assertEqual(fields(got[0][15:]), {1: title, 2: "开始加速了！".encode("gbk")})
            self.assertEqual(fields(got[2][15:]), {1: title, 2: "加速到最大值了！".encode("gbk")})
            # Message order, each value under its own field.
            self.assertEqual(fields(got[1][15:]), {1: 1.5, 2: 2, 3: 2.25, 4: 3.75, 5: 4, 6: 5,
                                                   7: 6, 8: 0x100000007, 9: 8, 10: 9})
            bridge.send_to_client(header(VA_ID, QUIT, ACT_SET))
            code, err = self.finish(p)
            self.assertEqual(code, 0)
            for text in ("va 开始加速了！", "on update va status!", "va 加速到最大值了！", "va close..."):
                self.assertIn(text, err)
        finally:
            bridge.close()


if __name__ == "__main__":
    unittest.main()
