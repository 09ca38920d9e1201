"""The service's UPnP gateway against real routers in network namespaces made by the test
(testing/netns.py, testing/upnp_router.py): miniupnpd, and the gateway fixture for what only real
sockets show. The service (livepeer_runner) or the gateway alone (upnp_driver) runs in the LAN host;
the probe listener, the time server and the report receiver in the WAN host. Every port is inside
the test's namespaces, and every wait is bounded.

  upnp_integration.py [-v] [Case.test_name ...]

Exits 77 ("SKIPPED: ...") where network namespaces cannot be made."""
import hashlib
import os
import shutil
import signal
import sys
import tempfile
import time
import unittest
import warnings
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
TESTING = os.path.join(HERE, "..", "..", "testing")
sys.path.insert(0, TESTING)
sys.path.insert(0, os.path.join(TESTING, "python"))
import netns  # noqa: E402
from orvo_testing import CpuWait, wait_until  # noqa: E402
from upnp_router import LAN_HOST, LAN_MAC, ROUTER_LAN, ROUTER_WAN, WAN_HOST, Miniupnpd, RouterLab  # noqa: E402

PY = "/usr/bin/python3"
BIN = os.environ.get("ORVO_BIN_DIR", "")
DRIVER = os.environ.get("UPNP_DRIVER", os.path.join(BIN, "upnp_driver"))
FIXTURE = os.path.join(TESTING, "upnp_gateway.py")
RECEIVER = os.path.join(TESTING, "report_receiver.py")
TIME_SERVER = os.path.join(TESTING, "python", "time_server_fixture.py")
warnings.simplefilter("ignore", ResourceWarning)


def records(path):
    return netns.JsonLines(path).rows()


def output(proc):
    """The stdout lines a Proc has received and nobody awaited, for failure messages."""
    lines = []
    while not proc.lines.empty():
        line = proc.lines.get_nowait()
        if line is not None:
            lines.append(line)
    return lines[-30:]


def header(entry, name):
    for k, v in entry["headers"]:
        if k.lower() == name.lower():
            return v
    return None


class UpnpCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="orvo-upnp-")
        self.net = netns.Topology()
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.addCleanup(self.net.close)

    def path(self, name):
        return os.path.join(self.dir, name)

    def lab(self, default_route=True):
        return RouterLab(self.net, self.dir, default_route=default_route)

    def receiver(self, host, where, probe_port=80):
        """The report receiver (and probe listener) on host:5252 in `where`; its record's path."""
        record = self.path("reports.jsonl")
        p = where.proc([PY, RECEIVER, "--record", record, "--host", host, "--port", "5252",
                        "--probe-port", str(probe_port)])
        p.expect("ready")
        return record

    def reports(self, timeout):
        wait_until(lambda: records(self.path("reports.jsonl")), timeout=timeout, step=0.5)
        return records(self.path("reports.jsonl"))

    def driver(self, lab, probe=f"{WAN_HOST}:80", report_host=WAN_HOST):
        env = dict(os.environ, ORVO_LIVE_UPNP_PROBE=probe, ORVO_LIVE_UPNP_REPORT_HOST=report_host)
        return lab.lan.proc([DRIVER], env=env)

    def fixture(self, lab, *args, address=ROUTER_LAN):
        """The gateway fixture on the router at `address`; its record's path and process."""
        record = self.path("gateway.jsonl")
        p = lab.router.proc([PY, FIXTURE, "--record", record, "--address", address, *args])
        p.expect("ready ")
        return record, p


class WithMiniupnpd(UpnpCase):
    def test_main_path(self):
        lab = self.lab()
        upnpd = Miniupnpd(lab)
        upnpd.wait_ready()
        record = self.receiver(WAN_HOST, lab.wan)
        time_server = lab.wan.proc([PY, TIME_SERVER, "--host", WAN_HOST])
        time_port = int(time_server.expect("port ").split()[1])
        # The stream's time server sees the router's WAN address: the module is behind NAT.
        lab.wan.run(["curl", "-sS", "--max-time", "5", f"http://{WAN_HOST}:{time_port}/fixture?your_ip={ROUTER_WAN}"])
        env = dict(os.environ, ORVO_LIVE_UPNP_PROBE=f"{WAN_HOST}:80", ORVO_LIVE_UPNP_REPORT_HOST=WAN_HOST,
                   ORVO_REGISTRY_DIR=self.path("registry"))
        start = time.monotonic()
        runner = lab.lan.proc([os.path.join(BIN, "livepeer_runner")], env=env)
        runner.expect("running", timeout=20)
        # A renewal's gap and the stop's time on a loaded machine also hold the time that the
        # service, miniupnpd or this test's reader of miniupnpd's log waited for a CPU: the upper
        # bounds allow that much more.
        cpu_wait = CpuWait(runner.p.pid, upnpd.proc.p.pid, os.getpid()).start()
        self.addCleanup(cpu_wait.stop)
        # The control port takes its parameters as written, without percent escapes.
        query = (f"cmd=create&broker={WAN_HOST}:9000&tracker={WAN_HOST}:9001&time_server={WAN_HOST}:{time_port}"
                 f"&http_source=http://{WAN_HOST}:9003/live/&dts={WAN_HOST}:9002&program_id=p&stream_id=s")
        created = lab.lan.run(["curl", "-sS", "--max-time", "5", f"http://127.0.0.1:32768/?{query}"])
        self.assertRegex(created.stdout, r"^[0-9A-F]{8}$")
        self.assertNotEqual(created.stdout, "00000000")

        ours = lambda m: (m.protocol, m.external, m.client, m.internal, m.description) == (  # noqa: E731
            "TCP", 20800, LAN_HOST, 20800, "ovbc_peer_port:TCP:20800")
        self.assertTrue(wait_until(lambda: any(ours(m) for m in upnpd.mappings()), timeout=20, step=1),
                        f"not mapped within 20 s: {upnpd.mappings()}; service: {output(runner)}")
        self.assertLessEqual([m for m in upnpd.mappings() if ours(m)][0].lease, 20)
        for _ in range(8):
            time.sleep(5)
            self.assertTrue(any(ours(m) for m in upnpd.mappings()), "the mapping must stay while renewed")

        actions = [(t, a) for t, a in upnpd.actions() if a in ("AddPortMapping", "GetSpecificPortMappingEntry")]
        names = [a for _, a in actions]
        self.assertEqual(names[:2], ["AddPortMapping", "GetSpecificPortMappingEntry"])
        adds = [t for t, a in actions if a == "AddPortMapping"]
        self.assertGreaterEqual(len(adds), 3, names)
        for i, (t, a) in enumerate(actions):
            if a == "AddPortMapping" and i + 1 < len(actions):
                self.assertEqual(actions[i + 1][1], "GetSpecificPortMappingEntry", names)
        for before, after in zip(adds, adds[1:]):
            # 26 s at the most: a skipped renewal makes a gap of 36 s.
            waited = cpu_wait.during(before * 1000, after * 1000, 4000) / 1000
            self.assertTrue(16 <= after - before <= 22 + waited,
                            f"renewals at {[round(t - start, 1) for t in adds]}, {waited:.1f} s waiting for a CPU")

        wait_until(lambda: records(record), timeout=max(1, 45 - (time.monotonic() - start)), step=0.5)
        sent = records(record)
        self.assertEqual(len(sent), 1, "one timed report within 45 s")
        self.assertEqual(sent[0]["path"], "/upnp_log")
        self.assertEqual(header(sent[0], "log_parameter"), "upnp_done")
        body = sent[0]["body"].encode("latin-1")
        self.assertEqual(header(sent[0], "file_flag"), hashlib.md5(body).hexdigest().upper())
        root = ET.fromstring(body)
        self.assertTrue(any(e.text == "urn:schemas-upnp-org:service:WANIPConnection:1" for e in root.iter()))

        stopped = time.monotonic()
        code = runner.stop(signal.SIGTERM, timeout=15)
        took = time.monotonic() - stopped
        self.assertEqual(code, 0, runner.errors[-20:])
        # 9 s at the most, under the 15 s after which the stop gives up on the service.
        waited = cpu_wait.during(stopped * 1000, (stopped + took) * 1000, 3000) / 1000
        self.assertLess(took, 3 + 3 + waited, "the service stops within its 3 s of deletions and a margin "
                        f"({waited:.1f} s waiting for a CPU)")
        self.assertFalse(any(ours(m) for m in upnpd.mappings()))
        self.assertIn("DeletePortMapping", [a for _, a in upnpd.actions()])

    def test_conflict_moves_to_the_next_port(self):
        lab = self.lab()
        upnpd = Miniupnpd(lab, secure=False)
        upnpd.wait_ready()
        self.receiver(WAN_HOST, lab.wan)
        upnpd.upnpc("-a", "10.1.0.7", "20800", "20800", "TCP")
        self.assertIn(("TCP", 20800, "10.1.0.7"), [m[:3] for m in upnpd.mappings()])
        driver = self.driver(lab)
        self.assertEqual(driver.expect("mapped ", timeout=30).split()[2], "20801")
        listed = [m for m in upnpd.mappings() if m.external == 20801]
        self.assertEqual([(m.protocol, m.client, m.internal) for m in listed], [("TCP", LAN_HOST, 20800)])
        log = [line for _, line in upnpd.log()]
        refused = [i for i, line in enumerate(log) if "Returning UPnPError 718" in line]
        moved = [i for i, line in enumerate(log) if "AddPortMapping: ext port 20801 to 10.1.0.2:20800" in line]
        self.assertTrue(refused and moved and refused[0] < moved[0], log[-40:])
        self.assertEqual(driver.stop(signal.SIGTERM, timeout=15), 0)
        self.assertEqual([m for m in upnpd.mappings() if m.external == 20801], [])


class WithFixture(UpnpCase):
    def posts(self, record, action=None):
        return [e for e in records(record) if e["method"] == "POST" and (action is None or e["action"] == action)]

    def test_second_address_ignored_with_a_default_route(self):
        lab = self.lab()
        lab.add_router_address("10.1.0.3")
        self.receiver(WAN_HOST, lab.wan)
        record, _ = self.fixture(lab, address="10.1.0.3")
        driver = self.driver(lab)
        time.sleep(6)  # searches at 0, 118, 354, 826 ... ms; each is answered from 10.1.0.3
        self.assertEqual(records(record), [], "answers from another address than the gateway are ignored")
        self.assertEqual(driver.stop(signal.SIGTERM, timeout=15), 0)

    def test_second_address_used_without_a_default_route(self):
        lab = self.lab(default_route=False)
        lab.add_router_address("10.1.0.3")
        self.receiver(ROUTER_LAN, lab.router)
        record, _ = self.fixture(lab, address="10.1.0.3")
        driver = self.driver(lab, probe=f"{ROUTER_LAN}:80", report_host=ROUTER_LAN)
        driver.expect("mapped ", timeout=30)
        posts = self.posts(record)
        self.assertTrue(posts)
        self.assertIn("\r\nHost: 10.1.0.3:", posts[0]["raw"])
        self.assertEqual(driver.stop(signal.SIGTERM, timeout=15), 0)

    def test_description_from_a_notify_and_a_byebye_changes_nothing(self):
        lab = self.lab()
        self.receiver(WAN_HOST, lab.wan)
        record, gateway = self.fixture(lab, "--no-search-answer", "--notify")
        driver = self.driver(lab)
        driver.expect("mapped ", timeout=30)
        self.assertEqual([e["control"] for e in records(record) if e["method"] == "GET"], ["/rootDesc.xml"])
        gateway.send("bye")
        gateway.expect("byebye")
        bye = int(time.monotonic() * 1000)
        self.assertTrue(wait_until(lambda: [e for e in self.posts(record, "AddPortMapping") if e["ms"] > bye],
                                   timeout=25, step=0.5), "renewals go on after the byebye")
        self.assertEqual(len([e for e in records(record) if e["method"] == "GET"]), 1)
        self.assertEqual(driver.stop(signal.SIGTERM, timeout=15), 0)

    def test_wanppp_only_is_not_used_and_reported(self):
        lab = self.lab()
        self.receiver(WAN_HOST, lab.wan)
        record, _ = self.fixture(lab, "--description", "wanppp")
        driver = self.driver(lab)
        sent = self.reports(timeout=40)
        self.assertEqual(len(sent), 1)
        self.assertEqual(header(sent[0], "log_parameter"), "upnp_done")
        root = ET.fromstring(sent[0]["body"].encode("latin-1"))
        types = [e.text for e in root.iter() if e.tag.endswith("serviceType")]
        self.assertIn("urn:schemas-upnp-org:service:WANPPPConnection:1", types)
        self.assertEqual(self.posts(record), [], "no SOAP request to a WANPPP-only router")
        self.assertEqual(len([e for e in records(record) if e["method"] == "GET"]), 1)
        self.assertEqual(driver.stop(signal.SIGTERM, timeout=15), 0)

    def test_no_router(self):
        lab = self.lab()
        self.receiver(WAN_HOST, lab.wan)
        start = time.monotonic()
        driver = self.driver(lab)
        sent = self.reports(timeout=40)
        self.assertGreaterEqual(time.monotonic() - start, 29)
        self.assertEqual(len(sent), 1)
        self.assertEqual(sent[0]["body"], LAN_MAC.replace(":", "-").upper() + ": none upnp")
        self.assertEqual(header(sent[0], "log_parameter"), "un_upnp")
        self.assertEqual(driver.stop(signal.SIGTERM, timeout=15), 0)

    def test_url_base_with_a_final_slash_and_an_unmap(self):
        lab = self.lab()
        self.receiver(WAN_HOST, lab.wan)
        record, _ = self.fixture(lab, "--description", "urlbase")
        driver = self.driver(lab)
        driver.expect("mapped ", timeout=30)
        post = self.posts(record, "AddPortMapping")[0]
        self.assertEqual(post["control"], "/ctl/IPConn")
        self.assertTrue(post["raw"].startswith("POST /ctl/IPConn HTTP/1.1\r\n"), post["raw"])
        self.assertRegex(post["raw"], r"\r\nHost: 10\.1\.0\.1:\d+\r\n")
        driver.send("unmap")
        driver.expect("unmapped ")
        self.assertTrue(wait_until(lambda: self.posts(record, "DeletePortMapping"), timeout=10))
        self.assertEqual(self.posts(record, "DeletePortMapping")[0]["control"], "/ctl/IPConn")
        self.assertEqual(driver.stop(signal.SIGTERM, timeout=15), 0)

    def test_partial_fifty_x_switches_the_envelope_style(self):
        lab = self.lab()
        self.receiver(WAN_HOST, lab.wan)
        record, _ = self.fixture(lab, "--script", "AddPortMapping=partial,partial")
        driver = self.driver(lab)
        driver.expect("mapped ", timeout=30)
        adds = self.posts(record, "AddPortMapping")
        self.assertEqual(len(adds), 3)
        styles = ["SOAP-ENV" if "<SOAP-ENV:Envelope xmlns:s=" in e["body"] else "s" for e in adds]
        self.assertEqual(styles, ["s", "SOAP-ENV", "s"])
        for e in adds:
            self.assertTrue(e["raw"].startswith("POST /ctl/IPConn HTTP/1.1\r\n"))
            self.assertIn('\r\nSOAPAction: "urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping"\r\n',
                          e["raw"])
        self.assertEqual(driver.stop(signal.SIGTERM, timeout=15), 0)

    def test_silent_answer_is_given_up_after_ten_seconds(self):
        lab = self.lab()
        self.receiver(WAN_HOST, lab.wan)
        record, _ = self.fixture(lab, "--script", "AddPortMapping=silent")
        driver = self.driver(lab)
        driver.expect("mapped ", timeout=40)
        adds = self.posts(record, "AddPortMapping")
        self.assertEqual(len(adds), 2)
        self.assertGreaterEqual(adds[1]["ms"] - adds[0]["ms"], 10000)
        self.assertEqual(driver.stop(signal.SIGTERM, timeout=15), 0)


if __name__ == "__main__":
    netns.require()
    unittest.main()
