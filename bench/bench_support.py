"""What the Python benchmarks share: fixtures started and stopped by their printed lines,
children run to their end with their wall time, CPU time and peak memory, the machine's cores and
load beside the figures, rounds that alternate a benchmark's targets, and their table."""
import filecmp
import os
import signal
import statistics
import subprocess
import tempfile
import threading
import time
from collections import namedtuple

PYTHON = "/usr/bin/python3"
TICK = os.sysconf("SC_CLK_TCK")

Run = namedtuple("Run", "wall cpu peak_rss_kib out")

# A column of a figures table: the figure's key, its heading and its %-format.
Column = namedtuple("Column", "key heading format")

ROUNDS = 5


def load_average():
    """The 1, 5 and 15 minute load averages."""
    with open("/proc/loadavg") as f:
        return [float(v) for v in f.read().split()[:3]]


def machine():
    """The machine beside a benchmark's figures: its cores and its load now. The machine may be
    shared: figures taken under a load near or above the core count are slowed by it."""
    return "%d cores, load %s" % (os.cpu_count(), " ".join("%.2f" % v for v in load_average()))


def alternate(targets, rounds=ROUNDS, between=None):
    """Runs every target of `targets` ([(name, callable returning a dict of figures)]) once per
    round, in turn, so that a change of the machine's load falls on each of them alike. Each
    figures dict gets the 1-minute load at its start as "load". `between` (a callable) runs after
    each target's run. Returns {name: [figures of each round]}."""
    results = {name: [] for name, _ in targets}
    for _ in range(rounds):
        for name, run in targets:
            load = load_average()[0]
            figures = dict(run())
            figures["load"] = load
            results[name].append(figures)
            if between:
                between()
    return results


def medians(rows):
    """The median of every figure over the rounds."""
    return {key: statistics.median(row[key] for row in rows) for key in rows[0]}


def print_table(columns, results, started):
    """Prints the rounds of `results` (from `alternate`) target by target, then each target's
    medians, under `columns`, with the load at each run's start; `started` is `machine()` from
    before the first round. Returns {name: medians}."""
    columns = list(columns) + [Column("load", "load", "%.2f")]
    width = max(len(name) for name in results) + 2
    print("machine: %s at the start, %s at the end" % (started, machine()))
    print("%-8s%-*s" % ("round", width, "target") +
          "".join(" %*s" % (max(len(c.heading), 9), c.heading) for c in columns))

    def row(label, name, figures):
        print("%-8s%-*s" % (label, width, name) + "".join(
            " %*s" % (max(len(c.heading), 9), c.format % figures[c.key]) for c in columns))

    rounds = len(next(iter(results.values())))
    for i in range(rounds):
        for name, rows in results.items():
            row(str(i + 1), name, rows[i])
    summary = {name: medians(rows) for name, rows in results.items()}
    for name, figures in summary.items():
        row("median", name, figures)
    return summary


def same_file(path, reference):
    """Raises unless the file at `path` holds the bytes of `reference`."""
    if not filecmp.cmp(path, reference, shallow=False):
        raise RuntimeError("%s differs from %s" % (path, reference))


def start_fixture(argv, env=None, ready="log ", stderr=None, timeout=60):
    """A fixture that prints "port <n>" and ends its start-up with a line starting `ready`:
    (process, {first word: rest of the line})."""
    p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env,
                         stderr=stderr)
    lines = {}
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        line = p.stdout.readline()
        if not line:
            break
        key, _, rest = line.strip().partition(" ")
        lines[key] = rest
        if line.startswith(ready):
            return p, lines
    p.kill()
    p.wait()
    raise RuntimeError("did not start: %s" % argv)


def stop_fixture(p, signal_first=False, timeout=10):
    """Closes its stdin (SIGTERM first if asked) and waits; kills it after `timeout` seconds."""
    if signal_first and p.poll() is None:
        p.send_signal(signal.SIGTERM)
    if p.stdin:
        p.stdin.close()
    try:
        p.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


def cpu_seconds(pid):
    """User + system time of a process so far."""
    with open("/proc/%d/stat" % pid) as f:
        # The command name may hold spaces: the fields after it start past the last ')'.
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def children(pid):
    """Pids of a process's children (empty once it is gone)."""
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(x) for x in f.read().split()]
    except OSError:
        return []


def peak_rss_kib(pid):
    """VmHWM of a running process; 0 once it has exited."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def run_reaped(argv, env=None, timeout=300, poll_rss=False):
    """Run(wall s, CPU s, peak RSS KiB, stdout) of one child, reaped with wait4 for its CPU time.
    The peak RSS is wait4's ru_maxrss, or with `poll_rss` VmHWM polled every millisecond until it
    ends: ru_maxrss carries the parent's size over the exec, which misleads when the parent holds
    much in memory. A child still running after `timeout` seconds is killed."""
    out = tempfile.TemporaryFile(mode="w+")
    start = time.monotonic()
    p = subprocess.Popen(argv, stdout=out, stderr=subprocess.DEVNULL, env=env)
    if poll_rss:
        deadline = start + timeout
        peak = 0
        while True:
            pid, status, usage = os.wait4(p.pid, os.WNOHANG)
            if pid:
                break
            peak = max(peak, peak_rss_kib(p.pid))
            if time.monotonic() > deadline:
                p.kill()
            time.sleep(0.001)
    else:
        # A blocking wait, so that the wall time ends with the child.
        killer = threading.Timer(timeout, p.kill)
        killer.start()
        try:
            _, status, usage = os.wait4(p.pid, 0)
        finally:
            killer.cancel()
        peak = usage.ru_maxrss
    wall = time.monotonic() - start
    p.returncode = os.waitstatus_to_exitcode(status)
    out.seek(0)
    if p.returncode != 0:
        raise RuntimeError("%s exited with %d" % (argv[0], p.returncode))
    return Run(wall, usage.ru_utime + usage.ru_stime, peak, out.read())
