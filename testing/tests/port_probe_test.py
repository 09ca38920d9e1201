"""The shared port probe on loopback: a probe that the kernel connects to itself is no listener,
and it leaves the port free for the server that the test is waiting for."""
import os
import socket
import sys
import unittest
from unittest import mock

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))

import orvo_testing  # noqa: E402
from orvo_testing import listener, port_open  # noqa: E402


def unused_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class PortOpenTest(unittest.TestCase):
    def test_a_probe_connected_to_itself(self):
        port = unused_port()
        real = socket.socket

        # What the kernel does now and then to a probe of a port of its range for outgoing
        # connections: it hands the probe that very port as its own.
        def handed_the_probed_port(*args, **kwargs):
            s = real(*args, **kwargs)
            s.bind(("127.0.0.1", port))
            return s

        with mock.patch.object(orvo_testing.socket, "socket", handed_the_probed_port):
            self.assertFalse(port_open(port))
        # The connection to itself lingers in TIME_WAIT; the server binds the port all the same.
        server = listener(port)
        self.addCleanup(server.close)
        self.assertTrue(port_open(port))
        server.close()
        self.assertFalse(port_open(port))


if __name__ == "__main__":
    unittest.main()
