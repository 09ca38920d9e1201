#!/usr/bin/python3
"""Soak run (optimised or sanitizer build, never in CI): the whole system on this machine under a
long mixed workload with faults, in a network namespace of its own with only loopback up.

  bench/soak.py [--bin DIR] [--minutes 30] [--out soak-report] [--players 8] [--videos 40]
                [--clients 50] [--only live,accel,bridge] [--peers]

DIR defaults to build-asan/bin (the sanitizer build ./test makes), so that a sanitizer line counts
as a finding. Three workloads run side by side:
  live      the live service in the service host with four streams from the demo source, one
            player on each for the whole run (its frames must keep coming) and up to --players
            more joining and leaving at random (each file must decode), a fifth stream created
            and destroyed over and over, the source's HTTP server restarted twice, the time server
            stopped (SIGSTOP) for 30 s once, and the RTMP and control ports sent their bad-input
            tables every minute;
  accel     va_stack (engine, proxy, stream server) with --videos videos from nginx played whole,
            replayed, sought (Range and ?start=) and abandoned at random through the proxy, a tenth
            of them from an origin that answers 404, resets or stays silent, the cache folder put
            over its limit, and one SIGKILL and restart in the middle;
  bridge    OrvoLoader with client programs: --clients registrations, status floods and BYEs over
            UDP (every datagram must get its answer), and the live client program killed once.
Every 5 s it samples each product process's RSS, descriptors, threads and CPU from procfs. It
writes <out>/samples.csv, <out>/events.csv, <out>/{rss,fds,threads,cpu}.png and <out>/summary.txt,
and prints the summary: the medians of the first, second and last quarter, the slope after the
first quarter, what was lost, and the verdict. The defaults are scaled for a machine shared with
other builds; the issue-sized run is --players 20 --videos 200.

--peers (three services and engines in namespaces sharing streams) is not built yet: it stops
with a message."""
import argparse
import csv
import hashlib
import os
import random
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, ".."))
TESTING = os.path.join(ROOT, "testing")
for p in (TESTING, os.path.join(TESTING, "python"), os.path.join(TESTING, "bridge")):
    sys.path.insert(0, p)

TICK = os.sysconf("SC_CLK_TCK")
PAGE_KIB = os.sysconf("SC_PAGE_SIZE") // 1024
SAMPLE_EVERY = 5.0
CSV_HEAD = "seconds,process,pid,rss_kib,fds,threads,cpu_percent"
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "ThreadSanitizer",
                   "AddressSanitizer:DEADLYSIGNAL")
# The first quarter is the warm-up (caches fill: the live service keeps 30 segments a stream). A
# process holds when, from the second quarter's median to the last quarter's, its RSS grows by no
# more than this many MiB plus this fraction, and its descriptors by no more than this many.
RSS_BOUND_MIB, RSS_BOUND_FRACTION, FD_BOUND = 16, 0.10, 8


# --- the namespace -------------------------------------------------------------------------------

def enter_namespace():
    """Runs this script again in a network namespace where only lo is up (testing/isolated.sh, as
    the benchmarks run), with a /tmp and /dev/shm of its own besides: the services' lock files and
    named semaphores never meet those of a test run on the same machine."""
    if os.environ.get("ORVO_SOAK_INSIDE") == "1":
        return
    env = dict(os.environ, ORVO_SOAK_INSIDE="1")
    inner = 'mount -t tmpfs -o size=16g tmpfs /tmp && mount -t tmpfs tmpfs /dev/shm && exec "$@"'
    argv = ["bash", "-c", '. "$1" && shift && isolated /bin/sh -c "$0" soak "$@"', inner,
            os.path.join(TESTING, "isolated.sh"), sys.executable, os.path.abspath(__file__), *sys.argv[1:]]
    os.execvpe("bash", argv, env)


# --- what is counted ------------------------------------------------------------------------------

class Ledger:
    """Events with their time, and what was lost, by kind."""

    def __init__(self, t0):
        self.t0 = t0
        self.lock = threading.Lock()
        self.events = []  # (seconds, workload, text)
        self.lost = {}  # kind -> [details]
        self.counts = {}  # kind -> how many were done

    def now(self):
        return time.monotonic() - self.t0

    def event(self, workload, text):
        with self.lock:
            self.events.append((round(self.now(), 1), workload, text))
        print("%7.1f  %-6s %s" % (self.now(), workload, text), flush=True)

    def done(self, kind, n=1):
        with self.lock:
            self.counts[kind] = self.counts.get(kind, 0) + n

    def lose(self, kind, detail):
        with self.lock:
            self.lost.setdefault(kind, []).append(detail)
        self.event("LOST", "%s: %s" % (kind, detail))


def scan_sanitizer(text):
    return [line for line in text.splitlines() if any(m in line for m in SANITIZER_MARKS)]


def read_text(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except OSError:
        return ""


# --- procfs ----------------------------------------------------------------------------------------

def proc_sample(pid):
    """(rss KiB, descriptors, threads, CPU ticks) of a live process, or None."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        if fields[0] == "Z":
            return None
        ticks = int(fields[11]) + int(fields[12])
        threads = int(fields[17])
        rss = int(fields[21]) * PAGE_KIB
        fds = len(os.listdir("/proc/%d/fd" % pid))
    except (OSError, IndexError, ValueError):
        return None
    return rss, fds, threads, ticks


class Sampler:
    """Samples every role's process each SAMPLE_EVERY seconds. A role is a name and a function
    that answers its current pid (or None)."""

    def __init__(self, ledger, csv_path):
        self.ledger = ledger
        self.csv_path = csv_path  # written as the samples come, to be watched during the run
        with open(csv_path, "w") as f:
            f.write(CSV_HEAD + "\n")
        self.roles = {}
        self.rows = []  # (t, role, pid, rss_kib, fds, threads, cpu_percent)
        self.last = {}  # role -> (pid, ticks, t)

    def add(self, role, pid_of):
        self.roles[role] = pid_of

    def sample(self):
        t = self.ledger.now()
        for role, pid_of in self.roles.items():
            pid = pid_of()
            got = proc_sample(pid) if pid else None
            if got is None:
                continue
            rss, fds, threads, ticks = got
            prev = self.last.get(role)
            cpu = 0.0
            if prev and prev[0] == pid and t > prev[2]:
                cpu = (ticks - prev[1]) / TICK / (t - prev[2]) * 100
            self.last[role] = (pid, ticks, t)
            if prev is None or prev[0] != pid:
                continue  # the first sample of a process has no CPU figure yet
            row = (round(t, 1), role, pid, rss, fds, threads, round(cpu, 2))
            self.rows.append(row)
            with open(self.csv_path, "a") as f:
                f.write(",".join(map(str, row)) + "\n")


# --- the live service ---------------------------------------------------------------------------

class LiveWorkload:
    NAME, ROLE = "live", "svchost"
    STREAMS = ["s0", "s1", "s2", "s3"]

    def __init__(self, args, ledger, work, stop):
        import live_demo
        import rtmp_players
        from demo_source import DemoSource
        self.demo, self.players = live_demo, rtmp_players
        self.args, self.ledger, self.work, self.stop = args, ledger, work, stop
        self.rng = random.Random(1)
        # Long enough that no stream runs out of segments within the soak.
        self.source = DemoSource(seconds=max(300, args.minutes * 60 + 300))
        self.host = None
        self.anchors = {}
        self.churn = []  # (player, path, started, stream, seconds to play)
        self.silenced = threading.Event()
        self.n = 0
        self.log_path = os.path.join(work, "service.log")

    def pid(self):
        return self.host.pid if self.host else None

    def restarting(self):
        return False

    def sanitizer_lines(self):
        return scan_sanitizer(read_text(self.log_path))

    def schedule(self, loop, once_at):
        churn_k = iter(range(1, 1 << 30))
        loop("players", self.churn_players, 1, 4)
        loop("anchors", self.check_anchors, 10, 10, first=20)
        loop("streams", lambda: self.churn_stream(next(churn_k)), 20, 60, first=10)
        loop("bad-input", self.bad_input, 60, 60, first=45)
        once_at("source-1", 0.3, self.restart_http_source)
        once_at("source-2", 0.7, self.restart_http_source)
        once_at("time-server", 0.5, self.silence_time_server)

    def start(self):
        self.ledger.event("live", "making the demo media")
        self.source.start()
        self.host = self.demo.ServiceHost(self.args.bin, self.log_path).start()
        # With other streams about, the service releases a stream that no player joined within
        # seconds: each gets its player at once, and again until its frames come.
        for s in self.STREAMS:
            self.create(s)
            self.start_anchor(s)
        deadline = time.monotonic() + 180
        while time.monotonic() < deadline:
            waiting = [s for s, a in self.anchors.items() if self.players.progress_frames(a["progress"]) == 0]
            if not waiting:
                break
            for s in waiting:
                if not self.anchors[s]["player"].running():
                    self.anchors[s]["player"].stop()
                    self.create(s)
                    self.start_anchor(s)
            time.sleep(1)
        else:
            raise RuntimeError("the streams did not start playing; see %s" % self.log_path)
        self.ledger.event("live", "4 streams playing")

    def create(self, stream):
        handle = self.demo.control(self.source.add("demo", stream)) or ""
        if not re.fullmatch(r"[0-9A-F]{8}", handle) or handle == "00000000":
            raise RuntimeError("the service did not create %s: %r" % (stream, handle))
        return handle

    def url(self, stream):
        return "rtmp://127.0.0.1:%d/demo/%s" % (self.demo.RTMP_PORT, stream)

    def start_anchor(self, stream):
        self.n += 1
        progress = os.path.join(self.work, "anchor-%s-%d.progress" % (stream, self.n))
        p = self.players.ffmpeg_decode(self.url(stream), progress, progress + ".log")
        self.anchors[stream] = {"player": p, "progress": progress, "frames": 0, "since": time.monotonic()}

    def check_anchors(self):
        for stream, a in self.anchors.items():
            frames = self.players.progress_frames(a["progress"])
            if not a["player"].running():
                self.ledger.lose("live player", "the whole-run player of %s ended (%s)"
                                 % (stream, a["player"].output()[-300:].replace("\n", " | ")))
                try:
                    self.create(stream)  # in case the service let it go meanwhile
                except RuntimeError as e:
                    self.ledger.lose("control", str(e))
                self.start_anchor(stream)
                continue
            if frames > a["frames"]:
                a["frames"], a["since"] = frames, time.monotonic()
            elif time.monotonic() - a["since"] > 60:
                self.ledger.lose("live player", "no frame on %s for 60 s" % stream)
                a["since"] = time.monotonic()

    def churn_players(self):
        now = time.monotonic()
        for entry in list(self.churn):
            p, path, started, stream, seconds = entry
            if p.running() and now - started < seconds:
                continue
            p.stop()
            self.churn.remove(entry)
            self.judge(path, stream, now - started)
        if len(self.churn) < self.args.players and self.rng.random() < 0.5:
            stream = self.rng.choice(self.STREAMS)
            self.n += 1
            path = os.path.join(self.work, "player%d.flv" % self.n)
            seconds = self.rng.uniform(15, 90)
            p = self.players.ffmpeg_copy(self.url(stream), path, 600, path + ".log")
            self.churn.append((p, path, time.monotonic(), stream, seconds))

    def judge(self, path, stream, ran):
        self.ledger.done("live players")
        per_stream = self.players.packets(path) if os.path.exists(path) else {}
        problems = [p for p in self.players.timestamps_ok(per_stream, 0) if "goes back" in p]
        rc, frames, errors = self.players.decode(path) if os.path.exists(path) else (1, 0, "no file")
        if ran >= 15 and (rc != 0 or frames == 0 or not per_stream.get("video")):
            problems.append("decode rc %d, %d frames: %s" % (rc, frames, errors.strip()[-200:]))
        if problems:
            self.ledger.lose("live player", "%s after %.0f s: %s" % (stream, ran, "; ".join(problems)))
            shutil.copy(path, self.args.out) if os.path.exists(path) else None
        else:
            for f in (path, path + ".log"):
                try:
                    os.unlink(f)
                except OSError:
                    pass

    def churn_stream(self, k):
        """One more stream created, played a while, then destroyed under its player."""
        name = "c%d" % k
        while self.silenced.is_set() and not self.stop.is_set():
            self.stop.wait(1)  # the source's switches go through the time server
        try:
            handle = self.create(name)
        except RuntimeError as e:
            self.ledger.lose("control", str(e))
            return
        self.ledger.done("streams created")
        path = os.path.join(self.work, "%s.flv" % name)
        p = self.players.ffmpeg_copy(self.url(name), path, 600, path + ".log")
        self.stop.wait(self.rng.uniform(20, 40))
        p.stop()  # a stream with a player outlives its "destroy"
        answer = self.demo.control("cmd=destroy&handle=" + handle)
        if answer is None:
            self.ledger.lose("control", "destroy %s got no answer" % handle)
        self.ledger.done("streams destroyed")
        for f in (path, path + ".log"):
            try:
                os.unlink(f)
            except OSError:
                pass

    def restart_http_source(self):
        site = self.source.site
        argv = site.proc.args
        self.ledger.event("live", "HTTP source stopped")
        from orvo_testing import end_process
        end_process(site.proc)
        self.stop.wait(3)
        site.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        from orvo_testing import wait_until, port_open
        if not wait_until(lambda: port_open(site.port), timeout=10):
            self.ledger.lose("fixture", "the HTTP source did not come back")
        self.ledger.event("live", "HTTP source back")

    def silence_time_server(self, seconds=30):
        pid = self.source.fixture.pid
        self.ledger.event("live", "time server silent for %d s" % seconds)
        self.silenced.set()
        os.kill(pid, signal.SIGSTOP)
        try:
            self.stop.wait(seconds)
        finally:
            os.kill(pid, signal.SIGCONT)
            self.silenced.clear()
        self.ledger.event("live", "time server answers again")

    def bad_input(self):
        import rtmp_bad_input
        from control_client import BAD_REQUESTS, ControlClient, request
        failures = rtmp_bad_input.run_table(self.demo.RTMP_PORT, "demo", "s0", log=lambda line: None)
        for name, problems in failures:
            self.ledger.lose("bad input", "RTMP %s: %s" % (name, "; ".join(problems)))
        for payload in BAD_REQUESTS:
            try:
                with ControlClient() as c:
                    c.send(payload)
                    if payload.endswith(b"\r\n\r\n") and not (c.wait_closed() and c.buffer == b""):
                        self.ledger.lose("bad input", "control port answered %r" % payload[:20])
                with ControlClient() as c:
                    c.send(request("/?cmd=query_version"))
                    if not c.read_reply():
                        self.ledger.lose("bad input", "control port silent after %r" % payload[:20])
            except OSError as e:
                self.ledger.lose("bad input", "control port: %r" % e)
        self.ledger.done("bad-input rounds")

    def stop_all(self):
        for a in self.anchors.values():
            a["player"].stop()
        for p, path, started, stream, _ in self.churn:
            p.stop()
            self.judge(path, stream, time.monotonic() - started)
        rc = self.host.stop() if self.host else None
        self.source.stop()
        return rc


# --- the accelerator ------------------------------------------------------------------------------

PREAMBLE = bytes([0x46, 0x4C, 0x56, 0x01, 0x05, 0, 0, 0, 0x09, 0, 0, 0, 0x09])
FAIL_MODES = ("notfound", "reset", "silent")


class AccelWorkload:
    NAME, ROLE = "accel", "va_stack"
    def __init__(self, args, ledger, work, stop):
        self.args, self.ledger, self.work, self.stop = args, ledger, work, stop
        self.rng = random.Random(2)
        self.root = os.path.join(work, "www")
        self.cache = os.path.join(work, "cache")
        self.videos = {}  # address -> path of the origin's file (None: a failing origin)
        self.proc = None
        self.proxy_port = None
        self.origin = None
        self.bad = None
        self.log_path = os.path.join(work, "va_stack.log")
        self.log = None
        self.lock = threading.Lock()
        self.playing = set()
        self.kills = 0

    def pid(self):
        p = self.proc
        return p.pid if p and p.poll() is None else None

    def restarting(self):
        return self.proc is not None and self.proc.returncode == -signal.SIGKILL

    def sanitizer_lines(self):
        return scan_sanitizer(read_text(self.log_path))

    def schedule(self, loop, once_at):
        once_at("va-kill", 0.5, self.kill_and_restart)
        for i in range(3):
            loop("accel%d" % i, self.one_play, 0.2, 2)

    def start(self):
        from origin import Origin, record_of
        from orvo_testing import Proc
        from synthetic_flv import synthetic_flv
        media = os.path.join(self.root, "v", "dir")
        failing = os.path.join(self.root, "f", "dir")
        os.makedirs(media)
        os.makedirs(failing)
        self.ledger.event("accel", "making %d videos" % self.args.videos)
        resources = []
        names = []
        for i in range(self.args.videos):
            fail = i % 10 == 9
            name = "%s%d.flv" % ("bad" if fail else "video", i)
            path = os.path.join(failing if fail else media, name)
            synthetic_flv(path, self.rng.randint(256 * 1024, 4 * 1024 * 1024), seed=1000 + i)
            resources.append({"match": "/" + name, "body": record_of(path)})
            names.append((name, path, fail))
        self.origin = Origin(self.root, self.work, resources)
        self.bad = Proc([sys.executable, os.path.join(TESTING, "bad_http_server.py"), "--root", self.root])
        bad_port = int(self.bad.expect("port ").split()[-1])
        for i, (name, path, fail) in enumerate(names):
            if fail:
                mode = FAIL_MODES[i // 10 % len(FAIL_MODES)]
                self.videos["http://127.0.0.1:%d/%s/f/dir/%s" % (bad_port, mode, name)] = None
            else:
                self.videos["http://127.0.0.1:%d/v/dir/%s" % (self.origin.nginx_port, name)] = path
        self.log = open(self.log_path, "ab")
        self.launch()

    def launch(self):
        env = dict(os.environ, ORVO_PROXY_PORT="0", ORVO_UPNP_MULTICAST_IF="127.0.0.1", **self.origin.engine_env())
        proc = subprocess.Popen([os.path.join(self.args.bin, "va_stack"), self.cache], env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self.log)
        deadline = time.monotonic() + 60
        port = None
        while time.monotonic() < deadline:
            line = proc.stdout.readline().decode()
            if not line:
                break
            if line.startswith("proxy port "):
                port = int(line.split()[-1])
                break
        if port is None:
            raise RuntimeError("va_stack did not start; see %s" % self.log_path)
        threading.Thread(target=lambda: proc.stdout.read(), daemon=True).start()
        with self.lock:
            self.proc, self.proxy_port = proc, port

    def over_limit(self):
        """Three sparse 800 MiB partial files, oldest first: the trimmer removes the two oldest."""
        paths = []
        for i in range(3):
            path = os.path.join(self.cache, hashlib.md5(b"trim%d" % i).hexdigest() + ".flv.core.tmp")
            with open(path, "wb") as f:
                f.truncate(800 * 1024 * 1024)
            paths.append(path)
            time.sleep(0.05)
        return paths

    def kill_and_restart(self):
        trimmed = self.over_limit()
        with self.lock:
            proc = self.proc
        self.ledger.event("accel", "va_stack SIGKILL (pid %d), cache over its limit" % proc.pid)
        self.kills += 1  # before the signal: a request it cuts short is not counted
        proc.kill()
        proc.wait()
        self.launch()
        self.ledger.event("accel", "va_stack restarted (pid %d)" % self.proc.pid)
        from orvo_testing import wait_until
        if not wait_until(lambda: [os.path.exists(p) for p in trimmed] == [False, False, True], timeout=30):
            self.ledger.lose("cache", "the trimmer left %s" % [os.path.exists(p) for p in trimmed])
        for p in trimmed:
            try:
                os.unlink(p)
            except OSError:
                pass

    def fetch(self, address, extra_head="", limit=None, timeout=60):
        """(status line, Content-Length, body) through the proxy; the body stops at `limit` bytes
        (the player abandons it). Retries while the proxy refuses or answers 503."""
        deadline = time.monotonic() + timeout
        while True:
            with self.lock:
                port = self.proxy_port
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=5)
            except OSError:
                if time.monotonic() > deadline or self.stop.is_set():
                    raise
                time.sleep(0.2)
                continue
            try:
                s.settimeout(max(1, deadline - time.monotonic()))
                s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n%s\r\n" % (address, extra_head)).encode())
                got = b""
                while b"\r\n\r\n" not in got:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    got += chunk
                head, _, body = got.partition(b"\r\n\r\n")
                status = head.split(b"\r\n", 1)[0].decode("latin-1")
                if " 503" in status and time.monotonic() < deadline:
                    time.sleep(0.2)
                    continue
                m = re.search(rb"(?im)^content-length:\s*(\d+)", head)
                length = int(m.group(1)) if m else None
                want = limit if limit is not None else None
                body = bytearray(body)
                while want is None or len(body) < want:
                    chunk = s.recv(262144)
                    if not chunk:
                        break
                    body += chunk
                    if length is not None and want is None and len(body) >= length:
                        break
                return status, length, bytes(body if limit is None else body[:limit])
            finally:
                s.close()

    def one_play(self):
        # A second request for a video the stream server is serving takes over from the first (a
        # player that seeks): each video has one player at a time.
        with self.lock:
            address = self.rng.choice([a for a in self.videos if a not in self.playing])
            self.playing.add(address)
        try:
            self.play(address)
        finally:
            with self.lock:
                self.playing.discard(address)

    def play(self, address):
        path = self.videos[address]
        if path is None:
            try:
                self.fetch(address, timeout=30)
            except OSError:
                pass  # a failing origin may leave the player with nothing; the stack must stay up
            self.ledger.done("videos from a failing origin")
            return
        size = os.path.getsize(path)
        kind = self.rng.choice(("play", "play", "range", "start", "abandon"))
        offset = self.rng.randrange(1, size - 1)
        with open(path, "rb") as f:
            data = f.read()
        kills = self.kills
        try:
            if kind == "play":
                status, length, body = self.fetch(address)
                want = data
            elif kind == "range":
                status, length, body = self.fetch(address, "Range: bytes=%d-\r\n" % offset)
                want = PREAMBLE + data[offset:]
            elif kind == "start":
                status, length, body = self.fetch(address + "?start=%d" % offset)
                want = PREAMBLE + data[offset:]
            else:
                cut = self.rng.randrange(1, size)
                status, length, body = self.fetch(address, limit=cut)
                want = data[:cut]
        except OSError as e:
            if kills == self.kills:  # else the SIGKILL cut it
                self.ledger.lose("video", "%s %s: %r" % (kind, address, e))
            return
        if kills != self.kills:
            return
        self.ledger.done("videos " + kind)
        if not status.startswith("HTTP/1.1 200") or length != size or body != want:
            same = next((i for i, (a, b) in enumerate(zip(body, want)) if a != b), min(len(body), len(want)))
            self.ledger.lose("video", "%s %s at %d: %r, length %s of %d, %d bytes of %d, the first %d right" % (
                kind, address.rsplit("/", 1)[-1], offset, status, length, size, len(body), len(want), same))

    def stop_all(self):
        rc = None
        with self.lock:
            proc = self.proc
        if proc:
            from orvo_testing import end_process
            rc = end_process(proc, timeout=30)
        if self.bad:
            self.bad.finish(timeout=10)
        if self.origin:
            self.origin.close()
        if self.log:
            self.log.close()
        return rc


# --- the shell bridge ------------------------------------------------------------------------------

class BridgeWorkload:
    NAME, ROLE = "bridge", "OrvoLoader"
    def __init__(self, args, ledger, work, stop):
        self.args, self.ledger, self.work, self.stop = args, ledger, work, stop
        self.rng = random.Random(3)
        self.driver = None
        self.box = None
        self.sanitizer = []
        self.err_path = os.path.join(work, "bridge.err")

    def pid(self):
        d = self.driver
        return d.proc.pid if d and d.proc.poll() is None else None

    def restarting(self):
        return False

    def sanitizer_lines(self):
        return self.sanitizer

    def schedule(self, loop, once_at):
        once_at("client-kill", 0.4, self.kill_client)
        loop("bridge", self.round_and_rest, 0, 0)

    def start(self):
        import bridge_support as bs
        self.bs = bs
        os.environ.setdefault("ORVO_BIN_DIR", self.args.bin)
        self.box = bs.Sandbox()
        self.port = bs.free_udp_port()
        exes = ("live_client.exe", "va_client.exe", "update_client.exe")
        for name in ("live_client", "va_client", "update_client"):
            self.box.install_client(name)
            self.box.write_install(name + ".lifetime", str(self.args.minutes * 60 + 600))
        self.box.write_install("loader_config.xml", bs.config_text(port=str(self.port), live_follow="true",
                                                                   exes=exes))
        self.driver = bs.Driver(self.box)
        if not self.driver.wait_init():
            raise RuntimeError("the bridge did not start: %s" % self.driver.err.lines[-20:])
        if not bs.wait_until(lambda: self.live_client_pid(), 20, self.driver):
            raise RuntimeError("the bridge did not start its live client")

    def live_client_pid(self):
        starts = [r for r in self.box.client_records("live_client") if r["event"] == "start"]
        if starts and not self.bs.process_gone(starts[-1]["pid"]) and \
                self.bs.process_state(starts[-1]["pid"]) != "Z":
            return starts[-1]["pid"]
        return None

    def trim_output(self):
        """Keeps the driver's output from growing without end (sanitizer lines are kept)."""
        d = self.driver
        d.pump(0)
        for stream in (d.out, d.err):
            if len(stream.lines) > 2000:
                lines, stream.lines = stream.lines, []
                self.sanitizer += scan_sanitizer("\n".join(lines))
                with open(self.err_path, "a") as f:
                    f.write("\n".join(lines[-200:]) + "\n")

    def exchange(self, clients, what, body=b""):
        """Every client sends one datagram; each must get its 15-byte answer."""
        bs = self.bs
        if self.stop.is_set():
            return  # the bridge may be ending: its QUIT to every client is no answer
        for c in clients:
            c.sock.sendto(bs.header(c.id, what) + body, ("127.0.0.1", self.port))
        for c in clients:
            got = c.recv(5, self.driver)
            if self.stop.is_set():
                return
            self.ledger.done("datagrams")
            if got != bs.header_pb(c.id, what, bs.ACT_RETURN):
                self.ledger.lose("datagram", "client %x cmd %d: answer %r" % (c.id, what, got))

    def round(self):
        bs = self.bs
        clients = []
        try:
            for _ in range(self.args.clients):
                c = bs.UdpClient(self.port)
                c.id = self.rng.getrandbits(63)
                clients.append(c)
            self.exchange(clients, bs.STATS_OK)
            status = bs.va_status_body((1.5, 7, 2.25, 3.5, 11, 12, 13, 1 << 40, 1 << 41, 1 << 33))
            for _ in range(self.rng.randint(5, 20)):
                if self.stop.is_set():
                    break
                self.exchange(self.rng.sample(clients, min(10, len(clients))), bs.VA_STATUS, status)
                self.trim_output()
            self.exchange(clients, bs.BYE)
        finally:
            for c in clients:
                c.close()
        self.ledger.done("bridge rounds")

    def kill_client(self):
        bs = self.bs
        pid = self.live_client_pid()
        if pid is None:
            self.ledger.lose("bridge", "no live client program to kill")
            return
        self.ledger.event("bridge", "live client program SIGKILL (pid %d)" % pid)
        os.kill(pid, signal.SIGKILL)
        if not bs.wait_until(lambda: self.driver.command("getTVIsRunning") == "false", 15, self.driver, 0.2):
            self.ledger.lose("bridge", "still reported running after its client was killed")
        if not bs.wait_until(lambda: bs.process_gone(pid), 15, self.driver):
            self.ledger.lose("bridge", "the killed client was not reaped")
        if self.driver.command("showTV") != "done":
            self.ledger.lose("bridge", "showTV did not answer")
        if not bs.wait_until(lambda: self.live_client_pid(), 20, self.driver):
            self.ledger.lose("bridge", "showTV did not start the live client again")

    def round_and_rest(self):
        self.round()
        # The driver's output is read meanwhile, so that it never blocks on a full pipe.
        self.bs.wait_until(lambda: self.stop.is_set(), self.rng.uniform(1, 5), self.driver)

    def stop_all(self):
        rc = None
        if self.driver:
            rc = self.driver.finish(timeout=30)
            self.sanitizer += scan_sanitizer("\n".join(self.driver.err.lines + self.driver.out.lines))
            with open(self.err_path, "a") as f:
                f.write("\n".join(self.driver.err.lines[-200:]) + "\n")
            self.driver.kill()
        if self.box:
            for r in self.box.client_records("live_client") + self.box.client_records("va_client"):
                if r["event"] == "start" and not self.bs.process_gone(r["pid"]):
                    try:
                        os.kill(r["pid"], signal.SIGKILL)
                    except OSError:
                        pass
            self.box.cleanup()
        return rc


# --- the report ---------------------------------------------------------------------------------

METRICS = (("rss", "RSS (MiB)", 3, 1 / 1024), ("fds", "descriptors", 4, 1), ("threads", "threads", 5, 1),
           ("cpu", "CPU (% of one core)", 6, 1))


def slope_per_minute(points):
    """Least-squares slope of (t seconds, value) points, per minute."""
    if len(points) < 2:
        return 0.0
    mt = statistics.fmean(t for t, _ in points)
    mv = statistics.fmean(v for _, v in points)
    den = sum((t - mt) ** 2 for t, _ in points)
    return 60 * sum((t - mt) * (v - mv) for t, v in points) / den if den else 0.0


def summarise(rows, duration):
    """{role: {metric: (medians of the first, second and last quarter, slope per minute after
    the first quarter)}}."""
    out = {}
    q = duration / 4
    for role in sorted({r[1] for r in rows}):
        mine = [r for r in rows if r[1] == role]
        out[role] = {}
        for name, _, col, scale in METRICS:
            def median_of(lo, hi, fallback):
                return statistics.median([r[col] * scale for r in mine if lo <= r[0] <= hi] or [fallback[col] * scale])
            after = [(r[0], r[col] * scale) for r in mine if r[0] >= q]
            out[role][name] = (median_of(0, q, mine[0]), median_of(q, 2 * q, mine[len(mine) // 2]),
                               median_of(3 * q, duration, mine[-1]), slope_per_minute(after))
    return out


def plot(rows, events, out_dir):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    roles = sorted({r[1] for r in rows})
    for name, label, col, scale in METRICS:
        fig, ax = plt.subplots(figsize=(10, 4))
        for role in roles:
            mine = [r for r in rows if r[1] == role]
            ax.plot([r[0] / 60 for r in mine], [r[col] * scale for r in mine], label=role, linewidth=1)
        for t, workload, text in events:
            if workload in ("live", "accel", "bridge") and any(w in text for w in ("SIGKILL", "stopped", "silent")):
                ax.axvline(t / 60, color="grey", linestyle=":", linewidth=0.8)
        ax.set_xlabel("minutes")
        ax.set_ylabel(label)
        ax.set_title("%s per process (dotted: faults made)" % label)
        ax.grid(True, alpha=0.3)
        ax.legend(loc="upper left", fontsize=8)
        fig.tight_layout()
        fig.savefig(os.path.join(out_dir, name + ".png"), dpi=90)
        plt.close(fig)


def report(args, ledger, sampler, duration, sanitizer, exits):
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "events.csv"), "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["seconds", "workload", "event"])
        w.writerows(ledger.events)
    if sampler.rows:
        plot(sampler.rows, ledger.events, args.out)
    lines = ["soak: %.1f minutes, %d cores, load %s, %s, ASAN_OPTIONS=%s" % (
        duration / 60, os.cpu_count(), " ".join("%.2f" % x for x in os.getloadavg()), args.bin,
        os.environ.get("ASAN_OPTIONS", ""))]
    table = summarise(sampler.rows, duration) if sampler.rows else {}
    failures = []
    lines.append("%-11s %-8s %9s %9s %9s %12s" % ("process", "metric", "Q1 median", "Q2 median", "Q4 median",
                                                   "slope/min"))
    for role, metrics in table.items():
        for name, (first, second, last, slope) in metrics.items():
            lines.append("%-11s %-8s %9.1f %9.1f %9.1f %12.3f" % (role, name, first, second, last, slope))
        _, rss_from, rss_to, _ = metrics["rss"]
        if rss_to > rss_from * (1 + RSS_BOUND_FRACTION) + RSS_BOUND_MIB:
            failures.append("%s RSS grew from %.1f to %.1f MiB after the first quarter" % (role, rss_from, rss_to))
        _, fd_from, fd_to, _ = metrics["fds"]
        if fd_to > fd_from + FD_BOUND:
            failures.append("%s descriptors grew from %.0f to %.0f after the first quarter" % (role, fd_from, fd_to))
    lines.append("(slope: least squares over the samples after the first quarter)")
    lines.append("done: " + ", ".join("%s %d" % kv for kv in sorted(ledger.counts.items())))
    if ledger.lost:
        lines.append("lost: " + "; ".join("%s %d" % (k, len(v)) for k, v in sorted(ledger.lost.items())))
        for kind, details in sorted(ledger.lost.items()):
            for d in details[:10]:
                lines.append("  %s: %s" % (kind, d))
            failures.append("%d %s lost" % (len(details), kind))
    else:
        lines.append("lost: 0")
    for role, rc in exits.items():
        lines.append("%s ended with %s" % (role, rc))
        if rc != 0:
            failures.append("%s ended with %s" % (role, rc))
    if sanitizer:
        lines.append("sanitizer lines: %d" % len(sanitizer))
        lines += ["  " + s for s in sanitizer[:10]]
        failures.append("%d sanitizer lines" % len(sanitizer))
    lines.append("verdict: " + ("holds" if not failures else "does not hold: " + "; ".join(failures)))
    text = "\n".join(lines) + "\n"
    with open(os.path.join(args.out, "summary.txt"), "w") as f:
        f.write(text)
    print(text, end="")
    return not failures


def end_descendants():
    """SIGKILL to whatever this run started and is still there (a player or fixture a stopped
    thread left), by pid, deepest first."""
    from bench_support import children
    found, todo = [], children(os.getpid())
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo += children(pid)
    for pid in reversed(found):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


# --- the run ------------------------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--bin", default=os.path.join(ROOT, "build-asan", "bin"))
    ap.add_argument("--minutes", type=float, default=30)
    ap.add_argument("--out", default="soak-report")
    ap.add_argument("--players", type=int, default=8, help="players joining and leaving besides the four that stay")
    ap.add_argument("--videos", type=int, default=40)
    ap.add_argument("--clients", type=int, default=50)
    ap.add_argument("--only", default="live,accel,bridge", type=lambda v: v.split(","),
                    help="the workloads to run, of live,accel,bridge")
    ap.add_argument("--peers", action="store_true", help="three services and engines in namespaces (not built yet)")
    args = ap.parse_args()
    if args.peers:
        raise SystemExit("soak: --peers is not built yet")
    args.bin = os.path.abspath(args.bin)
    args.out = os.path.abspath(args.out)
    if args.out.startswith(("/tmp/", "/dev/shm/")):
        raise SystemExit("soak: the run has a /tmp and /dev/shm of its own: put --out elsewhere")
    python_dir = os.path.join(os.path.dirname(args.bin), "python")
    sys.path.insert(0, python_dir)  # the bridge's generated messages
    for f in ("svchost", "va_stack", "OrvoLoader"):
        if not os.path.exists(os.path.join(args.bin, f)):
            raise SystemExit("soak: %s is missing from %s (build first: ./test)" % (f, args.bin))
    enter_namespace()
    # ASan's quarantine of freed memory (256 MiB by default) fills over the first minutes, at the
    # pace of each program's frees, and reads as growth: a small one keeps the RSS curves about
    # the program's own memory.
    if "quarantine_size_mb" not in os.environ.get("ASAN_OPTIONS", ""):
        os.environ["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=4"]))

    os.makedirs(args.out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="orvo-soak-")
    stop = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stop.set())
    t0 = time.monotonic()
    ledger = Ledger(t0)
    sampler = Sampler(ledger, os.path.join(args.out, "samples.csv"))
    workloads = [cls(args, ledger, os.path.join(work, cls.NAME), stop)
                 for cls in (LiveWorkload, AccelWorkload, BridgeWorkload) if cls.NAME in args.only]
    for w in workloads:
        os.makedirs(w.work)
        sampler.add(w.ROLE, w.pid)
    exits = {}
    threads = []
    try:
        for w in workloads:
            w.start()
        ledger.t0 = t0 = time.monotonic()  # the run's clock starts with the workload
        duration = args.minutes * 60
        ledger.event("soak", "running for %.1f minutes" % args.minutes)

        def loop(name, fn, every_lo, every_hi, first=0.0):
            def run():
                rng = random.Random(name)
                if stop.wait(first):
                    return
                while not stop.is_set():
                    try:
                        fn()
                    except Exception:
                        ledger.lose("harness", "%s: %s" % (name, traceback.format_exc(limit=3)))
                    stop.wait(rng.uniform(every_lo, every_hi))
            t = threading.Thread(target=run, name=name, daemon=True)
            threads.append(t)
            t.start()

        def once_at(name, fraction, fn):
            loop(name, lambda: (fn(), stop.wait(duration)), duration, duration, first=duration * fraction)

        for w in workloads:
            w.schedule(loop, once_at)
        next_sample = time.monotonic()
        while not stop.is_set() and time.monotonic() - t0 < duration:
            sampler.sample()
            for w in workloads:
                if w.pid() is None and not w.restarting():
                    ledger.lose("crash", "%s is gone" % w.ROLE)
                    stop.set()
            next_sample += SAMPLE_EVERY
            stop.wait(max(0, next_sample - time.monotonic()))
        duration = time.monotonic() - t0
    except Exception:
        traceback.print_exc()
        ledger.lose("harness", traceback.format_exc(limit=5))
        duration = max(1.0, time.monotonic() - t0)
    finally:
        stop.set()
        ledger.event("soak", "stopping")
        deadline = time.monotonic() + 60
        for t in threads:
            t.join(timeout=max(0.1, deadline - time.monotonic()))
        for w in workloads:
            try:
                exits[w.ROLE] = w.stop_all()
            except Exception:
                exits[w.ROLE] = "error: " + traceback.format_exc(limit=3)
    sanitizer = []
    for w in workloads:
        sanitizer += w.sanitizer_lines()
        src = getattr(w, "log_path", None)
        if src and os.path.exists(src):  # the last MiB of each beside the report
            with open(src, "rb") as f_in, open(os.path.join(args.out, os.path.basename(src)), "wb") as f_out:
                f_in.seek(max(0, os.path.getsize(src) - (1 << 20)))
                f_out.write(f_in.read())
    ok = report(args, ledger, sampler, duration, sanitizer, exits)
    end_descendants()
    shutil.rmtree(work, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
