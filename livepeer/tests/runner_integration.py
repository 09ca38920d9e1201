"""The live peer service run inside our runner process: control port, RTMP port choice and
clean start/stop cycles. Binds the fixed ports 32768 and 1936 (ctest resource locks)."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "testing", "python"))
from orvo_testing import Proc, curl, listener, port_open, wait_ports_free, wait_until  # noqa: E402

BIN = os.environ["ORVO_BIN_DIR"]
VERSION_PAGE = (b"<html><head><title>runtime_info</title><body leftmargin=0 rightmargin=0 topmargin=0 "
                b"bottommargin=0>21</body></html>\n")
REPLY = (b"HTTP/1.1 200 OK\r\nServer: privateServer\r\nContent-Length: %d\r\nContent-Type: text/html\r\n\r\n"
         % len(VERSION_PAGE)) + VERSION_PAGE


def require_free(test, port):
    if wait_ports_free((port,)):
        test.fail(f"port {port} is already in use on 127.0.0.1 (another program, or a source port of a busy "
                  f"machine): the service must bind it")


class RunnerTest(unittest.TestCase):
    def setUp(self):
        require_free(self, 32768)
        self.runner = Proc([os.path.join(BIN, "livepeer_runner"), "--commands"])

    def tearDown(self):
        self.assertEqual(self.runner.finish(), 0)

    def test_version_page_on_any_path_and_ports_close_after_stop(self):
        self.assertEqual(self.runner.command("start"), "start -> ok")
        self.assertTrue(port_open(32768))
        for path in ("/?cmd=query_version", "/a/b?cmd=query_version"):
            rc, out = curl("-i", "--raw", f"http://127.0.0.1:32768{path}")
            self.assertEqual(rc, 0)
            self.assertEqual(out, REPLY)
        self.assertIn(" 1936", self.runner.command("ports"))
        self.assertEqual(self.runner.command("stop"), "stop -> ok")
        self.assertFalse(port_open(32768))
        self.assertFalse(port_open(1936))

    def test_rtmp_port_moves_on_when_taken(self):
        require_free(self, 1936)
        held = listener(1936)
        try:
            self.assertEqual(self.runner.command("start"), "start -> ok")
            ports = self.runner.command("ports").split("->")[1].split()
            self.assertIn("1937", ports)
            self.assertIn("32768", ports)
            self.runner.command("stop")
            self.assertFalse(port_open(1937))
        finally:
            held.close()

    def test_bad_bytes_on_the_control_port_leave_it_answering(self):
        import socket
        self.runner.command("start")
        garbage = bytes(range(256)) * 8
        long_header = b"GET /?cmd=query_version HTTP/1.1\r\nX: " + b"a" * 20480
        for payload in (garbage, long_header, garbage + b"\r\n\r\n"):
            with socket.create_connection(("127.0.0.1", 32768), timeout=5) as s:
                s.settimeout(5)
                try:
                    s.sendall(payload)
                    s.shutdown(socket.SHUT_WR)
                    while s.recv(65536):
                        pass
                except OSError:
                    pass  # the service may reset a connection it refuses
        rc, out = curl("-i", "--raw", "http://127.0.0.1:32768/?cmd=query_version")
        self.assertEqual((rc, out), (0, REPLY))
        self.runner.command("stop")

    def test_start_stop_cycles_leave_no_descriptors_or_threads(self):
        self.runner.command("start")
        self.runner.command("stop")
        fds = self.runner.command("fds")
        threads = self.runner.command("threads")
        for _ in range(20):
            self.assertEqual(self.runner.command("start"), "start -> ok")
            self.runner.command("stop")
        self.assertEqual(self.runner.command("fds"), fds)
        self.assertEqual(self.runner.command("threads"), threads)


if __name__ == "__main__":
    unittest.main()
