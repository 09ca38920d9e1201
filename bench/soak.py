#!/usr/bin/python3
"""Soak run (optimised or sanitizer build, never in CI): the whole system on this machine under a
long mixed workload with faults, in a network namespace of its own with only loopback up.

  bench/soak.py [--bin DIR] [--minutes 30] [--out soak-report] [--players 8] [--videos 40]
                [--clients 50] [--only live,accel,bridge,peers] [--peers]

DIR defaults to build-asan/bin (the sanitizer build ./test makes), so that a sanitizer line counts
as a finding. These workloads run side by side (the first three unless --only names others;
--peers adds the fourth):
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
            UDP (every datagram must get its answer), and the live client program killed once;
  peers     three hosts in network namespaces (root only; skipped, saying why, without root or
            the tools): each runs the live service (livepeer_runner) on two shared streams, found
            through one tracker, with a player on each for the whole run and a quarter of
            --players joining and leaving, and va_stack with its engine's UDP peers on, whose
            players fetch a shared set of videos (4-8 MiB, half of --videos, 12 to 40) through
            its proxy from an origin throttled to 256 KB/s; half-way host 1's service and engine leave (SIGTERM) and at three quarters
            they come back, while the other hosts must go on without a loss.
Every 5 s it samples each product process's RSS, descriptors, threads and CPU from procfs (the
peers section's as livepeer@h1, va_stack@h1, ...). It writes <out>/samples.csv, <out>/events.csv,
<out>/{rss,fds,threads,cpu}.png and <out>/summary.txt, and prints the summary: the medians of the
first, second and last quarter, the slope after the first quarter, each process's growth after its
warm-up (the live service's memory only once its stream caches can be full: a run too short for
that says so), what was lost, and the verdict.
The defaults are scaled for a machine shared with other builds; the issue-sized run is
--players 20 --videos 200."""
import argparse
import csv
import hashlib
import json
import os
import random
import re
import select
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
# Each process is judged on its own samples after its warm-up: the later of the run's first quarter
# and FILL_MARGIN seconds after the process started. The live service's RSS climbs while its
# streams' segment caches fill and holds after (cache_fill), so its memory is judged only from
# FILL_MARGIN seconds after they can be full. A process holds when, from the first third of its
# judged samples to the last third, its RSS grows by no more than RSS_BOUND_MIB plus
# RSS_BOUND_FRACTION, and its descriptors by no more than FD_BOUND. A process sampled for less than
# MIN_JUDGED seconds past its warm-up is not judged: too few samples to tell a step from growth
# that goes on.
WARM_UP_FRACTION, FILL_MARGIN, MIN_JUDGED = 0.25, 60, 120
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


# --- the workloads --------------------------------------------------------------------------------

class Workload:
    """What the run asks of a workload besides its own schedule: the processes it samples (role ->
    function answering the current pid or None), whether a role's process is away on purpose (a
    restart, a host that left), and each role's exit status at the end."""

    def roles(self):
        return {self.ROLE: self.pid}

    def away(self, role):
        return self.restarting()

    def ended(self):
        return {self.ROLE: self.stop_all()}

    def cache_fills(self):
        """Role -> cache_fill() of the roles whose memory grows while their caches fill."""
        return {}


# --- the live service ---------------------------------------------------------------------------

class LiveWorkload(Workload):
    NAME, ROLE = "live", "svchost"
    STREAMS = ["s0", "s1", "s2", "s3"]
    PROGRAM = "demo"
    PARAMETERS = ""  # the streams' parameter text: the server defaults
    prefix = ()  # the players' argv prefix (a network namespace's launcher)

    def __init__(self, args, ledger, work, stop):
        import live_demo
        import rtmp_players
        from demo_source import DemoSource
        self.demo, self.players = live_demo, rtmp_players
        self.args, self.ledger, self.work, self.stop = args, ledger, work, stop
        self.rng = random.Random(1)
        # Long enough that no stream runs out of segments within the soak.
        self.source = DemoSource(self.PARAMETERS, seconds=max(300, args.minutes * 60 + 300))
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

    def cache_fills(self):
        return {self.ROLE: cache_fill(self.PARAMETERS)}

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
        self.start_streams()

    def start_streams(self):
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
        self.ledger.event(self.NAME, "%d streams playing" % len(self.STREAMS))

    def create(self, stream):
        handle = self.demo.control(self.source.add("demo", stream)) or ""
        if not re.fullmatch(r"[0-9A-F]{8}", handle) or handle == "00000000":
            raise RuntimeError("the service did not create %s: %r" % (stream, handle))
        return handle

    def url(self, stream):
        return "rtmp://127.0.0.1:%d/%s/%s" % (self.demo.RTMP_PORT, self.PROGRAM, stream)

    def start_anchor(self, stream):
        self.n += 1
        progress = os.path.join(self.work, "anchor-%s-%d.progress" % (stream, self.n))
        p = self.players.ffmpeg_decode(self.url(stream), progress, progress + ".log", prefix=self.prefix)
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
            p = self.players.ffmpeg_copy(self.url(stream), path, 600, path + ".log", prefix=self.prefix)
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
            for f in (path, path + ".log"):  # beside the report, to see why
                if os.path.exists(f):
                    shutil.copy(f, self.args.out)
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

def proxy_fetch(port_of, address, extra_head="", limit=None, timeout=60, stop=None):
    """(status line, Content-Length, body) of a GET of `address` through the proxy at 127.0.0.1 and
    the port port_of() answers (asked again on each try: the stack may restart meanwhile); the
    body stops at `limit` bytes (the player abandons it). Retries while the proxy refuses or
    answers 503."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            s = socket.create_connection(("127.0.0.1", port_of()), timeout=5)
        except OSError:
            if time.monotonic() > deadline or (stop is not None and stop.is_set()):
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
            body = bytearray(body)
            while limit is None or len(body) < limit:
                chunk = s.recv(262144)
                if not chunk:
                    break
                body += chunk
                if length is not None and limit is None and len(body) >= length:
                    break
            return status, length, bytes(body if limit is None else body[:limit])
        finally:
            s.close()


def fetch_agent(argv):
    """`soak.py --fetch-agent PORT ADDRESS OUT EXTRA_HEAD LIMIT TIMEOUT`: one proxy_fetch from
    where it runs (a host's namespace, whose proxy only the host reaches); the body goes to OUT,
    the status and length to stdout as JSON, or ["error", text] and exit status 3."""
    port, address, out, extra_head, limit, timeout = argv
    try:
        status, length, body = proxy_fetch(lambda: int(port), address, extra_head,
                                           int(limit) if limit else None, float(timeout))
    except OSError as e:
        print(json.dumps(["error", repr(e)]))
        return 3
    with open(out, "wb") as f:
        f.write(body)
    print(json.dumps([status, length]))
    return 0


PREAMBLE = bytes([0x46, 0x4C, 0x56, 0x01, 0x05, 0, 0, 0, 0x09, 0, 0, 0, 0x09])
FAIL_MODES = ("notfound", "reset", "silent")


class AccelWorkload(Workload):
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

    def command(self, argv):
        """The argv that starts a program of this workload (where it runs)."""
        return argv

    def launch(self):
        env = dict(os.environ, ORVO_PROXY_PORT="0", ORVO_UPNP_MULTICAST_IF="127.0.0.1", **self.origin.engine_env())
        proc = subprocess.Popen(self.command([os.path.join(self.args.bin, "va_stack"), self.cache]), env=env,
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
        # Odd from before the signal until the new stack is up: a request it cuts short, or one
        # made to the stack on its way down, is not counted.
        self.kills += 1
        proc.kill()
        proc.wait()
        self.launch()
        self.kills += 1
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
        def port():
            with self.lock:
                return self.proxy_port
        return proxy_fetch(port, address, extra_head, limit, timeout, self.stop)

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
            if not self.cut_short(kills):
                self.ledger.lose("video", "%s %s: %r" % (kind, address, e))
            return
        if self.cut_short(kills):
            return
        self.ledger.done("videos " + kind)
        if not status.startswith("HTTP/1.1 200") or length != size or body != want:
            same = next((i for i, (a, b) in enumerate(zip(body, want)) if a != b), min(len(body), len(want)))
            self.ledger.lose("video", "%s %s at %d: %r, length %s of %d, %d bytes of %d, the first %d right" % (
                kind, address.rsplit("/", 1)[-1], offset, status, length, size, len(body), len(want), same))

    def cut_short(self, kills):
        """Whether the SIGKILL came while a request begun at `kills` ran, or was under way when it
        began."""
        return kills != self.kills or kills % 2 == 1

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

class BridgeWorkload(Workload):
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


# --- the peers section ----------------------------------------------------------------------------
# Three hosts in network namespaces of their own on one hub (testing/netns.py). The hub runs the
# demo source and the live tracker fixture (the live services share PEER_STREAMS and find each
# other there), and the engines' origin: nginx, the index fixture and the UDP tracker (the engines
# share the videos). Each host runs the live service in livepeer_runner with RTMP players on its
# streams, and va_stack (its engine's UDP peers on) with players fetching the videos through its
# proxy. Half-way host 1's service and engine leave (SIGTERM); at three quarters they come back.
# The sources are reachable only inside the hub, so a driver runs there (this file again with
# --peers-driver) and reports to the run as JSON lines: the processes' pids, events, what was done
# and lost, exit statuses and sanitizer lines.

PEER_HOSTS = (1, 2, 3)
PEER_LEAVER = 1
PEER_PROGRAM = "soakpeer"
PEER_STREAMS = ["p0", "p1"]
PEER_PARAMETERS = ("[global_config]\ncache_interval = 4\n[/global_config]\n"
                   "[time_server]\naccess_interval = 1000\n[/time_server]\n"
                   "[download_info]\nconnection_check_interval = 1\npeer_get_peer_interval = 2\n"
                   "cache_count = 60\n[/download_info]\n")


def peer_roles():
    return ["%s@h%d" % (program, n) for n in PEER_HOSTS for program in ("livepeer", "va_stack")]


def read_until(stream, prefix, timeout):
    """Reads lines of a pipe until one starts with prefix (True), or until its end or the deadline
    (False)."""
    deadline = time.monotonic() + timeout
    fd = stream.fileno()
    buffer = b""
    while time.monotonic() < deadline:
        if not select.select([fd], [], [], max(0.0, deadline - time.monotonic()))[0]:
            continue
        chunk = os.read(fd, 4096)
        if not chunk:
            return False
        buffer += chunk
        *lines, buffer = buffer.split(b"\n")
        if any(line.decode("utf-8", "replace").startswith(prefix) for line in lines):
            return True
    return False


class PeersWorkload(Workload):
    """The run's side of the peers section: the topology, and the driver in its hub."""
    NAME, ROLE = "peers", "peers driver"

    def __init__(self, args, ledger, work, stop):
        self.args, self.ledger, self.work, self.stop = args, ledger, work, stop
        self.net = None
        self.driver = None
        self.pids = {}  # role -> pid, as the driver reports them
        self.left = set()  # roles away on purpose
        self.exits = {}
        self.sanitizer = []
        self.ready = threading.Event()
        self.finished = threading.Event()

    def roles(self):
        return {role: (lambda role=role: self.pid_of(role)) for role in peer_roles()}

    def pid_of(self, role):
        pid = self.pids.get(role)
        return pid if pid and proc_sample(pid) is not None else None

    def away(self, role):
        return role in self.left

    def cache_fills(self):
        return {"livepeer@h%d" % n: cache_fill(PEER_PARAMETERS) for n in PEER_HOSTS}

    def sanitizer_lines(self):
        return self.sanitizer

    def start(self):
        import netns
        self.net = netns.Topology()
        for n in PEER_HOSTS:
            self.net.add_host(n)
        a = self.args
        argv = [sys.executable, os.path.abspath(__file__), "--peers-driver", "--bin", a.bin, "--out", a.out,
                "--minutes", str(a.minutes), "--players", str(a.players), "--videos", str(a.videos)]
        self.driver = self.net.run_in_hub(argv)
        threading.Thread(target=self.read, name="peers-driver", daemon=True).start()
        deadline = time.monotonic() + 900
        while not (self.ready.is_set() or self.finished.is_set()) and time.monotonic() < deadline:
            self.ready.wait(1)
        if not self.ready.is_set():
            raise RuntimeError("the peers section did not start: %s" % self.driver.errors[-20:])

    def read(self):
        while True:
            line = self.driver.lines.get()
            if line is None:
                break
            try:
                message = json.loads(line)
            except ValueError:
                print("peers: " + line, flush=True)
                continue
            kind, rest = message[0], message[1:]
            if kind == "pid":
                self.pids[rest[0]] = rest[1]
                self.left.discard(rest[0])
            elif kind == "away":
                self.left.add(rest[0])
            elif kind == "ready":
                self.ready.set()
            elif kind == "event":
                self.ledger.event(*rest)
            elif kind == "done":
                self.ledger.done(*rest)
            elif kind == "lost":
                self.ledger.lose(*rest)
            elif kind == "exit":
                self.exits[rest[0]] = rest[1]
            elif kind == "sanitizer":
                self.sanitizer.append(rest[0])
        self.finished.set()

    def schedule(self, loop, once_at):
        self.driver.send("go %.1f" % (self.args.minutes * 60))

        def end_with_the_run():
            self.stop.wait()
            try:
                self.driver.p.stdin.close()  # the driver's signal to stop
            except OSError:
                pass
        threading.Thread(target=end_with_the_run, daemon=True).start()

    def ended(self):
        exits = {}
        if self.driver:
            try:
                rc = self.driver.finish(timeout=600)
            except AssertionError:
                rc = None
            self.finished.wait(30)
            errors = [e for e in self.driver.errors if e.strip()]
            if rc != 0:
                exits[self.ROLE] = "%s: %s" % (rc, " | ".join(errors[-10:]))
            exits.update(self.exits)
        if self.net:
            self.net.close()
        return exits


class WireLedger(Ledger):
    """The driver's ledger: everything goes to the run as JSON lines, kinds marked as this
    section's."""

    def __init__(self, emit):
        super().__init__(time.monotonic())
        self.emit = emit

    def event(self, workload, text):
        self.emit("event", workload, text)

    def done(self, kind, n=1):
        self.emit("done", "peers " + kind, n)

    def lose(self, kind, detail):
        self.emit("lost", "peers " + kind, detail)


class HostLive(LiveWorkload):
    """The live service of one host, in livepeer_runner, with its players in the host."""
    PROGRAM = PEER_PROGRAM
    STREAMS = PEER_STREAMS
    PARAMETERS = PEER_PARAMETERS

    def __init__(self, args, ledger, work, stop, host, source, tracker, emit):
        import live_demo
        import rtmp_players
        self.demo, self.players = live_demo, rtmp_players
        self.ledger, self.work, self.stop = ledger, work, stop
        # A quarter of the live section's players joining and leaving, on each host.
        self.args = argparse.Namespace(**dict(vars(args), players=max(1, args.players // 4)))
        self.host, self.source, self.tracker, self.emit = host, source, tracker, emit
        self.NAME = "h%d" % host.index
        self.ROLE = "livepeer@h%d" % host.index
        self.rng = random.Random(100 + host.index)
        self.prefix = tuple(host.command([]))
        self.anchors, self.churn, self.n = {}, [], 0
        self.log_path = os.path.join(work, "livepeer-h%d.log" % host.index)
        self.registry = os.path.join(work, "registry-h%d" % host.index)
        self.proc = None
        self.lock = threading.RLock()
        self.left = False

    def curl(self, url):
        r = self.host.run(["curl", "-sS", "--max-time", "10", url], timeout=20, check=False)
        return r.stdout if r.returncode == 0 else None

    def control(self, query):
        return self.curl("http://127.0.0.1:%d/?%s" % (self.demo.CONTROL_PORT, query))

    def create(self, stream):
        handle = (self.control(self.source.create_query(self.PROGRAM, stream, tracker=self.tracker.address))
                  or "").strip()
        if not re.fullmatch(r"[0-9A-F]{8}", handle) or handle == "00000000":
            raise RuntimeError("the service of %s did not create %s: %r" % (self.NAME, stream, handle))
        return handle

    def start(self):
        from orvo_testing import die_with_parent, wait_until
        if not wait_until(lambda: self.curl("http://%s/" % self.source.time_server()) is not None, 30, 0.5):
            raise RuntimeError("%s does not reach the hub" % self.NAME)
        env = dict(os.environ, ORVO_REGISTRY_DIR=self.registry)
        with open(self.log_path, "ab") as log:
            self.proc = subprocess.Popen(self.host.command([os.path.join(self.args.bin, "livepeer_runner")]),
                                         env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log,
                                         preexec_fn=die_with_parent)
        if not read_until(self.proc.stdout, "running", 60):
            raise RuntimeError("the service of %s did not start; see %s" % (self.NAME, self.log_path))
        threading.Thread(target=self.proc.stdout.read, daemon=True).start()
        self.emit("pid", self.ROLE, self.proc.pid)
        self.start_streams()

    def schedule(self, loop, once_at):
        loop("players-" + self.NAME, self.churn_players, 1, 4)
        loop("anchors-" + self.NAME, self.check_anchors, 10, 10, first=20)

    def churn_players(self):
        with self.lock:
            if not self.left:
                super().churn_players()

    def check_anchors(self):
        with self.lock:
            if not self.left:
                super().check_anchors()

    def stop_players(self):
        for a in self.anchors.values():
            a["player"].stop()
        self.anchors = {}
        for p, path, started, stream, _ in self.churn:
            p.stop()
            self.judge(path, stream, time.monotonic() - started)
        self.churn = []

    def leave(self):
        """Players first (their files are judged as played so far), then the service."""
        from orvo_testing import end_process
        with self.lock:
            self.left = True
            self.stop_players()
            self.emit("away", self.ROLE)
            rc = end_process(self.proc, timeout=30)
            self.proc = None
            return rc

    def rejoin(self):
        with self.lock:
            self.start()
            self.left = False

    def stop_all(self):
        from orvo_testing import end_process
        with self.lock:
            self.left = True
            self.stop_players()
            if self.proc is None:
                return None
            self.emit("away", self.ROLE)
            return end_process(self.proc, timeout=30)


class HostAccel(AccelWorkload):
    """va_stack of one host on the shared origin, with its players fetching through its proxy
    (which listens on the host's loopback: each fetch runs in the host, fetch_agent)."""

    def __init__(self, args, ledger, work, stop, host, origin, videos, emit):
        super().__init__(args, ledger, work, stop)
        self.host, self.origin, self.videos, self.emit = host, origin, videos, emit
        self.NAME = "h%d" % host.index
        self.ROLE = "va_stack@h%d" % host.index
        self.rng = random.Random(200 + host.index)
        self.cache = os.path.join(work, "cache-h%d" % host.index)
        self.log_path = os.path.join(work, "va_stack-h%d.log" % host.index)
        self.left = False
        self.asked = set()  # the videos this host's players asked for

    def command(self, argv):
        return self.host.command(argv)

    def start(self):
        self.log = open(self.log_path, "ab")
        self.launch()

    def launch(self):
        super().launch()
        self.emit("pid", self.ROLE, self.proc.pid)

    def schedule(self, loop, once_at):
        for i in range(2):
            loop("videos-%s-%d" % (self.NAME, i), self.one_play, 0.5, 3)

    def one_play(self):
        if not self.left:
            super().one_play()

    def play(self, address):
        self.asked.add(address)
        super().play(address)

    def fetch(self, address, extra_head="", limit=None, timeout=60):
        import netns
        timeout = max(timeout, 240)  # a video the peers do not hold comes at the origin's pace
        out = os.path.join(self.work, "fetch-%s-%d" % (self.NAME, threading.get_ident()))
        with self.lock:
            port = self.proxy_port
        argv = [sys.executable, os.path.abspath(__file__), "--fetch-agent", str(port), address, out, extra_head,
                "" if limit is None else str(limit), str(timeout)]
        try:
            r = self.host.run(argv, timeout=timeout + 30, check=False)
        except netns.NetnsError as e:
            raise OSError(str(e)) from None
        try:
            answer = json.loads(r.stdout.strip().splitlines()[-1])
        except (ValueError, IndexError):
            raise OSError("the fetch agent said %r %r" % (r.stdout[-300:], r.stderr[-300:])) from None
        if answer[0] == "error":
            raise OSError(answer[1])
        try:
            with open(out, "rb") as f:
                body = f.read()
        finally:
            os.unlink(out)
        return answer[0], answer[1], body

    def leave(self):
        from orvo_testing import end_process
        with self.lock:
            self.left = True
            self.kills += 1  # before the signal: a request it cuts short is not counted
            proc = self.proc
        self.emit("away", self.ROLE)
        rc = end_process(proc, timeout=30)
        with self.lock:
            self.proc = None
        return rc

    def rejoin(self):
        self.launch()
        self.left = False

    def stop_all(self):
        from orvo_testing import end_process
        self.left = True
        with self.lock:
            proc = self.proc
        rc = None
        if proc:
            self.emit("away", self.ROLE)
            rc = end_process(proc, timeout=30)
        if self.log:
            self.log.close()
        return rc


class PeersSection:
    """The driver's side: the hub's servers and the hosts' programs."""

    def __init__(self, args, ledger, work, stop, net, emit):
        self.args, self.ledger, self.work, self.stop, self.net, self.emit = args, ledger, work, stop, net, emit
        self.rng = random.Random(4)
        self.source = self.tracker = self.udp_tracker = self.origin = self.tracker_log = None
        self.live, self.accel = {}, {}
        self.exits = {}

    def start(self):
        import netns
        from demo_source import DemoSource
        from origin import Origin, record_of
        from orvo_testing import Proc
        from synthetic_flv import synthetic_flv
        from tracker_fixture import TrackerFixture
        hub = netns.HUB_ADDRESS
        count = min(max(self.args.videos // 2, 12), 40)
        self.ledger.event("peers", "making the live media and %d videos" % count)
        self.source = DemoSource(PEER_PARAMETERS, seconds=max(300, self.args.minutes * 60 + 300), host=hub,
                                 work=os.path.join(self.work, "source"))
        os.makedirs(self.source.work)
        self.source.start()
        for s in PEER_STREAMS:
            self.source.add(PEER_PROGRAM, s)
        self.tracker = TrackerFixture(host=hub)
        self.tracker_log = os.path.join(self.work, "udp_tracker.jsonl")
        self.udp_tracker = Proc([sys.executable, os.path.join(TESTING, "udp_tracker.py"), "--host", hub,
                                 "--log", self.tracker_log])
        tracker_port = int(self.udp_tracker.expect("port ").split()[1])
        root = os.path.join(self.work, "www")
        media = os.path.join(root, "v", "dir")
        os.makedirs(media)
        resources, names = [], []
        for i in range(count):
            name = "peer%d.flv" % i
            path = os.path.join(media, name)
            # Several of the engine's 2 MiB segments each: a video of one segment goes to the
            # first source that asks, the origin, and leaves the peers nothing to share.
            synthetic_flv(path, self.rng.randint(4 << 20, 8 << 20), seed=5000 + i)
            resources.append({"match": "/" + name, "body": record_of(path)})
            names.append((name, path))
        self.origin = Origin(root, os.path.join(self.work, "origin"), resources, listen=hub,
                             trackers=[(0, hub, tracker_port)])
        # The origin's throttled location (256 KB/s): what a host holds, the others get faster
        # from it than from the origin.
        videos = {"http://%s:%d/t/dir/%s" % (hub, self.origin.nginx_port, name): path for name, path in names}
        for n in PEER_HOSTS:
            host = self.net.hosts[n]
            work = os.path.join(self.work, "h%d" % n)
            os.makedirs(work)
            self.live[n] = HostLive(self.args, self.ledger, work, self.stop, host, self.source, self.tracker,
                                    self.emit)
            self.accel[n] = HostAccel(self.args, self.ledger, work, self.stop, host, self.origin, videos,
                                      self.emit)
        for n in PEER_HOSTS:
            self.accel[n].start()
            self.live[n].start()
        self.ledger.event("peers", "%d hosts serving %d streams and %d videos" % (len(PEER_HOSTS),
                                                                                 len(PEER_STREAMS), count))

    def schedule(self, loop, once_at):
        for n in PEER_HOSTS:
            self.live[n].schedule(loop, once_at)
            self.accel[n].schedule(loop, once_at)
        once_at("leave", 0.5, self.leave)
        once_at("rejoin", 0.75, self.rejoin)

    def leave(self):
        n = PEER_LEAVER
        self.ledger.event("peers", "host h%d leaves: SIGTERM to its service and engine" % n)
        self.exits["livepeer@h%d leaving" % n] = self.live[n].leave()
        self.exits["va_stack@h%d leaving" % n] = self.accel[n].leave()
        self.ledger.event("peers", "host h%d left" % n)

    def rejoin(self):
        n = PEER_LEAVER
        self.ledger.event("peers", "host h%d comes back" % n)
        self.accel[n].rejoin()
        self.live[n].rejoin()
        self.ledger.event("peers", "host h%d back" % n)

    def origin_bytes(self):
        """Body bytes the origin's nginx sent for the videos."""
        total = 0
        try:
            with open(self.origin.nginx_log) as f:
                for line in f:
                    if not line.endswith("\n"):
                        break  # still being written
                    parts = line.split('"')
                    if len(parts) > 4 and parts[1].startswith("GET /t/"):
                        total += int(parts[4].split()[3])
        except (OSError, ValueError, IndexError):
            pass
        return total

    def sharing(self):
        """What shows the engines sharing: the UDP tracker's messages by name, and each host's UDP
        datagrams in and out (its namespace's counters)."""
        import netns
        names = {}
        try:
            rows = netns.JsonLines(self.tracker_log).rows()
        except ValueError:
            # The tracker never writes a broken row: shown as a loss, the rest of the run's end goes on.
            self.ledger.lose("harness", traceback.format_exc(limit=1))
            rows = []
        for row in rows:
            name = row.get("message", {}).get("name") if "from" in row else None
            if name:
                names[name] = names.get(name, 0) + 1
        for name, n in names.items():
            self.ledger.done("tracker " + name, n)
        for n, host in self.net.hosts.items():
            try:
                rows = [line.split() for line in host.run(["cat", "/proc/net/snmp"]).stdout.splitlines()
                        if line.startswith("Udp:")]
                counters = dict(zip(rows[0][1:], map(int, rows[1][1:])))
            except Exception:
                continue
            self.ledger.done("UDP datagrams into h%d" % n, counters["InDatagrams"])
            self.ledger.done("UDP datagrams out of h%d" % n, counters["OutDatagrams"])

    def ended(self):
        exits = dict(self.exits)
        for n in PEER_HOSTS:
            for w in (self.live.get(n), self.accel.get(n)):
                if w is None:
                    continue
                try:
                    exits[w.ROLE] = w.stop_all()
                except Exception:
                    exits[w.ROLE] = "error: " + traceback.format_exc(limit=3)
        if self.origin:
            needed = sum(os.path.getsize(a.videos[v]) for a in self.accel.values() for v in a.asked)
            self.ledger.done("video MiB the hosts asked for (each video once a host)", needed >> 20)
            self.ledger.done("video MiB from the origin", self.origin_bytes() >> 20)
            self.sharing()
        for closing in (self.origin and self.origin.close, self.udp_tracker and self.udp_tracker.finish,
                        self.tracker and self.tracker.finish, self.source and self.source.stop):
            if closing:
                try:
                    closing()
                except Exception:
                    self.ledger.lose("harness", traceback.format_exc(limit=3))
        return exits

    def sanitizer_lines(self):
        return [line for w in list(self.live.values()) + list(self.accel.values()) for line in w.sanitizer_lines()]

    def copy_logs(self, out_dir):
        for w in list(self.live.values()) + list(self.accel.values()):
            if os.path.exists(w.log_path):
                copy_tail(w.log_path, out_dir)
        if self.tracker_log and os.path.exists(self.tracker_log):
            copy_tail(self.tracker_log, out_dir)


def peers_driver(args):
    """The peers section inside the hub (see PeersWorkload)."""
    import netns
    out_lock = threading.Lock()

    def emit(*message):
        with out_lock:
            sys.stdout.write(json.dumps(message) + "\n")
            sys.stdout.flush()
    ledger = WireLedger(emit)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    net = netns.attached()
    work = tempfile.mkdtemp(prefix="orvo-soak-peers-")
    section = PeersSection(args, ledger, work, stop, net, emit)
    schedule = None
    try:
        section.start()
        emit("ready")
        line = sys.stdin.readline()
        if line.startswith("go "):
            schedule = Schedule(ledger, stop, float(line.split()[1]))
            section.schedule(schedule.loop, schedule.once_at)
            sys.stdin.readline()  # its end is the run's end
    except Exception:
        ledger.lose("harness", traceback.format_exc(limit=5))
    finally:
        stop.set()
        if schedule:
            schedule.join(60)
        for role, rc in section.ended().items():
            emit("exit", role, rc)
        for line in section.sanitizer_lines():
            emit("sanitizer", line)
        section.copy_logs(args.out)
        net.close()
        shutil.rmtree(work, ignore_errors=True)
    return 0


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


def parameter(text, section, key, default):
    """An integer of a live parameter text ("[section]", "key = value" lines, "[/section]"), or
    default where it is absent or not a number."""
    current = ""
    for raw in text.splitlines():
        line = raw.strip()
        if line.startswith("[") and line.endswith("]"):
            current = "" if line.startswith("[/") else line[1:-1].strip()
        elif current == section and "=" in line:
            name, _, value = line.partition("=")
            if name.strip() == key:
                try:
                    return int(value.strip())
                except ValueError:
                    return default
    return default


def cache_fill(parameters):
    """(seconds, how) for the live service with streams of this parameter text: how long after a
    stream starts its memory keeps growing, until the stream's segment cache is full. The download
    module keeps download_info.cache_count segments in memory (twice global_config.cache_count,
    15 unless set, when that is 0), and the source adds one every global_config.cache_interval
    seconds (20 unless set; the demo source cuts its segments to that length). The source lists
    a few segments at once when a stream starts, so the cache is full a little sooner."""
    count = (parameter(parameters, "download_info", "cache_count", 0) or
             2 * parameter(parameters, "global_config", "cache_count", 15))
    interval = parameter(parameters, "global_config", "cache_interval", 20)
    if interval <= 0:
        interval = 20
    return count * interval, "%d segments of %d s" % (count, interval)


def lives(rows, role):
    """The role's samples in time order, split where its process changed (a restart, a host that
    came back): one list of rows per process."""
    out = []
    for r in sorted((r for r in rows if r[1] == role), key=lambda r: r[0]):
        if not out or out[-1][-1][2] != r[2]:
            out.append([])
        out[-1].append(r)
    return out


class Judgement:
    """A metric of one role over its processes: state "holds", "grows" or "too short"; spans, the
    judged processes' (from, to, first-third median, last-third median); longest, the most
    seconds one process was sampled past its warm-up."""

    def __init__(self, state, spans, longest, processes):
        self.state, self.spans, self.longest, self.processes = state, spans, longest, processes


def judge_series(role_lives, col, scale, duration, fill, bound):
    """Judges one metric (column col of the rows, times scale) of each process from the end of its
    warm-up: bound(first) is the most its last third's median may reach."""
    spans, longest = [], 0.0
    for life in role_lives:
        since = max(duration * WARM_UP_FRACTION, life[0][0] + fill + FILL_MARGIN)
        points = [(r[0], r[col] * scale) for r in life if r[0] >= since]
        length = points[-1][0] - points[0][0] if points else 0.0
        longest = max(longest, length)
        if not points or length < MIN_JUDGED:
            continue
        third = length / 3
        first = statistics.median(v for t, v in points if t <= points[0][0] + third)
        last = statistics.median(v for t, v in points if t >= points[-1][0] - third)
        spans.append((points[0][0], points[-1][0], first, last))
    if not spans:
        state = "too short"
    else:
        state = "grows" if any(last > bound(first) for _, _, first, last in spans) else "holds"
    return Judgement(state, spans, longest, len(role_lives))


def warm_up_text(fill, how):
    text = "the later of a quarter of the run and %d s after the process started" % (fill + FILL_MARGIN)
    if fill:
        text += " (its stream caches can be full after %d s: %s; then %d s more)" % (fill, how, FILL_MARGIN)
    return text


def decide(rows, duration, fills, lost, exits, sanitizer):
    """The run's verdict: (summary lines, failures, roles whose memory could not be judged).
    rows are the sampler's, fills role -> cache_fill() (roles without a cache are absent), lost
    kind -> [details], exits role -> exit status, sanitizer the sanitizer lines. The run holds
    when failures is empty."""
    lines = ["growth, from the first third to the last third of each process's samples after its warm-up:"]
    failures, unjudged = [], []
    for role in sorted({r[1] for r in rows}):
        fill, how = fills.get(role, (0, None))
        role_lives = lives(rows, role)
        # Descriptors do not grow with the caches: they need no more than the warm-up.
        for name, unit, col, scale, metric_fill, bound in (
                ("RSS", " MiB", 3, 1 / 1024, fill, lambda v: v * (1 + RSS_BOUND_FRACTION) + RSS_BOUND_MIB),
                ("descriptors", "", 4, 1, 0, lambda v: v + FD_BOUND)):
            j = judge_series(role_lives, col, scale, duration, metric_fill, bound)
            if j.state == "too short":
                text = "too short to judge: judged from %s, for %d s at least; no process of it was " \
                       "sampled for more than %.0f s past that" % (warm_up_text(metric_fill, how), MIN_JUDGED,
                                                                   j.longest)
                if name == "RSS":
                    unjudged.append(role)
            else:
                text = "%s: %s" % (j.state, "; ".join("%.1f -> %.1f%s over %.0f-%.0f s" % (
                    first, last, unit, since, until) for since, until, first, last in j.spans))
                if len(j.spans) < j.processes:
                    text += " (%d of its %d processes ran long enough)" % (len(j.spans), j.processes)
            lines.append("  %-13s %-11s %s" % (role, name, text))
            if j.state == "grows":
                since, until, first, last = next(span for span in j.spans if span[3] > bound(span[2]))
                failures.append("%s %s grew from %.1f to %.1f%s over %.0f-%.0f s%s" % (
                    role, name, first, last, unit, since, until,
                    ", after its caches could be full" if metric_fill else ""))
    if lost:
        lines.append("lost: " + "; ".join("%s %d" % (k, len(v)) for k, v in sorted(lost.items())))
        for kind, details in sorted(lost.items()):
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
    if failures:
        verdict = "does not hold: " + "; ".join(failures)
    elif unjudged:
        verdict = "holds (memory too short to judge for %s: see above)" % ", ".join(unjudged)
    else:
        verdict = "holds"
    lines.append("verdict: " + verdict)
    return lines, failures, unjudged


def plot(rows, events, out_dir):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    roles = sorted({r[1] for r in rows})
    for name, label, col, scale in METRICS:
        fig, ax = plt.subplots(figsize=(10, 4))
        for role in roles:
            xs, ys, last = [], [], None
            for r in (r for r in rows if r[1] == role):
                # A gap where the role's process changed or was away (a restart, a host that left).
                if last and (r[2] != last[2] or r[0] - last[0] > 3 * SAMPLE_EVERY):
                    xs.append(float("nan"))
                    ys.append(float("nan"))
                xs.append(r[0] / 60)
                ys.append(r[col] * scale)
                last = r
            ax.plot(xs, ys, label=role, linewidth=1)
        for t, workload, text in events:
            if workload in ("live", "accel", "bridge", "peers") and \
                    any(w in text for w in ("SIGKILL", "SIGTERM", "stopped", "silent")):
                ax.axvline(t / 60, color="grey", linestyle=":", linewidth=0.8)
        ax.set_xlabel("minutes")
        ax.set_ylabel(label)
        ax.set_title("%s per process (dotted: faults made)" % label)
        ax.grid(True, alpha=0.3)
        ax.legend(loc="upper left", fontsize=8)
        fig.tight_layout()
        fig.savefig(os.path.join(out_dir, name + ".png"), dpi=90)
        plt.close(fig)


def report(args, ledger, sampler, duration, sanitizer, exits, fills):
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
    lines.append("%-13s %-8s %9s %9s %9s %12s" % ("process", "metric", "Q1 median", "Q2 median", "Q4 median",
                                                   "slope/min"))
    for role, metrics in table.items():
        for name, (first, second, last, slope) in metrics.items():
            lines.append("%-13s %-8s %9.1f %9.1f %9.1f %12.3f" % (role, name, first, second, last, slope))
    lines.append("(slope: least squares over the samples after the first quarter)")
    lines.append("done: " + ", ".join("%s %d" % kv for kv in sorted(ledger.counts.items())))
    verdict, failures, _ = decide(sampler.rows, duration, fills, ledger.lost, exits, sanitizer)
    lines += verdict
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

class Schedule:
    """The workloads' timed actions, each a daemon thread until `stop`: loop() runs fn again and
    again (a pause drawn from [every_lo, every_hi] between runs), once_at() once at a fraction of
    the run. An action that raises counts as a harness loss and runs again."""

    def __init__(self, ledger, stop, duration):
        self.ledger, self.stop, self.duration = ledger, stop, duration
        self.threads = []

    def loop(self, name, fn, every_lo, every_hi, first=0.0):
        def run():
            rng = random.Random(name)
            if self.stop.wait(first):
                return
            while not self.stop.is_set():
                try:
                    fn()
                except Exception:
                    self.ledger.lose("harness", "%s: %s" % (name, traceback.format_exc(limit=3)))
                self.stop.wait(rng.uniform(every_lo, every_hi))
        t = threading.Thread(target=run, name=name, daemon=True)
        self.threads.append(t)
        t.start()

    def once_at(self, name, fraction, fn):
        d = self.duration
        self.loop(name, lambda: (fn(), self.stop.wait(d)), d, d, first=d * fraction)

    def join(self, seconds):
        deadline = time.monotonic() + seconds
        for t in self.threads:
            t.join(timeout=max(0.1, deadline - time.monotonic()))


def peers_missing(args):
    """Why the peers section cannot run here, or None."""
    if os.geteuid() != 0:
        return "it needs root (network namespaces)"
    for tool in ("ip", "nginx", "ffmpeg", "ffprobe", "curl"):
        if shutil.which(tool, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin") is None:
            return "%s is not installed (./setup)" % tool
    for f in ("livepeer_runner", "va_stack"):
        if not os.path.exists(os.path.join(args.bin, f)):
            return "%s is missing from %s" % (f, args.bin)
    return None


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--bin", default=os.path.join(ROOT, "build-asan", "bin"))
    ap.add_argument("--minutes", type=float, default=30)
    ap.add_argument("--out", default="soak-report")
    ap.add_argument("--players", type=int, default=8, help="players joining and leaving besides the four that stay")
    ap.add_argument("--videos", type=int, default=40)
    ap.add_argument("--clients", type=int, default=50)
    ap.add_argument("--only", default="live,accel,bridge", type=lambda v: v.split(","),
                    help="the workloads to run, of live,accel,bridge,peers")
    ap.add_argument("--peers", action="store_true", help="adds the peers section to the workloads")
    ap.add_argument("--peers-driver", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    args.bin = os.path.abspath(args.bin)
    args.out = os.path.abspath(args.out)
    if args.peers_driver:
        return peers_driver(args)
    if args.peers and "peers" not in args.only:
        args.only.append("peers")
    if args.out.startswith(("/tmp/", "/dev/shm/")):
        raise SystemExit("soak: the run has a /tmp and /dev/shm of its own: put --out elsewhere")
    python_dir = os.path.join(os.path.dirname(args.bin), "python")
    sys.path.insert(0, python_dir)  # the bridge's generated messages
    for name, f in (("live", "svchost"), ("accel", "va_stack"), ("bridge", "OrvoLoader")):
        if name in args.only and not os.path.exists(os.path.join(args.bin, f)):
            raise SystemExit("soak: %s is missing from %s (build first: ./test)" % (f, args.bin))
    if "peers" in args.only:
        why = peers_missing(args)
        if why:
            print("soak: the peers section is skipped: %s" % why, flush=True)
            args.only.remove("peers")
            if not args.only:
                return 0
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
                 for cls in (LiveWorkload, AccelWorkload, BridgeWorkload, PeersWorkload) if cls.NAME in args.only]
    for w in workloads:
        os.makedirs(w.work)
        for role, pid_of in w.roles().items():
            sampler.add(role, pid_of)
    exits = {}
    duration = args.minutes * 60
    schedule = Schedule(ledger, stop, duration)
    try:
        # The live streams last: their media is as long as the run, from when they start, and the
        # others' set-up (the videos, the peer hosts) takes minutes on a loaded machine.
        for w in sorted(workloads, key=lambda w: w.NAME == "live"):
            w.start()
        ledger.t0 = t0 = time.monotonic()  # the run's clock starts with the workload
        ledger.event("soak", "running for %.1f minutes" % args.minutes)
        for w in workloads:
            w.schedule(schedule.loop, schedule.once_at)
        next_sample = time.monotonic()
        while not stop.is_set() and time.monotonic() - t0 < duration:
            sampler.sample()
            for w in workloads:
                for role, pid_of in w.roles().items():
                    if pid_of() is None and not w.away(role):
                        ledger.lose("crash", "%s is gone" % role)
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
        schedule.join(60)
        for w in workloads:
            try:
                exits.update(w.ended())
            except Exception:
                exits[w.ROLE] = "error: " + traceback.format_exc(limit=3)
    sanitizer = []
    for w in workloads:
        sanitizer += w.sanitizer_lines()
        src = getattr(w, "log_path", None)
        if src and os.path.exists(src):  # the last MiB of each beside the report
            copy_tail(src, args.out)
    fills = {}
    for w in workloads:
        fills.update(w.cache_fills())
    ok = report(args, ledger, sampler, duration, sanitizer, exits, fills)
    end_descendants()
    shutil.rmtree(work, ignore_errors=True)
    return 0 if ok else 1


def copy_tail(src, out_dir, name=None):
    """The last MiB of a log, into the report's folder."""
    with open(src, "rb") as f_in, open(os.path.join(out_dir, name or os.path.basename(src)), "wb") as f_out:
        f_in.seek(max(0, os.path.getsize(src) - (1 << 20)))
        f_out.write(f_in.read())


if __name__ == "__main__":
    if sys.argv[1:2] == ["--fetch-agent"]:
        sys.exit(fetch_agent(sys.argv[2:]))
    sys.exit(main())
