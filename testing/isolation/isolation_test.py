#!/usr/bin/python3
"""The suite runs in a network namespace of its own (./test makes it): its only interface is
`lo`, anything sent beyond 127.0.0.0/8 fails at once for want of a route, loopback works, and
the names of the namespaces that tests make stay in a /run/netns of the run's own.
The addresses tried are in the documentation ranges, which no machine holds, so that even a run
outside such a namespace sends nothing to anyone."""
import errno
import os
import socket
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
from orvo_testing import listener  # noqa: E402

HINT = " (run the suite through ./test, which gives it a network namespace with only lo)"
# (family, address): one of each documentation range, and the IPv6 one.
OUTSIDE = [(socket.AF_INET, "192.0.2.1"), (socket.AF_INET, "198.51.100.1"),
           (socket.AF_INET, "203.0.113.1"), (socket.AF_INET6, "2001:db8::1")]


def outside_socket(test, family, kind):
    try:
        return socket.socket(family, kind)
    except OSError as e:
        if family == socket.AF_INET6 and e.errno == errno.EAFNOSUPPORT:
            test.skipTest("no IPv6 in this kernel")
        raise


class OnlyLoopback(unittest.TestCase):
    def test_lo_is_the_only_interface(self):
        self.assertEqual([name for _, name in socket.if_nameindex()], ["lo"], HINT)

    def test_namespace_names_stay_in_the_run(self):
        # Tests with several hosts name their namespaces in /run/netns: a tmpfs of the run's own,
        # not the machine's folder (which `ip netns` itself bind-mounts from the /run tmpfs).
        with open("/proc/self/mountinfo") as f:
            mounts = [line.split(" - ") for line in f]
        # (root of the mount within its file system, file system type), the last mount on top.
        found = [(head.split()[3], rest.split()[0])
                 for head, rest in mounts if head.split()[4] == "/run/netns"]
        self.assertTrue(found, "/run/netns is no mount of its own" + HINT)
        self.assertEqual(found[-1], ("/", "tmpfs"), HINT)

    def test_udp_send_beyond_loopback_fails_at_once(self):
        for family, address in OUTSIDE:
            with self.subTest(address=address), outside_socket(self, family, socket.SOCK_DGRAM) as s:
                with self.assertRaises(OSError, msg=address + HINT) as caught:
                    s.sendto(b"x", (address, 9))
                self.assertEqual(caught.exception.errno, errno.ENETUNREACH, address)

    def test_tcp_connect_beyond_loopback_fails_at_once(self):
        # Non-blocking: a route would give EINPROGRESS; without one the refusal is immediate.
        for family, address in OUTSIDE:
            with self.subTest(address=address), outside_socket(self, family, socket.SOCK_STREAM) as s:
                s.setblocking(False)
                self.assertEqual(s.connect_ex((address, 80)), errno.ENETUNREACH, address + HINT)

    def test_loopback_works(self):
        for address in ("127.0.0.1", "127.0.0.3"):
            with self.subTest(address=address):
                with listener(0, address) as server, \
                        socket.create_connection(server.getsockname(), timeout=5) as client:
                    server.settimeout(5)
                    peer, _ = server.accept()
                    with peer:
                        client.sendall(b"ping")
                        self.assertEqual(peer.recv(4), b"ping")
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as rx, \
                        socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as tx:
                    rx.bind((address, 0))
                    rx.settimeout(5)
                    tx.sendto(b"pong", rx.getsockname())
                    self.assertEqual(rx.recv(4), b"pong")


if __name__ == "__main__":
    unittest.main()
