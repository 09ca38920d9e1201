"""Test support for the shell bridge: messages, raw encoding, UDP clients, a recording bridge end
for the clients' tests, the OrvoLoader driver runner in a program folder of its own, the
playlist-event stand-in, client programs and config files.

Environment: ORVO_BIN_DIR names the build's program folder (OrvoLoader, libhostbridge.so,
playlist_event, regtool); the generated loader_server_pb2 must be importable (PYTHONPATH).
"""
import hashlib
import os
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
from xml.sax.saxutils import escape

import loader_server_pb2 as pb  # noqa: F401  (generated into the build tree)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import netns  # noqa: E402

# header.Command and header.Action
DEFAULT, STATS_OK, BYE, QUIT, POPUP_WINDOW, VA_STATUS, BALLOONHINT, AUTOUPDATE_STATUS, \
    TV_HIDEORSHOW, PARAM_PARSE_XML = range(1, 11)
ACT_SET, ACT_GET, ACT_RETURN, ACT_NULL = range(1, 5)

CONFIG_NAME = "loader_config.xml"
PLAYLIST_EVENT = "A event for playlist to synchronization with loader"


def module_guid_of(name):
    """The module id of a client: from the MD5 of "/root/client/<name>/id"."""
    d = hashlib.md5(("/root/client/%s/id" % name).encode()).digest()
    w0, = struct.unpack_from("<I", d, 0)
    w2, = struct.unpack_from("<I", d, 8)
    high = (w0 + sum(d[4:8])) & 0xFFFFFFFF
    low = (w2 + sum(d[12:16])) & 0xFFFFFFFF
    return (high << 32) | low


LIVE_ID = 11753961858155749753
VA_ID = 17102322508988783673
UPDATE_ID = 16644401248151345159


def signed64(u):
    return u - (1 << 64) if u >= (1 << 63) else u


# --- raw protocol-buffer encoding (for bodies with GBK strings, which Python protobuf refuses) ---

def varint(n):
    n &= (1 << 64) - 1
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def tag(field, wire_type):
    return varint((field << 3) | wire_type)


def f_varint(field, value):
    return tag(field, 0) + varint(value)


def f_bytes(field, data):
    return tag(field, 2) + varint(len(data)) + bytes(data)


def f_float(field, value):
    return tag(field, 5) + struct.pack("<f", value)


def header(id_, cmd, act=ACT_SET):
    """A header as the client library writes it; `id_` may be given unsigned."""
    return f_varint(1, id_) + f_varint(2, cmd) + f_varint(3, act)


def header_pb(id_, cmd, act=ACT_SET):
    h = pb.header()
    h.id = signed64(id_)
    h.cmd = cmd
    h.act = act
    return h.SerializeToString()


def parse_header(data):
    h = pb.header()
    h.ParseFromString(data)
    return (h.id, h.cmd, h.act)


def va_status_body(values):
    """values: the ten fields in message order."""
    m = pb.ORVO_VA_STATUS()
    names = ["http_download_speed", "http_accelerator_count", "p2p_download_speed",
             "p2p_upload_speed", "p2p_download_count", "p2p_upload_count", "p2p_backup_count",
             "total_filelength", "total_downloaded", "total_not_download_filelength"]
    for n, v in zip(names, values):
        setattr(m, n, v)
    return m.SerializeToString()


def balloon_body(title_gbk, content_gbk):
    return f_bytes(1, title_gbk) + f_bytes(2, content_gbk)


def auto_update_body(mandatory, version, description, exe):
    return f_varint(1, 1 if mandatory else 0) + f_bytes(2, version) + f_bytes(3, description) + \
        f_bytes(4, exe)


def popup_body(url):
    return f_bytes(1, url)


def parsed_xml_body(param_type, file_path):
    return f_varint(1, param_type) + f_bytes(2, file_path)


# --- UDP client ---

class UdpClient:
    """A client socket on 127.0.0.1:0."""

    def __init__(self, port):
        self.port = port
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))

    def send(self, data):
        self.sock.sendto(data, ("127.0.0.1", self.port))

    def recv(self, timeout, driver=None):
        """The next datagram within `timeout` seconds, or None. Pumps the driver's pipes while
        waiting, so that a chatty driver never blocks on a full pipe."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            fds = [self.sock] + (driver.fds() if driver else [])
            ready, _, _ = select.select(fds, [], [], left)
            if driver:
                driver.read_ready([f for f in ready if f is not self.sock])
            if self.sock in ready:
                return self.sock.recv(65536)

    def close(self):
        self.sock.close()


class BridgeRecorder:
    """The bridge's end of a client's session: a UDP socket on 127.0.0.1:0 whose own thread
    records every (datagram, sender) and sends back `reply(datagram)` where that is not None
    (without `reply` it stays silent)."""

    def __init__(self, reply=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.05)
        self.port = self.sock.getsockname()[1]
        self.reply = reply
        self.got = []
        self.lock = threading.Lock()
        self.stopping = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopping:
            try:
                data, addr = self.sock.recvfrom(70000)
            except socket.timeout:
                continue
            except OSError:
                return
            with self.lock:
                self.got.append((data, addr))
            try:
                answer = self.reply(data) if self.reply else None
            except Exception:
                answer = None  # a datagram it cannot read is recorded, not answered
            if answer is not None:
                self.sock.sendto(answer, addr)

    def datagrams(self):
        with self.lock:
            return [d for d, _ in self.got]

    def client(self):
        """The address of the first sender (None before any datagram)."""
        with self.lock:
            return self.got[0][1] if self.got else None

    def send_to_client(self, data):
        self.sock.sendto(data, self.client())

    def wait_for(self, pred, timeout=5.0):
        """Whether pred(the datagrams so far) comes true within `timeout` seconds."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if pred(self.datagrams()):
                return True
            time.sleep(0.02)
        return pred(self.datagrams())

    def close(self):
        self.stopping = True
        self.thread.join(5)
        self.sock.close()


# --- files ---

def config_text(port="0", live_follow="false", va_follow="false", ver="3.0.0.3", omit=(),
                exes=("OrvoSWFC.exe", "OrvoVAClient.exe", "OrvoAutoUpdate.exe"),
                ids=("13938720285497144076", "8359794128141817024", "11467716546798679990")):
    """A copy of loader_config.xml. `omit` names element paths ("client/va/follow") to leave
    out."""
    def el(path, text):
        if path in omit:
            return ""
        name = path.rsplit("/", 1)[-1]
        return "<%s>%s</%s>" % (name, text, name)

    clients = ""
    for name, id_, exe, follow in zip(("live", "va", "update"), ids, exes,
                                      (live_follow, va_follow, "true")):
        base = "client/" + name
        clients += "<%s>%s%s%s%s</%s>\n" % (name, el(base + "/id", id_), el(base + "/exe", exe),
                                            el(base + "/swf", ""), el(base + "/follow", follow),
                                            name)
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<root ver="%s">\n'
            '<udp_server><ip>127.0.0.1</ip>%s</udp_server>\n<client>\n%s</client>\n</root>\n'
            % (ver, el("udp_server/port", port), clients))


# Nothing listens on port 1 of the loopback: the version check ends at once.
REFUSED_URL = "http://127.0.0.1:1/version.xml"


def orvo_config_text(ver_xml_url=REFUSED_URL, ver="3.0.0.3",
                     web_xml_url="http://127.0.0.1:1/web_update.xml",
                     stats_xml_url="http://127.0.0.1:1/?"):
    """A copy of OrvoConfig.xml."""
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<root ver="%s">\n'
            '<web_xml_url>%s</web_xml_url>\n'
            '<ver_xml_url>%s</ver_xml_url>\n'
            '<stats_xml_url>%s</stats_xml_url>\n</root>\n'
            % (ver, escape(web_xml_url), escape(ver_xml_url), escape(stats_xml_url)))


def free_udp_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def bin_dir():
    d = os.environ.get("ORVO_BIN_DIR")
    if not d:
        raise RuntimeError("ORVO_BIN_DIR is not set")
    return d


# --- the driver ---

SUPPORT_DIR = os.path.dirname(os.path.abspath(__file__))
PROGRAM_FILES = ("OrvoLoader", "libhostbridge.so", "libStatPost.so", "libplatform.so")
UPDATER_FILES = ("OrvoAutoUpdate", "libhostbridge_client.so")


def _place(src, dst):
    """A hard link where the file system allows it (the files are large), else a copy."""
    try:
        os.link(src, dst)
    except OSError:
        shutil.copy2(src, dst)


def read_records(path):
    """The records a file holds so far ([] when there is none); one still being written is left
    for the next read."""
    return netns.JsonLines(path).rows()


class Sandbox:
    """Temporary folders for driver runs: application data, registry, runtime, current folder, a
    program folder with the shell, the bridge and their libraries, and a folder first on PATH
    with a fake xdg-open. The program folder gets an install copy of OrvoConfig.xml whose version
    address is refused at once, so that no run depends on the built-in hosts.

    With `updater`, program folders also hold the updater and the client library it loads, and
    the environment gets a common application-data folder and a home of their own, and no proxy
    for the loopback."""

    def __init__(self, orvo_config=True, updater=False):
        self.updater = updater
        self.root = tempfile.mkdtemp(prefix="bridge-test-")
        self.appdata = os.path.join(self.root, "appdata")
        self.registry = os.path.join(self.root, "registry")
        self.runtime = os.path.join(self.root, "runtime")
        self.cwd = os.path.join(self.root, "cwd")
        self.fake_bin = os.path.join(self.root, "fakebin")
        self.extra_env = {}
        self.common = os.path.join(self.root, "common")
        self.home = os.path.join(self.root, "home")
        for d in (self.appdata, self.registry, self.runtime, self.cwd, self.fake_bin):
            os.makedirs(d, mode=0o700)
        if updater:
            for d in (self.common, self.home):
                os.makedirs(d, mode=0o700)
            self.extra_env.update({"ORVO_COMMON_APPDATA": self.common, "HOME": self.home,
                                   "no_proxy": "127.0.0.1,localhost"})
        self.client_dir = os.path.join(self.appdata, "Orvo", "Client")
        self.program_dir = self.add_program_folder("program")
        shutil.copy2(os.path.join(SUPPORT_DIR, "fake_xdg_open.py"),
                     os.path.join(self.fake_bin, "xdg-open"))
        if orvo_config:
            self.write_install("OrvoConfig.xml", orvo_config_text())

    def add_program_folder(self, name):
        d = os.path.join(self.root, name)
        os.makedirs(d, mode=0o700)
        for f in PROGRAM_FILES + (UPDATER_FILES if self.updater else ()):
            _place(os.path.join(bin_dir(), f), os.path.join(d, f))
        return d

    def env(self):
        e = dict(os.environ)
        e["ORVO_APPDATA"] = self.appdata
        e["ORVO_REGISTRY_DIR"] = self.registry
        e["XDG_RUNTIME_DIR"] = self.runtime
        e["PATH"] = self.fake_bin + os.pathsep + e.get("PATH", "")
        e.update(self.extra_env)
        return e

    def install_client(self, name, program_dir=None):
        """client_program.py as `name` in the program folder; returns its path."""
        path = os.path.join(program_dir or self.program_dir, name)
        shutil.copy2(os.path.join(SUPPORT_DIR, "client_program.py"), path)
        os.chmod(path, 0o755)
        return path

    def install_program(self, name, src, program_dir=None):
        path = os.path.join(program_dir or self.program_dir, name)
        shutil.copy2(src, path)
        os.chmod(path, 0o755)
        return path

    def write_install(self, name, text, program_dir=None):
        with open(os.path.join(program_dir or self.program_dir, name), "wb") as f:
            f.write(text.encode() if isinstance(text, str) else text)

    def client_records(self, name, program_dir=None):
        return read_records(os.path.join(program_dir or self.program_dir, name + ".records"))

    def xdg_open_records(self):
        return read_records(os.path.join(self.fake_bin, "xdg-open.records"))

    def config_path(self):
        return os.path.join(self.client_dir, CONFIG_NAME)

    def write_config(self, text):
        os.makedirs(self.client_dir, exist_ok=True)
        with open(self.config_path(), "wb") as f:
            f.write(text.encode() if isinstance(text, str) else text)

    def read_file(self, name):
        with open(os.path.join(self.client_dir, name), "rb") as f:
            return f.read()

    def regtool(self, *args):
        """tools/regtool on this sandbox's registry: (exit code, output)."""
        r = subprocess.run([os.path.join(bin_dir(), "regtool")] + list(args), env=self.env(),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
        return r.returncode, r.stdout.decode()

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


class _Stream:
    def __init__(self, pipe):
        self.pipe = pipe
        self.buf = b""
        self.lines = []
        self.eof = False

    def read(self):
        data = os.read(self.pipe.fileno(), 65536)
        if not data:
            self.eof = True
            return
        self.buf += data
        *done, self.buf = self.buf.split(b"\n")
        self.lines.extend(line.decode("utf-8", "replace") for line in done)


class Driver:
    """OrvoLoader in a sandbox, with its output read line by line under deadlines."""

    def __init__(self, sandbox, args=(), timeout=30, program_dir=None):
        self.sandbox = sandbox
        program = os.path.join(program_dir or sandbox.program_dir, "OrvoLoader")
        self.proc = subprocess.Popen([program] + list(args),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, cwd=sandbox.cwd, env=sandbox.env())
        self.out = _Stream(self.proc.stdout)
        self.err = _Stream(self.proc.stderr)
        self.timeout = timeout

    def fds(self):
        return [s.pipe for s in (self.out, self.err) if not s.eof]

    def read_ready(self, ready):
        for s in (self.out, self.err):
            if s.pipe in ready:
                s.read()

    def pump(self, timeout=0.0):
        """Reads whatever arrives within `timeout` seconds (0: only what is there now)."""
        deadline = time.monotonic() + timeout
        while True:
            fds = self.fds()
            if not fds:
                return
            ready, _, _ = select.select(fds, [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                return
            self.read_ready(ready)
            if time.monotonic() >= deadline and timeout > 0:
                return

    def _wait(self, stream, pred, timeout):
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        seen = 0
        while True:
            for i in range(seen, len(stream.lines)):
                if pred(stream.lines[i]):
                    return stream.lines[i]
            seen = len(stream.lines)
            left = deadline - time.monotonic()
            if left <= 0 or stream.eof:
                return None
            ready, _, _ = select.select(self.fds(), [], [], left)
            self.read_ready(ready)

    def wait_out(self, pred, timeout=None):
        """The first stdout line (seen so far or arriving in time) for which pred is true."""
        if isinstance(pred, str):
            text = pred
            pred = lambda line: line == text  # noqa: E731
        return self._wait(self.out, pred, timeout)

    def wait_err(self, text, timeout=None):
        """The first stderr line that contains `text`."""
        return self._wait(self.err, lambda line: text in line, timeout)

    def wait_err_count(self, text, count, timeout=None):
        """Whether `count` stderr lines containing `text` arrive in time."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while self.err_count(text) < count:
            left = deadline - time.monotonic()
            if left <= 0 or self.err.eof:
                return False
            ready, _, _ = select.select(self.fds(), [], [], left)
            self.read_ready(ready)
        return True

    def command(self, line, timeout=None):
        """Sends one command and waits for its "<name> -> ..." line."""
        name = line.split(" ", 1)[0]
        before = len(self.out.lines)
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while True:
            for l in self.out.lines[before:]:
                if l.startswith(name + " -> "):
                    return l[len(name) + 4:]
            left = deadline - time.monotonic()
            if left <= 0 or self.out.eof:
                return None
            ready, _, _ = select.select(self.fds(), [], [], left)
            self.read_ready(ready)

    def wait_init(self):
        return self.wait_out("Init -> done") is not None

    def finish(self, timeout=None):
        """Closes stdin (Fini runs) and waits for the exit; returns the exit code or None."""
        if not self.proc.stdin.closed:
            self.proc.stdin.close()
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while self.fds() and time.monotonic() < deadline:
            self.pump(min(0.2, max(0.0, deadline - time.monotonic())))
        try:
            return self.proc.wait(max(0.1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            return None

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)
        for s in (self.out, self.err):
            s.pipe.close()
        if not self.proc.stdin.closed:
            try:
                self.proc.stdin.close()
            except BrokenPipeError:
                pass

    def err_count(self, text):
        return sum(text in line for line in self.err.lines)

    def out_lines(self, prefix):
        return [line for line in self.out.lines if line.startswith(prefix)]


class PlaylistEvent:
    """tools/playlist_event: creates the playlist event and reports whether it was set."""

    def __init__(self, sandbox, timeout_ms):
        self.proc = subprocess.Popen([os.path.join(bin_dir(), "playlist_event"), str(timeout_ms)],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     env=sandbox.env(), cwd=sandbox.cwd)
        self.out = _Stream(self.proc.stdout)
        self.seen = 0

    def _line(self, timeout):
        deadline = time.monotonic() + timeout
        while self.seen >= len(self.out.lines):
            left = deadline - time.monotonic()
            if left <= 0 or self.out.eof:
                return None
            ready, _, _ = select.select([self.out.pipe], [], [], left)
            if ready:
                self.out.read()
        self.seen += 1
        return self.out.lines[self.seen - 1].strip()

    def wait_ready(self, timeout=10):
        return self._line(timeout) == "ready"

    def result(self, timeout=30):
        """"set" or "timeout" (None when it said nothing in time)."""
        r = self._line(timeout)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            pass
        return r

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)
        self.proc.stdout.close()


def record_text(raw, offset, units=1024):
    """A zero-terminated UTF-16LE text of a record, as str."""
    field = raw[offset:offset + 2 * units]
    end = 0
    while end < len(field) and field[end:end + 2] != b"\0\0":
        end += 2
    return field[:end].decode("utf-16-le")


def raw_of(line):
    """The bytes of a callback line's raw= field."""
    return bytes.fromhex(line.rsplit(" raw=", 1)[1])


def wait_until(pred, timeout=10.0, driver=None, interval=0.05):
    """Polls `pred` until it gives a true value or `timeout` seconds pass; returns its last
    value. Reads the driver's output meanwhile, so that it never blocks on a full pipe."""
    deadline = time.monotonic() + timeout
    while True:
        value = pred()
        if value or time.monotonic() >= deadline:
            return value
        if driver is not None:
            driver.pump(interval)
        else:
            time.sleep(interval)


def process_gone(pid):
    """True when no process (not even a zombie) has this pid."""
    return not os.path.exists("/proc/%d" % pid)


def process_state(pid):
    """The state letter of /proc/<pid>/stat ("Z" for a zombie), or None."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None
