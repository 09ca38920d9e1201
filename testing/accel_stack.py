"""The accelerator as the shell sees it, for the end-to-end test and the benchmark: nginx serving
FLVs under /v/dir/ (and rate-limited under /s/dir/), the index fixture as the engine's index and
name server, and a bridge sandbox whose program folder holds the shell driver, the real bridge, the
host and every library the host loads. Loopback only; every wait is bounded.

Environment: ORVO_BIN_DIR names the build's program folder; testing/bridge and the generated
loader_server_pb2 must be importable."""
import fcntl
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "python"))
sys.path.insert(0, os.path.join(HERE, "bridge"))
sys.path.insert(0, HERE)
from bridge_support import (VA_ID, Driver, Sandbox, _place, bin_dir,  # noqa: E402
                            config_text, free_udp_port)
from origin import Origin, record_of  # noqa: E402

PY = "/usr/bin/python3"
PROXY_PORT = 19528
# Beside the driver and the bridge: the host and what it loads from its folder. The pace
# controller asks for "streamgate.dll": the loader finds libStreamGate.so without case.
HOST_FILES = ("OrvoVAClient", "libDataVault.so", "libhostbridge_client.so", "libLogKeeper.so",
              "libPaceCtl.so", "libcore.so", "libproxy.so", "libStreamGate.so", "libDiskWarden.so")
LAUNCH = "ServiceIP:127.0.0.1;ServicePort:%d;ModuleGUID:%d;FlashName:tv;ProcessID:%d"
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                   "ThreadSanitizer")


def children_named(ppid, name):
    """Pids of the live children of `ppid` whose command name is `name`."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        if comm == name and int(fields[1]) == ppid and fields[0] != "Z":
            out.append(int(entry))
    return out


def cpu_ticks(pid):
    """utime + stime of a process, in clock ticks (None once it is gone)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return int(fields[11]) + int(fields[12])


class AccelStack:
    """Media, origin, index fixture and the sandbox. `videos` maps a file name under /v/dir/ to a
    function that writes it (path -> None)."""

    def __init__(self, videos):
        self.box = Sandbox()
        root = self.box.root
        self.home = os.path.join(root, "home")
        self.cache = os.path.join(root, "cache")
        media = os.path.join(root, "www", "v", "dir")
        for d in (self.home, self.cache, media):
            os.makedirs(d)
        self.files = {}
        resources = []
        for name, make in videos.items():
            path = os.path.join(media, name)
            make(path)
            self.files[name] = path
            resources.append({"match": "/" + name, "body": record_of(path)})
        self.origin = Origin(os.path.join(root, "www"), root, resources)
        self.nginx_port = self.origin.nginx_port

        for f in HOST_FILES:
            _place(os.path.join(bin_dir(), f), os.path.join(self.box.program_dir, f))
        self.port = free_udp_port()
        self.box.write_config(config_text(port=str(self.port), live_follow="false", va_follow="false"))
        with open(os.path.join(self.box.client_dir, "Orvo.ini"), "w") as f:
            f.write("[PATH]\nOrvoP2SP_path=%s\n" % self.cache)
        # The bridge hands the shell's environment to the host, and so to the engine and proxy.
        self.box.extra_env.update({
            "HOME": self.home,
            "ORVO_PROXY_PORT": str(PROXY_PORT),
            "ORVO_UPNP_MULTICAST_IF": "127.0.0.1",
            **self.origin.engine_env(),
        })
        self.driver = None
        self.seen_hosts = set()

    def url(self, name, location="v"):
        return "http://127.0.0.1:%d/%s/dir/%s" % (self.nginx_port, location, name)

    def start_driver(self, args=()):
        self.driver = Driver(self.box, args, timeout=30)
        if not self.driver.wait_init():
            raise AssertionError("no 'Init -> done': %s" % self.driver.err.lines[-30:])
        return self.driver

    def host_pids(self):
        pids = children_named(self.driver.proc.pid, "OrvoVAClient")
        self.seen_hosts.update(pids)
        return pids

    def host_line(self):
        return LAUNCH % (self.port, VA_ID, self.driver.proc.pid)

    def mutex_free(self):
        """Whether nobody holds the host's named mutex (its lock file in XDG_RUNTIME_DIR)."""
        path = os.path.join(self.box.runtime, "OrvoVAClient.lock")
        if not os.path.exists(path):
            return True
        with open(path, "rb") as f:
            try:
                fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                return False
            fcntl.flock(f, fcntl.LOCK_UN)
            return True

    def start_host(self, *args):
        """A host started by the test itself, with the sandbox's environment."""
        return subprocess.Popen([os.path.join(self.box.program_dir, "OrvoVAClient"), *args],
                                env=self.box.env(), cwd=self.box.cwd,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def run_pumped(self, argv, timeout):
        """Runs a program to its end while the driver's output keeps flowing; (code, stdout)."""
        p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + timeout
        while p.poll() is None and time.monotonic() < deadline:
            self.driver.pump(0.05)
        if p.poll() is None:
            p.kill()
        out = p.communicate()[0]
        return p.returncode, out

    def sanitizer_lines(self):
        lines = self.driver.err.lines if self.driver else []
        return [l for l in lines if any(m in l for m in SANITIZER_MARKS)]

    def close(self):
        if self.driver:
            self.host_pids()
            self.driver.kill()
        # Hosts that outlived a failed test.
        for pid in self.seen_hosts:
            try:
                with open("/proc/%d/comm" % pid) as f:
                    if f.read().strip() == "OrvoVAClient":
                        os.kill(pid, 9)
            except OSError:
                pass
        self.origin.close()
        self.box.cleanup()
