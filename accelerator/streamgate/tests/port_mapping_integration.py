#!/usr/bin/python3
"""The engine's UDP port mapped on a UPnP gateway, with va_stack running the real engine, proxy
and stream server, against the loopback gateway fixture (testing/upnp_gateway.py). Binds UDP
1900: CTest runs it under that port's lock. Discovery goes out through 127.0.0.1 only.

The engine maps its port for its own address, the first local one besides loopback: the test runs
in a network namespace of its own holding one link with ENGINE_ADDRESS."""
import os
import signal
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TESTING = os.path.join(HERE, "..", "..", "..", "testing")
sys.path.insert(0, TESTING)
sys.path.insert(0, os.path.join(TESTING, "python"))
import netns  # noqa: E402
from orvo_testing import Proc, enter_private_network, skip_or_fail, wait_until  # noqa: E402

BIN = os.environ.get("ORVO_BIN_DIR", os.path.join(HERE, "..", "..", "..", "build", "bin"))
PY = "/usr/bin/python3"
# libminiupnpc asks for four device types, 2000 ms each, when nobody answers.
DISCOVERY_S = 8.0
ENGINE_ADDRESS = "10.77.1.2"


def setUpModule():
    why = enter_private_network([("orvo0", ENGINE_ADDRESS + "/24")])
    if why:
        skip_or_fail(None, why)


def stack_env():
    env = dict(os.environ)
    env.update({
        "ORVO_UPNP_MULTICAST_IF": "127.0.0.1",
        "ORVO_PROXY_PORT": "0",
        # The engine's outside servers: a closed loopback port, no name lookups.
        "ORVO_CORE_INDEX_SERVER": "http://127.0.0.1:9",
        "ORVO_CORE_NAME_SERVER": "http://127.0.0.1:9/ns?f=",
        "ORVO_CORE_STATS_HOST": "127.0.0.1",
    })
    return env


class Stack:
    def __init__(self, folder):
        self.proc = Proc([os.path.join(BIN, "va_stack"), folder], env=stack_env(), stdin=None)
        self.proxy_port = int(self.proc.expect("proxy port ").split()[-1])
        self.engine_port = int(self.proc.expect("engine port ").split()[-1])
        self.engine_address = self.proc.expect("engine address ").split()[-1]

    def stop(self, timeout):
        """SIGTERM; returns the seconds it took to end cleanly."""
        t0 = time.monotonic()
        self.proc.p.send_signal(signal.SIGTERM)
        self.proc.expect("stopped", timeout=timeout)
        rc = self.proc.stop(timeout=timeout)
        if rc != 0:
            raise AssertionError(f"va_stack ended with {rc}; stderr {self.proc.errors[-20:]}")
        return time.monotonic() - t0

    def kill(self):
        if self.proc.p.poll() is None:
            self.proc.p.kill()
            self.proc.p.wait()


class Gateway:
    def __init__(self, folder, mode="normal"):
        self.record = os.path.join(folder, f"soap-{mode}.jsonl")
        self.proc = Proc([PY, os.path.join(TESTING, "upnp_gateway.py"), "--record", self.record, "--mode", mode])
        self.proc.expect("ready ")

    def requests(self, action=None):
        return [e for e in netns.JsonLines(self.record).rows() if action is None or e["action"] == action]

    def close(self):
        self.proc.finish(timeout=10)


class PortMapping(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="portmap_")
        self.cache = os.path.join(self.tmp.name, "cache")
        self.stack = None
        self.gateway = None

    def tearDown(self):
        if self.stack:
            self.stack.kill()
        if self.gateway:
            self.gateway.close()
        self.tmp.cleanup()

    def start(self, mode=None):
        if mode:
            self.gateway = Gateway(self.tmp.name, mode)
        self.stack = Stack(self.cache)
        self.assertGreater(self.stack.proxy_port, 0)
        self.assertGreaterEqual(self.stack.engine_port, 35681)
        self.assertEqual(self.stack.engine_address, ENGINE_ADDRESS)

    def check_add(self, args):
        self.assertEqual(args, {
            "NewRemoteHost": "",
            "NewExternalPort": str(self.stack.engine_port),
            "NewProtocol": "UDP",
            "NewInternalPort": str(self.stack.engine_port),
            "NewInternalClient": self.stack.engine_address,
            "NewEnabled": "1",
            "NewPortMappingDescription": "core",
            "NewLeaseDuration": "0",
        })

    def test_mapped_after_start_and_unmapped_at_the_end(self):
        self.start("normal")
        self.assertTrue(wait_until(lambda: self.gateway.requests("AddPortMapping"), DISCOVERY_S + 10))
        self.stack.stop(DISCOVERY_S + 10)
        adds = self.gateway.requests("AddPortMapping")
        deletes = self.gateway.requests("DeletePortMapping")
        self.assertEqual(len(adds), 1)
        self.check_add(adds[0]["args"])
        self.assertEqual(len(deletes), 1)
        self.assertEqual(deletes[0]["args"]["NewExternalPort"], str(self.stack.engine_port))
        self.assertEqual(deletes[0]["args"]["NewProtocol"], "UDP")

    def test_stop_during_discovery_still_deletes_after_adding(self):
        self.start("normal")
        self.stack.stop(DISCOVERY_S + 10)  # discovery is still running here
        actions = [e["action"] for e in self.gateway.requests()
                   if e["action"] in ("AddPortMapping", "DeletePortMapping")]
        self.assertEqual(actions, ["AddPortMapping", "DeletePortMapping"])
        self.check_add(self.gateway.requests("AddPortMapping")[0]["args"])

    def test_without_a_gateway_start_and_stop_end_in_time(self):
        t0 = time.monotonic()
        self.start()
        took = self.stack.stop(DISCOVERY_S + 10)
        self.assertLess(time.monotonic() - t0, DISCOVERY_S + 8, f"stop took {took:.1f}s")

    def test_refused_mapping_changes_nothing_else(self):
        self.start("fault718")
        self.assertTrue(wait_until(lambda: self.gateway.requests("AddPortMapping"), DISCOVERY_S + 10))
        self.check_add(self.gateway.requests("AddPortMapping")[0]["args"])
        self.stack.stop(DISCOVERY_S + 10)
        self.assertEqual(len(self.gateway.requests("AddPortMapping")), 1)
        # The port belongs to another mapping: it is not ours to delete.
        self.assertEqual(self.gateway.requests("DeletePortMapping"), [])

    def test_malformed_description_changes_nothing_else(self):
        self.start("malformed")
        time.sleep(3)
        self.stack.stop(DISCOVERY_S + 10)
        self.assertEqual(self.gateway.requests("AddPortMapping"), [])
        self.assertEqual(self.gateway.requests("DeletePortMapping"), [])


if __name__ == "__main__":
    unittest.main()
