#!/usr/bin/python3
"""Three engines find each other through their candidate pools. In each case engine C plays a video
through an origin location that refuses every GET, so every byte it gets comes from the two seeding
engines A and B:
  - the tracker names both seeders;
  - the tracker names only A (first-holder mode), and C learns of B from A;
  - all three share one namespace with only lo, so the tracker knows them only by their observed
    loopback addresses: without the tracker's introductions C must greet them, with them either
    side may greet first.
Then an engine's pool against Python peers and a crafter: floods of introductions naming a third
address (from anywhere, and from a live candidate's own address), peer lists naming unusable
destinations, a forged find_peers and a forged leave, and malformed pool messages.
Each case runs in namespaces of its own; every wait is bounded."""
import collections
import json
import os
import shutil
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import peer_fixtures as fx  # noqa: E402
import netns  # noqa: E402
from origin import Origin, record_of  # noqa: E402

MIB = 1024 * 1024
FIND_PEERS, PEER_LIST, QUERY, REPLY, PIECE_DATA, INTRODUCE, HELLO, ANNOUNCE = 3, 4, 5, 6, 8, 12, 13, 15
V2_SIZE = 40 * MIB + 777


def rows_of(path):
    return netns.JsonLines(path).rows()


def names(row, address):
    """Whether a peer list or introduction row carries a peer_info listing `address` (ip)."""
    return any(a.split(":")[0] == address for p in row.get("peers", []) for a in p["addresses"])


class World:
    """The servers every case needs, started in `where` (a namespace): nginx serving the video at
    /v/ and /n/, the index server knowing it (rid = its MD5) and the tracker, and the seeders'
    settings. `listen` is the servers' address (None: loopback)."""

    def __init__(self, test, work, where, listen, video, tracker_args=()):
        self.test, self.work, self.where, self.video = test, work, where, video
        self.rid = fx.md5_of(video)
        self.tracker_log = os.path.join(work, "tracker.jsonl")
        host = listen or "127.0.0.1"
        self.tracker = where.proc([fx.PY, os.path.join(fx.TESTING, "udp_tracker.py"), "--host", host,
                                   "--log", self.tracker_log, *tracker_args])
        self.tracker_port = int(self.tracker.expect("port ").split()[1])
        self.origin = Origin(os.path.join(work, "root"), work,
                             [{"match": "", "body": record_of(video)}], listen=listen,
                             trackers=[(0, host, self.tracker_port)], wrap=where.command)
        test.addCleanup(self.origin.close)
        self.env = fx.quiet_env(self.origin.engine_env())
        self.url = "http://%s:%d/n/a/%s" % (host, self.origin.nginx_port, os.path.basename(video))
        self.seeders = []

    def seed(self, name, host):
        """A seeding engine in `host` with the video cached: (process, port)."""
        folder = os.path.join(self.work, "seed-" + name)
        os.makedirs(folder)
        shutil.copy(self.video, os.path.join(folder, fx.cache_name(self.url.replace("/n/", "/v/"))))
        seeder, port = fx.seed(folder, self.env, start=host.proc)
        self.seeders.append(seeder)
        return seeder, port

    def announced(self, source, timeout=60):
        """Waits until the tracker has logged the video's announcement from source ("ip:port")."""
        def seen():
            return any(r.get("from") == source and r.get("message", {}).get("name") == "resource_announce"
                       and r["message"]["rid"] == self.rid.hex() for r in rows_of(self.tracker_log))
        self.test.assertTrue(fx.wait_until(seen, timeout=timeout, step=0.2),
                             rows_of(self.tracker_log)[-5:])

    def start_player(self, host):
        """Engine C in `host` on a fresh folder: (process, port, folder, read prefix)."""
        folder = tempfile.mkdtemp(prefix="play-", dir=self.work)
        out = os.path.join(self.work, "read")
        play = host.proc([os.path.join(fx.BIN, "engine_play"), "--folder", folder, "--status",
                          "--source", self.video, "--out", out, "--timeout", "600", self.url],
                         env=self.env)
        port = int(play.expect("port ", timeout=30).split()[1])
        return play, port, folder, out

    def finish_player(self, play, out):
        """Waits for C: byte-identical cache file, the bytes read equal to the video."""
        code = play.finish(timeout=660)
        lines = list(play.lines.queue)
        self.test.assertEqual(code, 0, (lines[-10:], play.errors[-20:]))
        self.test.assertIn("cmp same", lines)
        self.test.assertIn("bytes %d" % os.path.getsize(self.video), lines)
        with open(self.video, "rb") as f, open(out + "0", "rb") as g:
            self.test.assertTrue(f.read() == g.read(), "the bytes read differ from the video")
        self.test.assertEqual(fx.sanitizer_reports(play.errors), [])

    def stop_seeders(self):
        for s in self.seeders:
            self.test.assertEqual(s.stop(timeout=30), 0)
            self.test.assertEqual(fx.sanitizer_reports(s.errors), [])


class ThreeEngines(unittest.TestCase):
    def workdir(self, video_size):
        work = tempfile.mkdtemp(prefix="orvo-pool-")
        self.addCleanup(shutil.rmtree, work, True)
        os.makedirs(os.path.join(work, "root", "v", "a"))
        name = "v1.flv" if video_size == fx.V1_SIZE else "v2.flv"
        video = fx.make_v1(os.path.join(work, "root", "v", "a", name), size=video_size)
        return work, video

    def test_two_seeders_named_by_the_tracker(self):
        work, video = self.workdir(fx.V1_SIZE)
        with netns.Topology() as net:
            a, b, c = net.add_host(1), net.add_host(2), net.add_host(3)
            capture = net.udp_capture(os.path.join(work, "udp.jsonl"))
            world = World(self, work, net.hub, netns.HUB_ADDRESS, video)
            _, a_port = world.seed("a", a)
            _, b_port = world.seed("b", b)
            world.announced("%s:%d" % (a.address, a_port))
            world.announced("%s:%d" % (b.address, b_port))
            play, c_port, _, out = world.start_player(c)
            world.finish_player(play, out)
            rows = capture.stop()
            world.stop_seeders()

        pieces = collections.Counter(r["src"] for r in rows
                                     if r["type"] == PIECE_DATA and r["dst"] == c.address)
        for seeder in (a, b):
            self.assertGreaterEqual(pieces[seeder.address], (fx.LAST_PIECE + 1) // 10, pieces)
        allowed = {(netns.HUB_ADDRESS, world.tracker_port), (a.address, a_port), (b.address, b_port)}
        sent_by_c = {(r["dst"], r["dport"]) for r in rows if r["src"] == c.address}
        self.assertLessEqual(sent_by_c, allowed)
        for seeder in (a, b):
            probes = [r for r in rows if r["type"] == HELLO and r.get("ack") == 0 and
                      r["src"] == seeder.address and r["dst"] == c.address]
            self.assertLessEqual(len(probes), 11)

    def test_second_seeder_learned_through_the_first(self):
        work, video = self.workdir(V2_SIZE)
        with netns.Topology() as net:
            a, b, c = net.add_host(1), net.add_host(2), net.add_host(3)
            capture = net.udp_capture(os.path.join(work, "udp.jsonl"))
            world = World(self, work, net.hub, netns.HUB_ADDRESS, video, ["--first-holder"])
            _, a_port = world.seed("a", a)
            world.announced("%s:%d" % (a.address, a_port))
            _, b_port = world.seed("b", b)
            # The tracker introduces A to B, they greet each other, and B tells A it holds V2.
            self.assertTrue(capture.wait_for(
                lambda r: r["type"] == ANNOUNCE and r["src"] == b.address and r["dst"] == a.address,
                timeout=60))
            play, c_port, _, out = world.start_player(c)
            world.finish_player(play, out)
            rows = capture.stop()
            world.stop_seeders()

        def first(pred, after):
            for i in range(after + 1, len(rows)):
                if pred(rows[i]):
                    return i
            self.fail("no datagram after row %d matches (%s)" % (after, collections.Counter(
                (r["src"], r["dst"], r["type"]) for r in rows[after + 1:])))

        def between(src, dst, kind):
            return lambda r: r["src"] == src and r["dst"] == dst and r["type"] == kind

        at = first(between(c.address, a.address, FIND_PEERS), -1)
        at = first(lambda r: between(a.address, c.address, PEER_LIST)(r) and names(r, b.address), at)
        at = first(lambda r: between(a.address, b.address, INTRODUCE)(r) and names(r, c.address), at)
        at = first(lambda r: between(c.address, b.address, HELLO)(r) and r["dport"] == b_port and
                   r["ack"] == 0, at)
        at = first(lambda r: between(b.address, c.address, HELLO)(r) and r["ack"] == 1, at)
        at = first(between(c.address, b.address, QUERY), at)
        first(lambda r: between(b.address, c.address, REPLY)(r) and r["has"] == 1, at)
        from_b = [r for r in rows if between(b.address, c.address, PIECE_DATA)(r)]
        self.assertTrue(from_b)
        # The tracker never named B to C (until C, holding V2 at last, announced it).
        told_c = []
        for r in rows_of(world.tracker_log):
            if r.get("from", "").startswith(c.address + ":") and \
                    r.get("message", {}).get("name") == "resource_announce":
                break
            if r.get("to", "").startswith(c.address + ":"):
                told_c.append(r)
        self.assertTrue(told_c)
        for r in told_c:
            for p in r["message"].get("entries", []) + [r["message"].get("peer") or {}]:
                self.assertNotIn(b.address, [x["ip"] for x in p.get("addresses", [])], r)
                self.assertNotEqual(p.get("observed", {}).get("ip"), b.address, r)

    def loopback_play(self, tracker_args):
        """C plays from A and B, all three in one namespace with only lo: (capture rows, C's port,
        A's port, B's port)."""
        work, video = self.workdir(fx.V1_SIZE)
        with netns.Topology() as net:
            lone = net.add_host(1, link=False)
            capture = net.udp_capture(os.path.join(work, "udp.jsonl"), host=lone)
            world = World(self, work, lone, None, video, tracker_args)
            a_proc, a_port = world.seed("a", lone)
            b_proc, b_port = world.seed("b", lone)
            # Engines here list no address of their own.
            self.assertEqual((a_proc.address, b_proc.address), ("0.0.0.0", "0.0.0.0"))
            world.announced("127.0.0.1:%d" % a_port)
            world.announced("127.0.0.1:%d" % b_port)
            play, c_port, _, out = world.start_player(lone)
            world.finish_player(play, out)
            rows = capture.stop()
            world.stop_seeders()
        return rows, c_port, a_port, b_port

    def test_loopback_seeders_found_by_greeting(self):
        # Without introductions only C's greetings can bring a seeder and C together. With them,
        # each seeder greets C at the address the tracker saw, mostly before C's own greeting leaves
        # (C asks the tracker on one heartbeat step and greets on the next, 20 ms on, while a
        # seeder's step comes at any time within those 20 ms); C then knows the seeder's address
        # and has no reason to greet it, so either side may greet first.
        for introduce in (False, True):
            with self.subTest(introduce=introduce):
                tracker_args = [] if introduce else ["--no-introduce"]
                rows, c_port, a_port, b_port = self.loopback_play(tracker_args)
                self.check_loopback_greetings(rows, c_port, {a_port, b_port}, introduce)

    def check_loopback_greetings(self, rows, c_port, seeders, introduce):
        def greetings(src, dst, ack):
            return [r for r in rows if r["type"] == HELLO and (r["sport"], r["dport"], r["ack"]) ==
                    (src, dst, ack) and (r["src"], r["dst"]) == ("127.0.0.1", "127.0.0.1")]

        for port in seeders:
            by_c = bool(greetings(c_port, port, 0)) and bool(greetings(port, c_port, 1))
            by_seeder = bool(greetings(port, c_port, 0)) and bool(greetings(c_port, port, 1))
            # Someone greeted, and the other side answered.
            self.assertTrue(by_c or (introduce and by_seeder), (port, introduce))
            if not introduce:
                self.assertEqual(greetings(port, c_port, 0), [], "the seeder never heard of C")
        hellos = [r for r in rows if r["type"] == HELLO and r["sport"] == c_port and r["ack"] == 0]
        self.assertLessEqual({r["dport"] for r in hellos}, seeders)
        # A greeting run stops after 11 rounds. A candidate queried four times leaves the pool and
        # may be greeted anew when the tracker names it again, which a slow play sees more often;
        # but it has an address (an answer) by then, so no seeder gets more than 11 greetings in a
        # row that it has not answered.
        for port in seeders:
            unanswered = 0
            for r in rows:
                if r["type"] != HELLO:
                    continue
                if (r["sport"], r["dport"], r["ack"]) == (c_port, port, 0):
                    unanswered += 1
                    self.assertLessEqual(unanswered, 11, "greetings to %d without an answer" % port)
                elif (r["sport"], r["dport"], r["ack"]) == (port, c_port, 1):
                    unanswered = 0
        senders = {r["sport"] for r in rows if r["type"] == PIECE_DATA and r["dport"] == c_port}
        self.assertEqual(senders, seeders)


class PoolAgainstCraftedDatagrams(unittest.TestCase):
    V = "10.77.0.200"        # unused on the hub's LAN
    NO_PORT = "10.77.0.201"  # unused, named with port 0
    STALE = "10.77.0.202"
    FRESH = "10.77.0.203"
    RID = bytes([0x52]) * 16

    def test_forged_messages(self):
        work = tempfile.mkdtemp(prefix="orvo-pool-bad-")
        self.addCleanup(shutil.rmtree, work, True)
        seed_folder = os.path.join(work, "seed")
        os.makedirs(seed_folder)
        fx.make_v1(os.path.join(seed_folder, fx.cache_name("http://x/v/a/v1.flv")))
        hub_address = netns.HUB_ADDRESS
        crafter = [fx.PY, os.path.join(HERE, "pool_crafter.py")]
        with netns.Topology() as net:
            c = net.add_host(3)
            # Datagrams to these leave C's eth0 (nobody answers ARP for them), so the hub sees them.
            for i, address in enumerate((self.V, self.NO_PORT, self.STALE, self.FRESH)):
                c.ip("neigh", "replace", address, "lladdr", "02:00:00:00:00:%02x" % (0xC0 + i),
                     "dev", "eth0", "nud", "permanent")
            listener = c.proc([fx.PY, "-c", LISTENER, "35699"])
            listener.expect("listening", timeout=10)
            capture = net.udp_capture(os.path.join(work, "udp.jsonl"))
            seeder, c_port = fx.seed(seed_folder, fx.quiet_env(), start=c.proc)
            target = "%s:%d" % (c.address, c_port)
            peers_log = os.path.join(work, "peers.jsonl")
            peers = net.hub.proc([*crafter, "peers", "--target", target, "--rid", self.RID.hex(),
                                  "--host", hub_address, "--log", peers_log])
            k_port = int(peers.expect("K ").split()[1])
            j_port = int(peers.expect("J ").split()[1])

            def heard(peer, name, since=0.0, pred=lambda m: True):
                return [r for r in rows_of(peers_log) if r["peer"] == peer and r["t"] >= since and
                        r["message"].get("name") == name and pred(r["message"])]

            for peer in "KJ":
                self.assertTrue(fx.wait_until(
                    lambda: heard(peer, "peer_hello", pred=lambda m: m["ack"]), timeout=15))

            def from_c(since, until, pred):
                return [r for r in capture.rows() if r["src"] == c.address and
                        since <= r["t"] <= until and pred(r)]

            with self.subTest("introduction flood"):
                start = time.time()
                self.assertIn("sent", net.hub.run([*crafter, "flood", "--target", target, "--victim",
                                                   "%s:4444" % self.V], timeout=30).stdout)
                time.sleep(12)
                to_v = from_c(start, start + 12, lambda r: r["dst"] == self.V)
                self.assertTrue(to_v)
                self.assertLessEqual(len(to_v), 41)
                # One per 300 ms of the engine's ticks; the wall clock of the capture wanders by a
                # tick or two, while without the limit each round would send a burst.
                for earlier, later in zip(to_v, to_v[1:]):
                    self.assertGreaterEqual(later["t"] - earlier["t"], 0.1, to_v)
                strays = from_c(start, start + 12, lambda r: r["dst"] == hub_address and
                                r["dport"] not in (k_port, j_port))
                self.assertEqual(strays, [])

            with self.subTest("introduction flood from a candidate's address"):
                start = time.time()
                self.assertIn("sent", net.hub.run([*crafter, "flood", "--target", target, "--victim",
                                                   "%s:4444" % self.V, "--spoof",
                                                   "%s:%d" % (hub_address, k_port)], timeout=30).stdout)
                time.sleep(12)
                spoofed = [r for r in capture.rows() if r["t"] >= start and r["type"] == INTRODUCE and
                           r["src"] == hub_address and r["sport"] == k_port]
                self.assertEqual(len(spoofed), 200)
                to_k = from_c(start, start + 12, lambda r: r["dst"] == hub_address and
                              r["dport"] == k_port)
                self.assertLessEqual(len(to_k), 2, to_k)
                self.assertEqual({r["type"] for r in to_k} - {ANNOUNCE}, set())

            with self.subTest("unusable destinations"):
                start = time.time()
                # Each entry is seen where it says it is, but the first five there are unusable;
                # then one with three listed addresses, and one with one, each seen elsewhere.
                places = [("0.0.0.0", 35699), (self.NO_PORT, 0), ("255.255.255.255", 35681),
                          ("224.0.0.251", 5353), ("10.77.0.255", 35681)]
                entries = [{"id": "%02x" % (0x70 + i) * 16, "observed": "%s:%d" % p,
                            "addresses": ["%s:%d" % p]} for i, p in enumerate(places)]
                entries.append({"id": "7e" * 16, "observed": self.STALE + ":1000",
                                "addresses": ["%s:%d" % (self.STALE, 1001 + k) for k in range(3)]})
                entries.append({"id": "7f" * 16, "observed": self.FRESH + ":2000",
                                "addresses": [self.FRESH + ":2001"]})
                script = os.path.join(work, "unusable.json")
                with open(script, "w") as f:
                    json.dump([{"type": "peer_list", "entries": entries}], f)
                lister = net.hub.proc([fx.PY, os.path.join(fx.TESTING, "udp_tracker.py"), "--host",
                                       hub_address, "--log", os.path.join(work, "lister.jsonl"),
                                       "--script", script, "--to", target])
                lister.expect("script sent", timeout=20)
                # Eleven rounds 300 ms apart take 3 s.
                time.sleep(5)
                later = from_c(start, start + 5, lambda r: True)
                refused = {"0.0.0.0", "255.255.255.255", "224.0.0.251", "10.77.0.255"}
                self.assertEqual([r for r in later if r["dst"] in refused or r["dport"] == 0], [])
                self.assertEqual({r["dport"] for r in later if r["dst"] == self.FRESH}, {2000, 2001})
                self.assertEqual({r["dport"] for r in later if r["dst"] == self.STALE},
                                 {1000, 1001, 1002, 1003})

            with self.subTest("forged asker and forged leave"):
                start = time.time()
                net.hub.run([*crafter, "forge", "--target", target, "--rid", self.RID.hex(), "--host",
                             hub_address, "--k-port", str(k_port)], timeout=30)
                time.sleep(2)
                for peer in "KJ":
                    self.assertEqual(heard(peer, "peer_list", start) + heard(peer, "peer_introduce", start), [])
                # The forged leave left K a candidate: C's next announcement reaches it.
                self.assertTrue(fx.wait_until(lambda: heard("K", "resource_announce", start + 0.5),
                                              timeout=15))
                start = time.time()
                peers.send("find K")
                self.assertTrue(fx.wait_until(lambda: heard(
                    "K", "peer_list", start, lambda m: any(a["port"] == j_port for p in m["entries"]
                                                            for a in p["addresses"])), timeout=10))
                self.assertTrue(fx.wait_until(lambda: heard(
                    "J", "peer_introduce", start, lambda m: any(
                        a["port"] == k_port for a in m["peer"]["addresses"])), timeout=10))

            with self.subTest("own leave"):
                peers.send("leave K")
                left = time.time()
                time.sleep(13)
                self.assertEqual(heard("K", "resource_announce", left + 0.5), [])
                # J, still announcing, still hears C's.
                self.assertTrue(heard("J", "resource_announce", left))

            with self.subTest("malformed datagrams"):
                self.assertIn("sent", net.hub.run([*crafter, "malformed", "--target", target],
                                                  timeout=60).stdout)
                start = time.time()
                peers.send("hello J")
                self.assertTrue(fx.wait_until(
                    lambda: heard("J", "peer_hello", start, lambda m: m["ack"]), timeout=10))

            listener.send("")
            self.assertEqual(listener.expect("got ", timeout=10).split()[1], "0")
            capture.stop()
            self.assertEqual(seeder.stop(timeout=30), 0)
            self.assertEqual(fx.sanitizer_reports(seeder.errors), [])


# Counts the datagrams to 0.0.0.0:<port> in its namespace until a line arrives on stdin.
LISTENER = r"""
import select, socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", int(sys.argv[1])))
print("listening", flush=True)
got = 0
while True:
    r, _, _ = select.select([s, sys.stdin], [], [], 1.0)
    if s in r:
        s.recvfrom(65536)
        got += 1
    if sys.stdin in r:
        break
print("got %d" % got, flush=True)
"""


if __name__ == "__main__":
    netns.require()
    unittest.main()
