"""Small helpers shared by the Python integration tests: processes with bounded line reads,
port probes and curl, loopback only; the skip rule of tests that need rights the run may lack, and
a private network namespace for a test that needs a local address besides loopback."""
import ctypes
import os
import queue
import signal
import socket
import subprocess
import threading
import time
import unittest

_libc = ctypes.CDLL(None, use_errno=True)
_prctl = _libc.prctl
_PR_SET_PDEATHSIG = 1
_PR_SET_CHILD_SUBREAPER = 36


def die_with_parent():
    """For Popen's preexec_fn: the child gets SIGTERM when the process that started it dies, even
    by SIGKILL, so a test stopped at its time-out leaves no service behind on a fixed port."""
    _prctl(_PR_SET_PDEATHSIG, int(signal.SIGTERM))


def adopt_orphans():
    """Makes this process the reaper of its descendants whose parents end first (a service that
    a short-lived tool started), so that their exit statuses reach it (os.waitpid)."""
    _prctl(_PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def wait_child(pid, timeout=10.0):
    """Waits for a child (or adopted orphan) by its pid: its exit code, or None when it did not end
    within `timeout` seconds (it is then killed and reaped)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        got, status = os.waitpid(pid, os.WNOHANG)
        if got == pid:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.02)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return None


def end_process(p, sig=signal.SIGTERM, timeout=10.0):
    """Sends sig (none when sig is None) to a running process and waits; kills it after `timeout`
    seconds. The exit code, or None when it had to be killed."""
    try:
        if sig is not None and p.poll() is None:
            p.send_signal(sig)
        return p.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
        return None


class Proc:
    """A child process whose stdout lines can be awaited with a deadline."""

    def __init__(self, argv, env=None, cwd=None, stdin=subprocess.PIPE, preexec_fn=None):
        self.p = subprocess.Popen(argv, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  env=env, cwd=cwd, text=True, bufsize=1, preexec_fn=preexec_fn)
        self.lines = queue.Queue()
        self.errors = []
        self.stamped_errors = []  # (time.monotonic() at arrival, line), for logs without times
        self._pumps = [threading.Thread(target=self._pump, args=(self.p.stdout, self.lines), daemon=True),
                       threading.Thread(target=self._pump_err, daemon=True)]
        for t in self._pumps:
            t.start()

    @staticmethod
    def _pump(stream, q):
        for line in stream:
            q.put(line.rstrip("\n"))
        q.put(None)

    def _pump_err(self):
        for line in self.p.stderr:
            self.stamped_errors.append((time.monotonic(), line.rstrip("\n")))
            self.errors.append(line.rstrip("\n"))

    def expect(self, prefix, timeout=20.0):
        """Returns the first stdout line starting with prefix; fails at the deadline or at EOF."""
        deadline = time.monotonic() + timeout
        seen = []
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no line starting {prefix!r} within {timeout}s; saw {seen}; "
                                     f"stderr {self.errors[-20:]}")
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise AssertionError(f"process ended before {prefix!r}; saw {seen}; stderr {self.errors[-20:]}")
            if line.startswith(prefix):
                return line
            seen.append(line)

    def send(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()

    def command(self, line, timeout=20.0):
        self.send(line)
        return self.expect(line.split()[0] + " ->", timeout)

    def finish(self, timeout=30.0):
        """Waits for the end of the process and of its output: stderr is whole when this returns."""
        if self.p.stdin and not self.p.stdin.closed:
            self.p.stdin.close()
        code = self.stop(None, timeout)
        if code is None:
            raise AssertionError("process did not end in time")
        return code

    def stop(self, sig=signal.SIGTERM, timeout=30.0):
        """Sends sig and waits for the end and its output; the exit code, or None when it had to
        be killed."""
        try:
            return end_process(self.p, sig, timeout)
        finally:
            self._drain()

    def _drain(self):
        # A child of the process may still hold the pipes open; the pumps get a bound, not forever.
        for t in self._pumps:
            t.join(timeout=5.0)
        if self.p.stdin and not self.p.stdin.closed:
            try:
                self.p.stdin.close()
            except OSError:
                pass  # a line the ended process never read
        for stream in (self.p.stdout, self.p.stderr):
            if stream and not any(t.is_alive() for t in self._pumps):
                stream.close()


def port_open(port, host="127.0.0.1", timeout=1.0):
    """True when something listens on the port. 32768, the control port, is the first port of the
    kernel's range for outgoing connections, so a probe may be handed the very port it probes as
    its own; with nothing listening, TCP then connects the socket to itself. That is no listener
    answering. The probe's address is reusable, so that such a connection, and the minute of
    TIME_WAIT it leaves, does not keep the awaited server from binding the port."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.settimeout(timeout)
        s.connect((host, port))
        return s.getsockname() != s.getpeername()
    except OSError:
        return False
    finally:
        s.close()


def ports_taken(ports):
    """The ports of the list that cannot be bound on 127.0.0.1 now, as a server binds them."""
    taken = []
    for port in ports:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            taken.append(port)
        finally:
            s.close()
    return taken


def wait_ports_free(ports, timeout=70.0):
    """Waits until the service's fixed ports can be bound and returns those that still cannot.
    32768 is the first port of the kernel's range for outgoing connections, so another test's
    connection (or its TIME_WAIT, up to 60 s) may hold it for a while."""
    wait_until(lambda: not ports_taken(ports), timeout=timeout, step=0.5)
    return ports_taken(ports)


def cpu_seconds(pid):
    """User + system time that process `pid` has used so far."""
    with open("/proc/%d/stat" % pid) as f:
        # The command name may hold spaces: the fields after it start past the last ')'.
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class CpuWait:
    """How long the machine kept processes from running while they were ready to run: the kernel's
    count of the time each of their threads waited for a CPU (/proc/<pid>/task/<tid>/schedstat),
    sampled every `step` s by a thread of its own. On a loaded machine a service can wait seconds
    for a CPU, and its timers with it; a timed bound on what it does (a gap between two of its
    requests, a wait for its answer) adds during() of the same span to what it allows. A service
    held up by its own loop, a lock or a stalled request waits in no run queue, so such a hold-up
    still fails the bound. But a service whose own threads keep its CPUs busy also makes its other
    threads wait in the run queue: so every allowance has a cap, below the slack between the bound
    and the wrong behaviour it tells apart, and a wait on the wrong interval fails however long the
    threads waited. Times are CLOCK_MONOTONIC ms, as time.monotonic() and the fixtures' logs. Where
    the kernel keeps no such count, during() answers 0 and the bounds stay as strict."""

    def __init__(self, *pids, step=0.05, read=None):
        self.pids = pids
        self._read = read or self._schedstat
        self._samples = []  # (ms, {(pid, tid): ms waited so far})
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(step,), daemon=True)

    def start(self):
        self.sample()
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        if self._thread.is_alive():
            self._thread.join()

    def _schedstat(self):
        waited = {}
        for pid in self.pids:
            try:
                tids = os.listdir("/proc/%d/task" % pid)
            except OSError:
                continue
            for tid in tids:
                try:
                    with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                        waited[(pid, tid)] = int(f.read().split()[1]) / 1e6
                except (OSError, IndexError, ValueError):
                    pass
        return waited

    def sample(self):
        waited = self._read()
        now = time.monotonic() * 1000
        with self._lock:
            self._samples.append((now, waited))

    def _run(self, step):
        while not self._stop.wait(step):
            self.sample()

    def during(self, start_ms, end_ms, cap):
        """The longest that one thread waited for a CPU from the last sample at or before start_ms
        to the first at or after end_ms (the first and the last sample where there is none): the
        span a little widened, never narrowed; a thread gone before its end, to its last sample.
        At most `cap` ms."""
        if cap < 0:
            raise ValueError("a negative cap: %r" % cap)
        with self._lock:
            samples = list(self._samples)
        if not samples:
            return 0.0
        i = max(0, len([s for s in samples if s[0] <= start_ms]) - 1)
        j = next((k for k, s in enumerate(samples) if s[0] >= end_ms), len(samples) - 1)
        first = samples[i][1]
        # A thread that ended within the span (a process stopped) counts to its last sample.
        last = {}
        for _, waited in samples[i:j + 1]:
            last.update(waited)
        return min(cap, max((last[t] - first[t] for t in last if t in first), default=0.0))

    def wait_until(self, predicate, timeout, most, step=0.02):
        """wait_until() for `timeout` s of the time these processes were not kept waiting for a
        CPU: the deadline moves on by as long as one of their threads waited meanwhile, to `most`
        s in all."""
        if most < timeout:
            raise ValueError("most (%r) below the timeout (%r)" % (most, timeout))
        start = time.monotonic()
        added = 0.0
        while not wait_until(predicate, max(0.0, start + timeout + added - time.monotonic()), step):
            more = self.during(start * 1000, time.monotonic() * 1000, (most - timeout) * 1000) / 1000
            if more <= added:
                return False
            added = more
        return True


def held_up(pid, port=None):
    """What process `pid` is doing now, for the message of a wait that ran out: each thread's
    state (R running or ready, S sleeping, D in the kernel's uninterruptible wait), the kernel
    function it sleeps in, the system call it is in, and the time it has waited for a CPU so far;
    its open descriptors; with `port`, the listener's queue of connections not yet accepted and the
    connections to the port by state. Tells a service held up by the machine (ready threads waiting
    for a CPU) from one that waits for something of its own (a lock, a disk, a stuck loop)."""
    lines = []
    try:
        tids = sorted(os.listdir("/proc/%d/task" % pid), key=int)
    except OSError as e:
        return "process %d: %s" % (pid, e)

    def read(path):
        try:
            with open(path) as f:
                return f.read().strip()
        except OSError:
            return "?"
    for tid in tids:
        base = "/proc/%d/task/%s/" % (pid, tid)
        stat = read(base + "stat")
        state = stat.rsplit(")", 1)[1].split()[0] if ")" in stat else "?"
        sched = read(base + "schedstat").split()
        waited = "%.0f ms" % (int(sched[1]) / 1e6) if len(sched) > 1 and sched[1].isdigit() else "?"
        lines.append("thread %s %s: %s, in %s, syscall %s, waited for a CPU %s" % (
            tid, read(base + "comm"), state, read(base + "wchan") or "-",
            read(base + "syscall").split(" ")[0], waited))
    try:
        lines.append("%d descriptors open" % len(os.listdir("/proc/%d/fd" % pid)))
    except OSError:
        pass
    if port is not None:
        states = {}
        for row in read("/proc/net/tcp").splitlines()[1:]:
            f = row.split()
            local, remote, st = int(f[1].split(":")[1], 16), int(f[2].split(":")[1], 16), f[3]
            if st == "0A" and local == port:
                lines.append("listener on %d: %d connections not yet accepted" % (port, int(f[4].split(":")[1], 16)))
            elif port in (local, remote) and st != "0A":
                name = {"01": "established", "06": "time-wait", "08": "close-wait", "04": "fin-wait-1",
                        "05": "fin-wait-2", "09": "last-ack", "03": "syn-recv"}.get(st, st)
                states[name] = states.get(name, 0) + 1
        lines.append("connections on %d: %s" % (port, ", ".join("%d %s" % (n, k) for k, n in sorted(states.items())) or "none"))
    return "\n".join(lines)


def wait_until(predicate, timeout=20.0, step=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def curl(*args, timeout=10):
    r = subprocess.run(["curl", "-sS", "--max-time", str(timeout), *args], capture_output=True, timeout=timeout + 5)
    return r.returncode, r.stdout


def listener(port, host="127.0.0.1"):
    """Holds a port the way another program would, also while earlier connections to it are in
    TIME_WAIT (as ports_taken probes it)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((host, port))
        s.listen(1)
    except OSError:
        s.close()
        raise
    return s


def skip_or_fail(test, reason):
    """Skips `test` (a unittest.TestCase, or None inside setUpModule) saying `reason` on one line;
    with CI set in the environment it fails instead, so that a CI run never passes by skipping."""
    if os.environ.get("CI"):
        if test is not None:
            test.fail(reason)
        raise AssertionError(reason)
    raise unittest.SkipTest(reason)


_CLONE_NEWNET = 0x40000000


def enter_private_network(links):
    """Moves this process into a network namespace of its own, with `lo` up and one Ethernet link
    per (name, "a.b.c.d/prefix") of `links`, so the programs it starts see a local address besides
    loopback where no other test sees it. Call it before starting threads or children. Needs root in
    the current user namespace (./test gives it to any user). None, or the reason it failed."""
    if _libc.unshare(_CLONE_NEWNET) != 0:
        err = ctypes.get_errno()
        return "cannot make a network namespace (needs root, or ./test): %s" % os.strerror(err)
    commands = [["link", "set", "lo", "up"]]
    for i, (name, address) in enumerate(links):
        # An empty bridge is an Ethernet link on every kernel (some have no dummy links).
        commands += [["link", "add", name, "address", "02:00:00:00:01:%02x" % (i + 1), "type", "bridge"],
                     ["addr", "add", address, "dev", name], ["link", "set", name, "up"]]
    for args in commands:
        r = subprocess.run(["ip", *args], capture_output=True, text=True, timeout=10)
        if r.returncode != 0:
            return "ip %s: %s" % (" ".join(args), r.stderr.strip())
    return None
