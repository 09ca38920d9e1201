"""Three live services find each other and a fake peer fetches from each, in network namespaces
made by the test (testing/netns.py): a hub (10.77.0.1: the demo source's nginx and time server,
and the tracker fixture) and hosts p1-p3 (10.77.0.11-13), each running the service in its own
livepeer_runner with a player, and p9 (10.77.0.19) for the fake peer (testing/live_peer.py).
The time server reports p2 and p3 at 10.77.0.99: one network behind one NAT.

The test process makes the namespaces, runs this file again inside the hub as the driver, and
removes everything whatever happens; it skips (77) where namespaces cannot be made."""
import json
import os
import re
import shutil
import signal
import sys
import tempfile
import threading
import time
import unittest
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
TESTING = os.path.normpath(os.path.join(HERE, "..", "..", "testing"))
sys.path.insert(0, TESTING)
sys.path.insert(0, os.path.join(TESTING, "python"))
import netns  # noqa: E402
import rtmp_players as players  # noqa: E402

BIN = os.environ.get("ORVO_BIN_DIR", "")
PYTHON = "/usr/bin/python3"
LIVE_PEER = os.path.join(TESTING, "live_peer.py")
warnings.simplefilter("ignore", ResourceWarning)
PROGRAM, STREAM = "e2epeer", "s1"
PEER_PORT = 20800
HUB = netns.HUB_ADDRESS
NAT_ADDRESS = "10.77.0.99"
PARAMETERS = ("[global_config]\ncache_interval = 4\n[/global_config]\n"
              "[time_server]\naccess_interval = 1000\n[/time_server]\n"
              "[download_info]\nconnection_check_interval = 1\npeer_get_peer_interval = 2\n"
              "cache_count = 60\n[/download_info]\n")
MEDIA_SECONDS = 90
INSTANCES = (1, 2, 3)
FAKE = 9


def fields(page):
    return dict(re.findall(r"<(\w+)>([^<]*)</\1>", page or ""))


class PeersInNamespaces(unittest.TestCase):
    """The driver, inside the hub."""

    def setUp(self):
        from demo_source import DemoSource
        from tracker_fixture import TrackerFixture
        self.net = netns.attached()
        self.addCleanup(self.net.close)
        self.hosts = self.net.hosts
        self.dir = tempfile.mkdtemp(prefix="orvo-live-peer-e2e-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.source = DemoSource(PARAMETERS, seconds=MEDIA_SECONDS, host=HUB)
        self.addCleanup(self.source.stop)
        self.source.start()
        self.source.set_switches(None, **{"report_" + netns.host_address(n): NAT_ADDRESS for n in (2, 3)})
        self.tracker = TrackerFixture(host=HUB)
        self.addCleanup(self.tracker.finish)
        self.players = {}
        self.addCleanup(lambda: [p.kill() for p in self.players.values()])

    def address(self, n):
        return netns.host_address(n)

    def curl(self, n, url):
        r = self.hosts[n].run(["curl", "-sS", "--max-time", "10", url], timeout=20, check=False)
        return r.stdout if r.returncode == 0 else None

    def control(self, n, query):
        return self.curl(n, "http://127.0.0.1:32768/?" + query)

    def page(self, n):
        return fields(self.control(n, "cmd=query_state&program_id=%s&stream_id=%s" % (PROGRAM, STREAM)))

    def pages(self):
        return {n: self.page(n) for n in INSTANCES}

    def wait(self, predicate, timeout, what):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate():
                return
            time.sleep(0.5)
        self.assertTrue(predicate(), what)

    def peer_links(self, n):
        """Established connections of the peer port in host n: {(local, remote)} as "ip:port"."""
        r = self.hosts[n].run(["ss", "-Htn", "state", "established",
                               "( sport = :%d or dport = :%d )" % (PEER_PORT, PEER_PORT)], timeout=10)
        return {tuple(line.split()[-2:]) for line in r.stdout.splitlines() if line.strip()}

    def sent_bytes(self, n):
        """{(local, remote): bytes_sent} of the peer-port connections in host n."""
        r = self.hosts[n].run(["ss", "-Htni", "state", "established",
                               "( sport = :%d or dport = :%d )" % (PEER_PORT, PEER_PORT)], timeout=10)
        out, last = {}, None
        for line in r.stdout.splitlines():
            parts = line.split()
            if len(parts) >= 4 and ":" in parts[-1] and not line.startswith((" ", "\t")):
                last = tuple(parts[-2:])
            found = re.search(r"bytes_sent:(\d+)", line)
            if found and last:
                out[last] = int(found.group(1))
        return out

    def instance_pairs(self):
        """Every connection between two instances, as seen from the instances: {frozenset of the
        two host numbers: [(local, remote) as host n saw it, ...]} (each connection once)."""
        by_ip = {self.address(n): n for n in INSTANCES}
        pairs, seen = {}, set()
        for n in INSTANCES:
            for local, remote in self.peer_links(n):
                other = by_ip.get(remote.rsplit(":", 1)[0])
                if other is None:
                    continue
                key = frozenset((local, remote))
                if key in seen:
                    continue
                seen.add(key)
                pairs.setdefault(frozenset((n, other)), []).append((local, remote))
        return pairs

    def start_instance(self, n, query):
        host = self.hosts[n]
        self.wait(lambda: host.run(["curl", "-s", "-o", "/dev/null", "--max-time", "2",
                                    "http://%s/" % self.source.time_server()], timeout=5, check=False).returncode == 0,
                  20, "p%d does not reach the hub" % n)
        env = dict(os.environ, ORVO_REGISTRY_DIR=os.path.join(self.dir, "registry%d" % n))
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS", ""), "quarantine_size_mb=4"]))
        runner = host.proc([os.path.join(BIN, "livepeer_runner")], env=env)
        runner.expect("running")
        print("pid", runner.p.pid, flush=True)
        self.runners[n] = runner
        handle = (self.control(n, query) or "").strip()
        self.assertRegex(handle, r"^[0-9A-F]{8}$")

    def stop_instances(self):
        for n, runner in self.runners.items():
            rc = runner.stop(signal.SIGTERM, timeout=30)
            report = [l for l in runner.errors if "Sanitizer" in l or "runtime error" in l]
            self.assertEqual(report, [], "p%d: %s" % (n, "\n".join(runner.errors[-60:])))
            self.assertEqual(rc, 0, "p%d: %s" % (n, "\n".join(runner.errors[-30:])))

    def test_three_services_and_a_fake_peer(self):
        from live_peer import load_listing
        listing, _ = load_listing(os.path.join(self.source.work, "packaged"))
        total = len(listing["segments"])
        final = [s["start_frame"] for s in listing["segments"][-self.source.window:]]
        media = STREAM + PROGRAM
        # p3 sees only p2 and itself; nobody sees p3; everyone hears of three peers.
        a1, a2, a3 = (self.address(n) for n in INSTANCES)
        self.tracker.set(media, all_peers_count=3, **{"sees_" + a1: a1 + "," + a2, "sees_" + a2: a1 + "," + a2,
                                                      "sees_" + a3: a2 + "," + a3})
        self.source.add(PROGRAM, STREAM)
        query = self.source.create_query(PROGRAM, STREAM, tracker=self.tracker.address)
        self.runners = {}
        started = time.monotonic()
        for n in INSTANCES:
            self.start_instance(n, query)
        self.addCleanup(lambda: [r.stop(signal.SIGKILL, timeout=10) for r in self.runners.values()])

        # Connections seen, with each sender's finished count when first seen.
        first_seen = {}
        stop_watch = threading.Event()

        def watch():
            while not stop_watch.wait(1.0):
                try:
                    counts = {n: int(self.page(n).get("all_finished_files", "0")) for n in INSTANCES}
                    for n in INSTANCES:
                        for link in self.peer_links(n):
                            first_seen.setdefault((n, link), counts[n])
                except (netns.NetnsError, ValueError):
                    pass
        watcher = threading.Thread(target=watch, daemon=True)
        watcher.start()
        self.addCleanup(stop_watch.set)

        # Players, once each page shows a finished file.
        url = "rtmp://127.0.0.1:1936/%s/%s" % (PROGRAM, STREAM)
        for n in INSTANCES:
            self.wait(lambda: int(self.page(n).get("all_finished_files", "0")) >= 1, 60, "p%d finishes nothing" % n)
            self.players[n] = players.ffmpeg_copy(url, os.path.join(self.dir, "p%d.flv" % n), 600,
                                                  os.path.join(self.dir, "p%d.log" % n),
                                                  prefix=self.hosts[n].command([]))
            print("pid", self.players[n].pid, flush=True)

        # Discovery: the records as the tracker saw them, and p3 reaching p1 through p2's list.
        def connected(a, b):
            return any(r.startswith(self.address(b) + ":") for _, r in self.peer_links(a))
        self.wait(lambda: connected(3, 1) and connected(2, 1) and connected(3, 2), 60,
                  "links: %r" % {n: self.peer_links(n) for n in INSTANCES})
        self.assertLess(time.monotonic() - started, 90)
        macs = {self.address(n): self.hosts[n].mac() for n in INSTANCES}
        tracked = [e for e in self.tracker.entries("/track") if e.get("record")]
        self.assertTrue({e["client"] for e in tracked} >= set(macs))
        ids = {}
        for e in tracked:
            record = bytes.fromhex(e["record"])
            local = ".".join(str(b) for b in reversed(record[16:20]))
            self.assertEqual(local, e["client"], e)
            self.assertEqual(record[6:12], macs[e["client"]], e)
            ids[e["client"]] = record[:12].hex().upper()
        for e in tracked:
            if e["client"] == a3:
                self.assertNotIn(ids[a1], e["shown"], "a tracker reply to p3 named p1")

        # One connection per pair, at the local addresses; the same set 15 s later.
        def settled():
            pairs = self.instance_pairs()
            return sorted(map(sorted, pairs)) == [[1, 2], [1, 3], [2, 3]] and all(len(v) == 1 for v in pairs.values())
        self.wait(settled, 30, "pairs: %r" % self.instance_pairs())
        links = {n: self.peer_links(n) for n in INSTANCES}
        for n in INSTANCES:
            for local, remote in links[n]:
                self.assertTrue(local.startswith(self.address(n) + ":"), (n, local))
                self.assertIn(remote.rsplit(":", 1)[0], (a1, a2, a3))
        p23 = self.instance_pairs()[frozenset((2, 3))][0]
        self.assertTrue(PEER_PORT in (int(p23[0].rsplit(":", 1)[1]), int(p23[1].rsplit(":", 1)[1])))
        pages = self.pages()
        for n in INSTANCES:
            self.assertEqual((pages[n].get("active_peers"), pages[n].get("online_users")), ("2", "3"), pages[n])
            lan = "0" if n == 1 else "1"
            self.assertEqual((pages[n].get("local_peers"), pages[n].get("lan_peers")), (lan, lan), pages[n])
            self.assertEqual(pages[n].get("p2p_up_size"), "0")
        time.sleep(15)
        self.assertEqual({n: self.peer_links(n) for n in INSTANCES}, links, "peer connections changed")

        # The fake peer, once the last segment is listed and every instance has it.
        self.wait(lambda: all(p.get("all_finished_files") == str(total) for p in self.pages().values()), 150,
                  "not every segment finished: %r" % {n: p.get("all_finished_files") for n, p in self.pages().items()})
        fake_host = self.hosts[FAKE]
        targets = ["%s:%d" % (self.address(n), PEER_PORT) for n in INSTANCES]
        packaged = os.path.join(self.source.work, "packaged")
        argv = [PYTHON, LIVE_PEER, "fetch", "--ids", "%s/%s" % (STREAM, PROGRAM), "--packaged", packaged,
                "--bind", self.address(FAKE), "--starts", ",".join(map(str, final))]
        for t in targets:
            argv += ["--target", t]
        fake = fake_host.proc(argv)
        print("pid", fake.p.pid, flush=True)
        acked = {}
        for _ in targets:
            result = json.loads(fake.expect("{", timeout=180))
            print("fetched", json.dumps(result), flush=True)
            self.assertEqual(result["problems"], [], result)
            self.assertGreaterEqual(result["segments"], len(final))
            self.assertNotIn(5, result["types"], "an instance sent a data request")
            acked[result["target"]] = result["acked"]
        fake.expect("fetched", timeout=10)
        self.wait(lambda: all(p.get("active_peers") == "3" for p in self.pages().values()), 20,
                  "the fake peer is not counted: %r" % self.pages())

        # Bad input from p9, one instance each at once; the instances' own links stay.
        hostile = {}
        for n, t in zip(INSTANCES, targets):
            hostile[t] = fake_host.proc([PYTHON, LIVE_PEER, "hostile", "--e2e", "--target", t, "--ids",
                                         "%s/%s" % (STREAM, PROGRAM), "--packaged", packaged,
                                         "--bind", self.address(FAKE)])
        for t, proc in hostile.items():
            rows = []
            while True:
                line = proc.expect("", timeout=240)
                if line == "done":
                    break
                rows.append(json.loads(line))
                print(t, line, flush=True)
            failed = [r for r in rows if "row" in r and not r["ok"]]
            self.assertEqual(failed, [], t)
            acked[t] += [r for r in rows if "acked" in r][0]["acked"]
            proc.finish()
        for n in INSTANCES:
            self.assertTrue((self.control(n, "cmd=query_version") or "").endswith("</body></html>\n"), n)
        self.assertEqual({n: self.peer_links(n) - {l for l in self.peer_links(n) if l[1].startswith(self.address(FAKE))}
                          for n in INSTANCES}, links, "peer connections changed")

        # Bitmaps between instances: announcements, no segment data.
        stop_watch.set()
        watcher.join(timeout=10)
        pages = self.pages()
        for n in INSTANCES:
            for link, sent in self.sent_bytes(n).items():
                if link not in links[n]:
                    continue
                finished = int(pages[n]["all_finished_files"]) - first_seen.get((n, link), 0)
                self.assertGreaterEqual(sent, 22 * finished, (n, link))
                self.assertLess(sent, 64 * 1024, (n, link))

        fake.finish()
        pages = self.pages()
        print("pages", json.dumps(pages), flush=True)
        for n, t in zip(INSTANCES, targets):
            p = pages[n]
            self.assertEqual((p["http_finished_files"], p["all_finished_files"]), (str(total), str(total)), p)
            self.assertEqual((p["p2p_finished_files"], p["p2p_down_size"], p["curr_peer_task"]), ("0", "0", "0"), p)
            self.assertEqual(p["p2p_up_size"], str(acked[t]), p)
            self.assertGreater(int(p["max_p2p_up_bw"]), 0, p)

        # Each player played the stream from its start to its end (it stops by itself once the
        # media runs out), through everything above.
        for n, player in self.players.items():
            player.stop()
            players.assert_played_file(self, os.path.join(self.dir, "p%d.flv" % n),
                                       min_span_ms=(MEDIA_SECONDS - 20) * 1000)
        self.stop_instances()


def outer():
    """Makes the namespaces, runs the driver in the hub, removes everything; the driver's code."""
    netns.require()
    if not BIN:
        print("FAILED: ORVO_BIN_DIR is not set", flush=True)
        return 1
    rc, pids, tag = 1, [], None
    topology = netns.Topology()
    try:
        tag = topology.tag
        for n in INSTANCES + (FAKE,):
            topology.add_host(n)
        driver = topology.run_in_hub([PYTHON, os.path.abspath(__file__), "--driver"])
        try:
            rc = driver.p.wait(timeout=570)
        except Exception:  # noqa: BLE001 - a driver past its time is stopped below, by the topology
            print("FAILED: the driver did not end in time", flush=True)
        driver.stop(signal.SIGTERM, timeout=30)
        while not driver.lines.empty():
            line = driver.lines.get_nowait()
            if line is None:
                continue
            print(line, flush=True)
            if line.startswith("pid "):
                pids.append(int(line.split()[1]))
        print("\n".join(driver.errors), file=sys.stderr, flush=True)
    finally:
        topology.close()
    left = [name for name in netns.namespaces() if name.startswith(tag)]
    alive = [pid for pid in pids if netns.alive(pid)]
    if left or alive:
        print("FAILED: left behind: namespaces %s, processes %s" % (left, alive), flush=True)
        return 1
    return rc if rc is not None else 1


if __name__ == "__main__":
    if "--driver" in sys.argv:
        sys.argv.remove("--driver")
        unittest.main(argv=[sys.argv[0], "-v"])
    sys.exit(outer())
