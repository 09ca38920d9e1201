#!/usr/bin/python3
"""The live service's demo, as ./run shows it: the service installed in a registry folder of its
own and run by our service host, the demo source (demo_source.py: a 10-minute test stream in
20-second segments, served on loopback), and the stream "demo/live" created through the control
port. Prints the address to play and how; Ctrl-C (SIGINT) or SIGTERM stops every process it
started, by pid, and removes its temporary folders.

    live_demo.py BIN_DIR [--seconds 600]

Importable: ServiceHost (the service under svchost), ports_taken, control."""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "python"))
from demo_source import DemoSource  # noqa: E402
from orvo_testing import curl, die_with_parent, wait_until  # noqa: E402
from orvo_testing import ports_taken as _ports_taken  # noqa: E402

CONTROL_PORT = 32768
RTMP_PORT = 1936
CONTROL = "http://127.0.0.1:%d/" % CONTROL_PORT
PROGRAM, STREAM = "demo", "live"
# Server defaults: no key is set, so segments are 20 s and the time server is asked every 20 s.
DEMO_PARAMETERS = "[global_config]\n[/global_config]\n"


def ports_taken(ports=(CONTROL_PORT, RTMP_PORT)):
    """The ports of the list that cannot be bound on 127.0.0.1 now."""
    return _ports_taken(ports)


def listening_ports(pid):
    """The TCP ports process `pid` listens on (from /proc; empty once it is gone)."""
    inodes = set()
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
    except OSError:
        return set()
    ports = set()
    for table in ("tcp", "tcp6"):
        try:
            with open("/proc/%d/net/%s" % (pid, table)) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if len(fields) > 9 and fields[3] == "0A" and fields[9] in inodes:
                ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


def control(query, timeout=10):
    """The body of the control port's answer to "/?<query>", or None when it did not answer."""
    rc, out = curl(CONTROL + "?" + query, timeout=timeout)
    return out.decode("latin-1") if rc == 0 else None


def runtime_page(program, stream):
    """The stream's runtime page as {field: text}; {} when the port did not answer."""
    page = control("cmd=query_state&program_id=%s&stream_id=%s" % (program, stream)) or ""
    return dict(re.findall(r"<(\w+)>([^<]*)</\1>", page))


class ServiceHost:
    """liblivepeer installed into a registry folder of its own and run by `svchost -k`. Its
    output goes to `log_path`."""

    GROUP = "orvo_p2p_bc"

    def __init__(self, bin_dir, log_path, env=None):
        self.bin_dir = os.path.abspath(bin_dir)
        self.lib = os.path.realpath(os.path.join(self.bin_dir, "liblivepeer.so"))
        self.log_path = log_path
        self.registry = None
        self.env = None
        self.base_env = dict(os.environ if env is None else env)
        self.proc = None
        self.log_file = None
        self.installed = False

    def _installer(self, command):
        return subprocess.run([os.path.join(self.bin_dir, "service_installer"), self.lib, command],
                              env=self.env, capture_output=True, text=True, timeout=60)

    def start(self, timeout=30):
        try:
            return self._start(timeout)
        except BaseException:
            self.stop()
            raise

    def _start(self, timeout):
        self.registry = tempfile.mkdtemp(prefix="orvo-demo-registry-")
        self.env = dict(self.base_env, ORVO_REGISTRY_DIR=self.registry)
        r = self._installer("install")
        if r.stdout.strip() != "ServiceInstall -> 1":
            raise RuntimeError("the service did not install: %s %s" % (r.stdout.strip(), r.stderr.strip()))
        self.installed = True
        self.log_file = open(self.log_path, "wb")
        # A session of its own: the terminal's Ctrl-C reaches the demo, which stops the host.
        self.proc = subprocess.Popen([os.path.join(self.bin_dir, "svchost"), "-k", self.GROUP], env=self.env,
                                     stdin=subprocess.DEVNULL, stdout=self.log_file, stderr=subprocess.STDOUT,
                                     start_new_session=True, preexec_fn=die_with_parent)
        ports = {CONTROL_PORT, RTMP_PORT}
        if not wait_until(lambda: not self.alive() or ports <= listening_ports(self.proc.pid),
                          timeout=timeout, step=0.1) or not self.alive():
            raise RuntimeError("the service did not listen on ports %d and %d (is another program on them?);"
                               " see %s" % (CONTROL_PORT, RTMP_PORT, self.log_path))
        return self

    @property
    def pid(self):
        return self.proc.pid if self.proc else None

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self, timeout=30):
        """SIGTERM (the service's stop control), SIGKILL after `timeout` s. Answers the exit
        status (None when it had to be killed)."""
        rc = None
        if self.proc:
            if self.alive():
                self.proc.send_signal(signal.SIGTERM)
                try:
                    rc = self.proc.wait(timeout=timeout)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait(timeout=10)
            else:
                rc = self.proc.returncode
            self.proc = None
        if self.log_file:
            self.log_file.close()
            self.log_file = None
        if self.installed:
            self._installer("uninstall")
            self.installed = False
        if self.registry:
            shutil.rmtree(self.registry, ignore_errors=True)
            self.registry = None
        return rc

    def log(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("bin_dir")
    parser.add_argument("--seconds", type=float, default=600, help="length of the demo stream")
    args = parser.parse_args()

    taken = ports_taken()
    if taken:
        print("live_demo: port %s is already in use on 127.0.0.1. The demo needs ports %d (control) and %d"
              " (RTMP): stop the program holding it (an earlier ./run?) and try again."
              % (" and ".join(map(str, taken)), CONTROL_PORT, RTMP_PORT), file=sys.stderr)
        return 1

    stop = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stop.set())

    log_path = os.path.join(os.path.dirname(os.path.abspath(args.bin_dir)), "live-demo.log")
    source = DemoSource(DEMO_PARAMETERS, seconds=args.seconds)
    host = ServiceHost(args.bin_dir, log_path)
    try:
        minutes = args.seconds / 60
        print("Making the demo stream (%g minutes of test picture and tone, in %d-second segments) ..."
              % (minutes, source.interval), flush=True)
        source.start()
        if stop.is_set():
            return 0
        query = source.add(PROGRAM, STREAM)
        print("Starting the live service in the service host (its output: %s) ..." % log_path, flush=True)
        host.start()
        if stop.is_set():
            return 0
        handle = control(query)
        if not handle or not re.fullmatch(r"[0-9A-F]{8}", handle) or handle == "00000000":
            print("live_demo: the service did not create the stream (answer %r)" % handle, file=sys.stderr)
            return 1
        playing = wait_until(lambda: stop.is_set() or not host.alive() or
                             int(runtime_page(PROGRAM, STREAM).get("play_buffer_times", "0") or 0) > 0,
                             timeout=90, step=0.5)
        if stop.is_set():
            return 0
        if not host.alive():
            print("live_demo: the service ended; see %s" % log_path, file=sys.stderr)
            return 1
        url = "rtmp://127.0.0.1:%d/%s/%s" % (RTMP_PORT, PROGRAM, STREAM)
        print()
        if not playing:
            print("The stream has not started playing yet; the address below may need a moment.")
        print("Live stream %s/%s (handle %s) plays at" % (PROGRAM, STREAM, handle))
        print()
        print("    %s" % url)
        print()
        print("Watch it with ffplay:")
        print("    ffplay %s" % url)
        print("or in VLC: Media > Open Network Stream, paste the address above, Play.")
        print("Its runtime page:")
        print("    %s?cmd=query_state&program_id=%s&stream_id=%s&display=html" % (CONTROL, PROGRAM, STREAM))
        print()
        print("The service releases the stream 5 minutes after its last player leaves (or after it was"
              " created, when no player came; 5 seconds when other streams exist).")
        print("To create it again while this demo runs:")
        print("    curl '%s?%s'" % (CONTROL, query))
        print()
        print("Ctrl-C stops the service and the demo source.", flush=True)
        while not stop.wait(1):
            if not host.alive():
                print("live_demo: the service ended; see %s" % log_path, file=sys.stderr)
                return 1
        return 0
    except (RuntimeError, OSError, subprocess.SubprocessError) as e:
        if stop.is_set():  # Ctrl-C while the media was made reaches ffmpeg too
            return 0
        print("live_demo: %s" % e, file=sys.stderr)
        return 1
    finally:
        print("Stopping ...", flush=True)
        host.stop()
        source.stop()
        print("Stopped.", flush=True)


if __name__ == "__main__":
    sys.exit(main())
