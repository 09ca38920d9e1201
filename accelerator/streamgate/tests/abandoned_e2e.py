#!/usr/bin/python3
"""Players that ask for a video whose origin fails, through the real stack (va_stack: the proxy,
the stream server and the engine), with nginx and the index fixture as in stream_e2e and the bad
server for the origins nginx cannot play. Each player gets no answer; once it leaves, the stream
server lets its connection go, the engine releases the video and its origin hears no more of it,
the log stays short and the stack goes back to its idle CPU. A player that stays keeps waiting,
and its origin is asked at most once a second. Loopback only; every wait is bounded."""
import os
import socket
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TESTING = os.path.join(HERE, "..", "..", "..", "testing")
sys.path.insert(0, os.path.join(TESTING, "python"))
sys.path.insert(0, TESTING)
from orvo_testing import Proc, wait_until  # noqa: E402
import netns  # noqa: E402
from origin import Origin  # noqa: E402

BIN = os.environ.get("ORVO_BIN_DIR", os.path.join(HERE, "..", "..", "..", "build", "bin"))
PY = "/usr/bin/python3"
CLK_TCK = os.sysconf("SC_CLK_TCK")
QUIET_S = 5.0
TCP_CLOSE_WAIT = "08"


def cpu_seconds(pid):
    """User and system time of all the process's threads so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def tcp_state(local_port, remote_port):
    """The state (hex, as /proc shows it) of the loopback connection from local_port to
    remote_port, or None when there is none."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            local, remote, state = fields[1], fields[2], fields[3]
            ports = int(local.rsplit(":", 1)[1], 16), int(remote.rsplit(":", 1)[1], 16)
            if ports == (local_port, remote_port):
                return state
    return None


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class AbandonedVideos(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="abandoned_e2e_")
        work = cls.tmp.name
        os.makedirs(os.path.join(work, "root", "v"))
        cls.origin = Origin(os.path.join(work, "root"), work, [])
        cls.bad_log = os.path.join(work, "bad.log")
        cls.bad = Proc([PY, os.path.join(TESTING, "bad_http_server.py"), "--log", cls.bad_log])
        cls.bad_port = int(cls.bad.expect("port ").split()[-1])
        env = dict(os.environ, ORVO_PROXY_PORT="0", **cls.origin.engine_env())
        env["ORVO_UPNP_MULTICAST_IF"] = "127.0.0.1"
        cls.stack = Proc([os.path.join(BIN, "va_stack"), os.path.join(work, "cache")], env=env, stdin=None)
        cls.proxy_port = int(cls.stack.expect("proxy port ").split()[-1])
        cls.pid = cls.stack.p.pid
        # The start's own work (folder scan, tracker list, gateway discovery) settles first.
        time.sleep(3)
        before = cpu_seconds(cls.pid)
        time.sleep(QUIET_S)
        cls.idle_cpu = cpu_seconds(cls.pid) - before

    @classmethod
    def tearDownClass(cls):
        rc = cls.stack.stop()
        cls.bad.finish(timeout=10)
        cls.origin.close()
        cls.tmp.cleanup()
        if rc != 0:
            raise AssertionError(f"va_stack ended with {rc}: {cls.stack.errors[-20:]}")

    def nginx_requests(self, path):
        """(seconds, request line) of nginx's requests for the path."""
        found = []
        with open(self.origin.nginx_log) as f:
            for line in f:
                if not line.endswith("\n"):
                    break  # still being written
                parts = line.split('"')
                if len(parts) > 4 and parts[1].split(" ")[1:2] == [path]:
                    found.append((float(parts[4].split()[0]), parts[1]))
        return found

    def bad_requests(self, path):
        return [(e["t"], e["request"]) for e in netns.JsonLines(self.bad_log).rows()
                if e["request"].split(" ")[1:2] == [path]]

    def player(self, address):
        sock = socket.create_connection(("127.0.0.1", self.proxy_port), timeout=10)
        sock.sendall(f"GET {address} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
        return sock

    def assert_waits(self, sock, seconds):
        """The player gets no byte and is not closed for `seconds`."""
        sock.settimeout(seconds)
        try:
            got = sock.recv(65536)
        except socket.timeout:
            return
        self.fail(f"the waiting player got {got[:80]!r}" if got else "the waiting player was closed")

    def let_go(self, player_port, address):
        """The stream server has closed the player's connection and the engine released the video."""
        return (tcp_state(self.proxy_port, player_port) is None
                and any(address in line and "released" in line for line in self.stack.errors))

    def leave_and_check(self, address, requests, reopen=None):
        """One player asks for the address, waits 3 s, leaves; then the checks after it."""
        logged = len(self.stack.errors)
        sock = self.player(address)
        player_port = sock.getsockname()[1]
        self.assert_waits(sock, 3)
        sock.close()
        gone = wait_until(lambda: self.let_go(player_port, address), 10)
        self.assertTrue(gone, f"connection {tcp_state(self.proxy_port, player_port)}, "
                              f"log {self.stack.errors[logged:][-10:]}")
        # What was on its way when the video was released may still arrive; then nothing.
        time.sleep(0.2)
        asked = len(requests())
        cpu_before = cpu_seconds(self.pid)
        late = reopen() if reopen else time.sleep(QUIET_S)
        quiet_cpu = cpu_seconds(self.pid) - cpu_before
        self.assertEqual(len(requests()), asked, requests()[-5:])
        if reopen:
            self.assertEqual(late, 0, "connections to the refusing port after the release")
        lines = self.stack.errors[logged:]
        # One line per kind of failure, and the release.
        self.assertLessEqual(len(lines), 4, lines[-10:])
        # Generous: a loaded machine shifts both figures; a loop that retries without a pause
        # shows far above them.
        self.assertLess(quiet_cpu, 2 * self.idle_cpu + 0.25, (quiet_cpu, self.idle_cpu))

    def test_abandoned(self):
        refused = closed_port()

        def listen_on_refused():
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("127.0.0.1", refused))
            s.listen(8)
            accepted = 0
            deadline = time.monotonic() + QUIET_S
            try:
                while time.monotonic() < deadline:
                    s.settimeout(max(0.01, deadline - time.monotonic()))
                    try:
                        conn, _ = s.accept()
                    except socket.timeout:
                        break
                    conn.close()
                    accepted += 1
            finally:
                s.close()
            return accepted

        nginx = f"http://127.0.0.1:{self.origin.nginx_port}"
        bad = f"http://127.0.0.1:{self.bad_port}"
        cases = [
            ("404", f"{nginx}/v/gone/a.flv", lambda: self.nginx_requests("/v/gone/a.flv"), None),
            ("403", f"{nginx}/deny/v/b.flv", lambda: self.nginx_requests("/deny/v/b.flv"), None),
            ("refused", f"http://127.0.0.1:{refused}/v/c.flv", lambda: [], listen_on_refused),
            ("silent", f"{bad}/silent/v/d.flv", lambda: self.bad_requests("/silent/v/d.flv"), None),
            ("head only", f"{bad}/headonly/v/e.flv", lambda: self.bad_requests("/headonly/v/e.flv"),
             None),
        ]
        for name, address, requests, reopen in cases:
            with self.subTest(origin=name):
                self.leave_and_check(address, requests, reopen)

    def test_a_player_that_stays(self):
        address = f"http://127.0.0.1:{self.origin.nginx_port}/v/gone/stay.flv"
        sock = self.player(address)
        player_port = sock.getsockname()[1]
        try:
            self.assert_waits(sock, 8)
            self.assertNotIn(tcp_state(self.proxy_port, player_port), (None, TCP_CLOSE_WAIT))
        finally:
            sock.close()
        times = [t for t, _ in self.nginx_requests("/v/gone/stay.flv")]
        self.assertGreaterEqual(len(times), 2, "the origin was not asked again")
        # A second apart, as far as nginx's own times show it on a busy machine: no two close
        # together, and on average a second or more.
        gaps = [b - a for a, b in zip(times, times[1:])]
        self.assertGreaterEqual(min(gaps), 0.5, gaps)
        self.assertGreaterEqual(times[-1] - times[0], 0.95 * len(gaps), gaps)
        self.assertTrue(wait_until(lambda: self.let_go(player_port, address), 10))


if __name__ == "__main__":
    unittest.main()
