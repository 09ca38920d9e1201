#!/usr/bin/python3
"""Two engines on two hosts (network namespaces joined on a hub): A seeds a cached video, B plays
it while its HTTP origin is throttled, and again while the origin refuses every GET; and A's whole
stack downloads a video that B then plays while the origin refuses every GET. The hub runs
nginx, the index server (which names the hub's tracker), the tracker and a capture of every UDP
datagram. B also takes a batch of hostile datagrams in the middle of a download. Every wait is
bounded."""
import collections
import json
import os
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import peer_fixtures as fx  # noqa: E402
import netns  # noqa: E402
from origin import Origin, record_of  # noqa: E402

MIB = 1024 * 1024
PIECE_DATA = 8

# Sends peer_wire's hostile batch to the target, then exits.
CRAFTER = r"""
import sys, time
sys.path.insert(0, sys.argv[1])
import peer_wire as wire
rid, target = bytes.fromhex(sys.argv[2]), (sys.argv[3], int(sys.argv[4]))
e = wire.Endpoint("0.0.0.0", 0)
batch = wire.hostile(rid, bytes(range(16)))
for i, (label, datagram) in enumerate(batch):
    e.send(datagram, target)
    if i % 50 == 0:
        time.sleep(0.01)
print("sent", len(batch), flush=True)
"""


class TwoEnginesOnTwoHosts(unittest.TestCase):
    def test_a_video_arrives_from_the_other_engine(self):
        work = tempfile.mkdtemp(prefix="orvo-two-hosts-")
        self.addCleanup(shutil.rmtree, work, True)
        os.makedirs(os.path.join(work, "root", "v", "a"))
        v1 = fx.make_v1(os.path.join(work, "root", "v", "a", "v1.flv"))
        rid = fx.md5_of(v1)
        with open(v1, "rb") as f:
            content = f.read()

        with netns.Topology() as net:
            a, b = net.add_host(1), net.add_host(2)
            hub = netns.HUB_ADDRESS
            capture = net.udp_capture(os.path.join(work, "udp.jsonl"))
            tracker_log = netns.JsonLines(os.path.join(work, "tracker.jsonl"))
            tracker = net.hub.proc([fx.PY, os.path.join(fx.TESTING, "udp_tracker.py"), "--host", hub,
                                    "--log", tracker_log.path])
            tracker_port = int(tracker.expect("port ").split()[1])
            origin = Origin(os.path.join(work, "root"), work, [{"match": "", "body": record_of(v1)}],
                            listen=hub, trackers=[(0, hub, tracker_port)], wrap=net.hub.command)
            self.addCleanup(origin.close)
            env = fx.quiet_env(origin.engine_env())

            seed_folder = os.path.join(work, "seed")
            os.makedirs(seed_folder)
            shutil.copy(v1, os.path.join(seed_folder, fx.cache_name("http://x/v/a/v1.flv")))
            seeder, seed_port = fx.seed(seed_folder, env, start=a.proc)
            self.assertEqual(seeder.address, a.address)

            def announced():
                for row in tracker_log.rows():
                    m = row.get("message", {})
                    if m.get("name") == "resource_announce" and m["rid"] == rid.hex() and \
                            row["from"] == "%s:%d" % (a.address, seed_port) and \
                            {"ip": a.address, "port": seed_port, "high": 0} in m["peer"]["addresses"]:
                        return True
                return False
            self.assertTrue(fx.wait_until(announced, timeout=60, step=0.2), tracker_log.rows()[-5:])

            for location, crafted in (("t", True), ("n", False)):
                played = None
                with self.subTest(location=location):
                    b_port = self.play_from_a(work, b, env, origin, location, crafted, v1, content,
                                              rid, capture, a, seed_port)
                    # A forgets the ended engine after 5 s of silence: the next engine on B (at the
                    # same port) would otherwise hear that upload_stop in the middle of its download.
                    self.assertTrue(capture.wait_for(
                        lambda r: r["type"] == 11 and r["src"] == a.address and r["dport"] == b_port,
                        timeout=30), "no upload_stop from A to B's port %d" % b_port)
                    played = location
                if played is None:
                    # The sub-test's failure is the report: what follows would only fail after it,
                    # on an engine it left behind, and be read first.
                    return
            capture.stop()
            self.assertEqual(seeder.stop(timeout=30), 0)
            self.assertEqual(fx.sanitizer_reports(seeder.errors), [])

    def test_a_video_one_stack_downloaded_reaches_the_next_engine(self):
        """A's whole stack (va_stack: engine, proxy, stream server) plays the video from the origin
        and its player leaves; then B plays it through the location that refuses every GET, so
        every byte must come from the copy A downloaded (not one its cache scan found)."""
        work = tempfile.mkdtemp(prefix="orvo-two-hosts-")
        self.addCleanup(shutil.rmtree, work, True)
        os.makedirs(os.path.join(work, "root", "v", "a"))
        v1 = fx.make_v1(os.path.join(work, "root", "v", "a", "v1.flv"))
        with open(v1, "rb") as f:
            content = f.read()

        with netns.Topology() as net:
            a, b = net.add_host(1), net.add_host(2)
            hub = netns.HUB_ADDRESS
            tracker = net.hub.proc([fx.PY, os.path.join(fx.TESTING, "udp_tracker.py"), "--host", hub,
                                    "--log", os.path.join(work, "tracker.jsonl")])
            tracker_port = int(tracker.expect("port ").split()[1])
            origin = Origin(os.path.join(work, "root"), work, [{"match": "", "body": record_of(v1)}],
                            listen=hub, trackers=[(0, hub, tracker_port)], wrap=net.hub.command)
            self.addCleanup(origin.close)
            env = fx.quiet_env(origin.engine_env())
            base = "http://%s:%d" % (hub, origin.nginx_port)

            stack = a.proc([os.path.join(fx.BIN, "va_stack"), os.path.join(work, "stack")],
                           env=dict(env, ORVO_PROXY_PORT="0", ORVO_UPNP_MULTICAST_IF="127.0.0.1"))
            proxy_port = int(stack.expect("proxy port ", timeout=60).split()[-1])
            through_a = os.path.join(work, "through-a")
            a.run(["curl", "-sS", "--max-time", "120", "-x", "http://127.0.0.1:%d" % proxy_port, "-o",
                   through_a, base + "/v/a/v1.flv"], timeout=150)
            with open(through_a, "rb") as f:
                self.assertTrue(f.read() == content, "the bytes A's stack served differ from the video")

            folder = os.path.join(work, "play-b")
            os.makedirs(folder)
            out = os.path.join(work, "read-b")
            play = b.proc([os.path.join(fx.BIN, "engine_play"), "--folder", folder, "--source", v1,
                           "--out", out, "--timeout", "240", base + "/n/a/v1.flv"], env=env)
            code = play.finish(timeout=300)
            lines = list(play.lines.queue)
            self.assertEqual(code, 0, (lines[-10:], play.errors[-20:]))
            self.assertIn("cmp same", lines)
            with open(out + "0", "rb") as f:
                self.assertTrue(f.read() == content, "the bytes B read differ from the video")
            self.assertEqual(fx.sanitizer_reports(play.errors), [])
            self.assertEqual(stack.stop(timeout=30), 0)
            self.assertEqual(fx.sanitizer_reports(stack.errors), [])

    def play_from_a(self, work, b, env, origin, location, crafted, v1, content, rid, capture, a,
                    seed_port):
        folder = os.path.join(work, "play-" + location)
        os.makedirs(folder)
        url = "http://%s:%d/%s/a/v1.flv" % (netns.HUB_ADDRESS, origin.nginx_port, location)
        out = os.path.join(work, "read-" + location)
        first_row = len(capture.rows())
        play = b.proc([os.path.join(fx.BIN, "engine_play"), "--folder", folder, "--status",
                       "--source", v1, "--out", out, "--timeout", "600", url], env=env)
        b_port = int(play.expect("port ", timeout=30).split()[1])
        if crafted:
            # Hostile datagrams while the download runs.
            capture.wait_for(lambda r: r["type"] == PIECE_DATA and r["dst"] == b.address, timeout=60)
            sent = b.topology.hub.run([fx.PY, "-c", CRAFTER, fx.TESTING, rid.hex(), b.address,
                                       str(b_port)], timeout=120)
            self.assertIn("sent", sent.stdout)
        code = play.finish(timeout=660)
        lines = list(play.lines.queue)
        self.assertEqual(code, 0, (lines[-10:], play.errors[-20:]))
        self.assertIn("cmp same", lines)
        self.assertIn("bytes %d" % fx.V1_SIZE, lines)
        with open(out + "0", "rb") as f:
            self.assertTrue(f.read() == content, "the bytes read differ from the video")
        self.assertEqual([n for n in os.listdir(folder) if n.endswith(".core.tmp")], [])
        self.assertEqual(fx.sanitizer_reports(play.errors), [])
        statuses = [json.loads(line) for line in lines if line and line.startswith("{")]
        kinds = collections.Counter((r["src"], r["dst"], r["type"]) for r in capture.rows()[first_row:])
        self.assertIn(1, [s["p2p_download_count"] for s in statuses], (statuses, kinds))

        # Every piece crossing the hub went from A to B (the crafter's own aside).
        rows = [r for r in capture.rows()[first_row:] if r["src"] != netns.HUB_ADDRESS]
        pieces = [r for r in rows if r["type"] == PIECE_DATA]
        self.assertGreaterEqual(sum(r["length"] for r in pieces), MIB)
        self.assertEqual({(r["src"], r["sport"], r["dst"], r["dport"]) for r in pieces},
                         {(a.address, seed_port, b.address, b_port)})
        asked = [p for r in rows if r["type"] == 7 and r["src"] == b.address for p in r.get("pieces", [])]
        self.assertTrue(asked)
        self.assertLessEqual(max(asked), fx.LAST_PIECE)

        body = 0
        with open(origin.nginx_log) as f:
            for line in f:
                if not line.endswith("\n"):
                    break  # still being written
                # <address> "<request>" <status> "<range>" <msec> <connection> <number> <body bytes> ...
                parts = line.split('"')
                if parts[1].startswith("GET /%s/a/v1.flv" % location) and parts[2].split()[0] in ("200", "206"):
                    body += int(parts[4].split()[3])
        if location == "t":
            self.assertLess(body, fx.V1_SIZE)
        else:
            self.assertEqual(body, 0)
        return b_port


if __name__ == "__main__":
    netns.require()
    unittest.main()
