"""The install probe as a plain process on its fixed port 35682, with a registry folder of its own:
its answers, clients that leave at once, a port already in use, odd input."""
import os
import random
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "testing", "python"))
from orvo_testing import Proc, curl, listener, port_open, wait_ports_free, wait_until  # noqa: E402

BIN = os.environ["ORVO_BIN_DIR"]
PROBE = os.path.join(BIN, "OrvoClient")
REGTOOL = os.path.join(BIN, "regtool")
PORT = 35682
APPID = "{9BF2EA49-9E67-4D48-AB36-7F5AA5D9A520}"


def probe(piece, timeout=10.0):
    """Sends one piece (nothing when None) and reads to the close: the answer, or None when the
    probe closed the connection with a reset (it reads one piece; the rest is left unread)."""
    with socket.create_connection(("127.0.0.1", PORT), timeout=timeout) as s:
        data = b""
        try:
            if piece is not None:
                s.sendall(piece)
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    return data
                data += chunk
        except (ConnectionResetError, BrokenPipeError):
            return None


ACCEPTED = "HttpThread 接到一个连接请求"


def is_policy(answer):
    return (answer.startswith(b"HTTP/1.1 200 OK\r\nconnection:close\r\ncontent-type:text/xml\r\n\r\n")
            and b'\r\n<allow-access-from domain="*" />\r\n' in answer
            and answer.endswith(b"</cross-domain-policy>"))


def connect_silently(count, accepted):
    """`count` connections that send nothing, each made once the probe has taken the one before
    (accepted() counts its log lines): its backlog is 1, and a handshake finished against a full
    backlog may never reach it."""
    socks = []
    for _ in range(count):
        before = accepted()
        socks.append(socket.create_connection(("127.0.0.1", PORT), timeout=20))
        if not wait_until(lambda: accepted() > before, timeout=20):
            break
    return socks


class PlainProcess(unittest.TestCase):
    def setUp(self):
        if wait_ports_free((PORT,)):
            self.fail("port %d is already in use on 127.0.0.1" % PORT)
        self.dir = tempfile.mkdtemp(prefix="orvo-reg-")
        self.env = dict(os.environ, ORVO_REGISTRY_DIR=self.dir)
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            p.stop(signal.SIGKILL)
        shutil.rmtree(self.dir, ignore_errors=True)

    def start(self):
        p = Proc([PROBE], env=self.env)
        self.procs.append(p)
        return p

    def serving(self):
        return wait_until(lambda: port_open(PORT), timeout=20)

    def test_unregistered_it_answers_and_ends_on_sigterm(self):
        p = self.start()
        self.assertTrue(self.serving())
        rc, out = curl("-i", "http://127.0.0.1:%d/crossdomain.xml" % PORT)
        self.assertEqual(rc, 0)
        self.assertTrue(is_policy(out), out)
        rc, out = curl("--http0.9", "http://127.0.0.1:%d/index.html" % PORT)
        self.assertEqual(out, b"0")
        self.assertEqual(p.stop(signal.SIGTERM), 0)
        self.assertIn("HttpThread stopped", p.errors)
        self.assertFalse(port_open(PORT))

    def test_clients_that_leave_at_once_do_not_end_it(self):
        p = self.start()
        self.assertTrue(self.serving())
        for _ in range(20):
            s = socket.create_connection(("127.0.0.1", PORT))
            s.close()
            s = socket.create_connection(("127.0.0.1", PORT))
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()  # a reset
            s = socket.create_connection(("127.0.0.1", PORT))
            s.sendall(b"GET /crossdomain.xml HTTP/1.1\r\n\r\n")
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()  # gone before the answer
        self.assertTrue(is_policy(probe(b"GET /crossdomain.xml HTTP/1.1\r\n\r\n")))
        self.assertIsNone(p.p.poll())
        self.assertEqual(p.stop(signal.SIGTERM), 0)

    def test_a_port_in_use_leaves_it_running_without_a_server(self):
        held = listener(PORT)
        try:
            p = self.start()
            self.assertTrue(wait_until(lambda: "Init failed!" in p.errors, timeout=20), p.errors)
            time.sleep(0.3)
            self.assertIsNone(p.p.poll())
            self.assertEqual(p.stop(signal.SIGTERM), 0)
        finally:
            held.close()

    def test_after_regserver_it_still_runs_as_a_plain_process(self):
        r = subprocess.run([PROBE, "/RegServer"], env=self.env, capture_output=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        reg = lambda *a: subprocess.run([REGTOOL, *a], env=self.env, capture_output=True, text=True, timeout=20)
        self.assertEqual(reg("get", "HKCR", "AppID\\" + APPID, "").stdout, "sz OrvoClient\n")
        self.assertEqual(reg("get", "HKCR", "AppID\\OrvoClient.EXE", "AppID").stdout, "sz %s\n" % APPID)
        self.assertEqual(reg("get", "HKCR", "AppID\\" + APPID, "LocalService").returncode, 1)
        p = self.start()
        self.assertTrue(self.serving())
        self.assertTrue(is_policy(probe(b"crossdomain.xml")))
        self.assertEqual(p.stop(signal.SIGTERM), 0)

    def test_odd_input_is_answered_or_closed(self):
        p = self.start()
        self.assertTrue(self.serving())
        rng = random.Random(5)
        cases = [
            (b"x" * 4081 + b"crossdomain.xml", True),
            (b"crossdomain.xml" + b"y" * 65521, True),  # answered, or reset for the unread rest
            (b"\0\0\0crossdomain.xml\0", True),
            (bytes(rng.randrange(256) for _ in range(3000)), False),
            (bytes(range(256)) * 16, False),
        ]
        for piece, policy in cases:
            answer = probe(piece)
            if answer is None and len(piece) > 4096:
                continue
            self.assertEqual(is_policy(answer), policy, piece[:40])
            if not policy:
                self.assertEqual(answer, b"0")
        # 200 clients that never send: each is closed in the end, and probes go on being answered.
        silent = connect_silently(200, lambda: p.errors.count(ACCEPTED))
        self.assertEqual(len(silent), 200)
        self.assertTrue(is_policy(probe(b"GET /crossdomain.xml", timeout=30)))
        open_ones = list(silent)
        deadline = time.monotonic() + 30
        while open_ones and time.monotonic() < deadline:
            readable, _, _ = select.select(open_ones, [], [], 1.0)
            for s in readable:
                try:
                    self.assertEqual(s.recv(16), b"")
                except ConnectionResetError:
                    pass
                open_ones.remove(s)
        self.assertEqual(len(open_ones), 0, "silent clients never closed")
        for s in silent:
            s.close()
        self.assertIsNone(p.p.poll())
        self.assertEqual(p.stop(signal.SIGTERM), 0)


if __name__ == "__main__":
    unittest.main()
