#!/usr/bin/python3
"""The source side of a live stream, as the live service meets it: test media made by
make_media.py and cut by segment_packager.py, nginx serving the segment files as the stream's HTTP
source, and the time-server fixture answering the stream's parameter text and its segment list.
Both listen on one address: 127.0.0.1 unless `host` names another one of this namespace.
Any number of ids (program id, stream id) can be served; each gets its own copy of the files under
"live/<program>/<stream>/" and its own list.

The list grows as a live source's would: when an id is added it holds the first `lead` segments,
then one more every segment interval, and only the newest `window` segments are listed. The
segment interval is the parameter text's "global_config" "cache_interval" (20 s when absent), so
the packager cuts what the service paces. "broker", "dts" and, unless given, "tracker" of the
create command name a port of the same address that is held bound and never listens (`dead`).

    demo_source.py [--seconds 600] [--parameters TEXT] [--id PROGRAM/STREAM ...]

prints "time_server <host:port>", "http_source <url>", then "create <query>" per id, and runs
until its standard input closes or it gets SIGINT/SIGTERM.

Importable: DemoSource. Every process started here is stopped by its own pid."""
import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "python"))
import make_media  # noqa: E402
import segment_packager  # noqa: E402
from netns import JsonLines  # noqa: E402
from nginx_site import NginxSite  # noqa: E402
from orvo_testing import die_with_parent  # noqa: E402

PYTHON = "/usr/bin/python3"
FIXTURE = os.path.join(HERE, "python", "time_server_fixture.py")
# Ids end up in URL paths and RTMP play paths: players treat "." specially, so it is refused.
ID_PATTERN = re.compile(r"^[A-Za-z0-9_-]{1,64}$")


def cache_interval(parameters, default=20):
    """The "global_config" "cache_interval" of a parameter text, in seconds."""
    section = ""
    for raw in parameters.splitlines():
        line = raw.strip()
        if line.startswith("[") and line.endswith("]"):
            section = "" if line.startswith("[/") else line[1:-1].strip()
        elif section == "global_config" and "=" in line:
            key, _, value = line.partition("=")
            if key.strip() == "cache_interval":
                try:
                    value = int(value.strip())
                except ValueError:
                    return default
                return value if value > 0 else default
    return default


class DemoSource:
    def __init__(self, parameters="", seconds=600, size="320x240", lead=3, window=10, work=None,
                 host="127.0.0.1", flv=None):
        self.parameters = parameters
        self.host = host
        self.flv = flv  # media to cut instead of made ones
        self.seconds = seconds
        self.size = size
        self.interval = cache_interval(parameters)
        self.lead = lead
        self.window = window
        self.work = work
        self.own_work = work is None
        self.site = None
        self.fixture = None
        self.fixture_port = None
        self.fixture_log = None
        self.listing = None
        self.dead = None
        self._reserved = []
        self._streams = {}  # stream id -> {"program", "path", "t0", "listed"}
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._pusher = None

    # --- life ---------------------------------------------------------------------------------

    def start(self):
        try:
            self._start()
        except BaseException:
            self.stop()
            raise
        return self

    def _start(self):
        if self.work is None:
            self.work = tempfile.mkdtemp(prefix="orvo-demo-source-")
        flv = self.flv or make_media.make_flv(os.path.join(self.work, "media.flv"), self.seconds, self.size)
        self.listing = segment_packager.package(flv, os.path.join(self.work, "packaged"), self.interval,
                                                path="media/", create_time=int(time.time()))
        if not self.listing["segments"]:
            raise RuntimeError("the packager made no segment")
        self._reserve_dead_port()
        self.site = NginxSite({}, access_log=True, host=self.host).start()
        self._start_fixture()
        self._pusher = threading.Thread(target=self._push_loop, daemon=True)
        self._pusher.start()

    def stop(self):
        self._stop.set()
        if self._pusher:
            self._pusher.join(timeout=5)
            self._pusher = None
        if self.fixture:
            try:
                self.fixture.stdin.close()
            except OSError:
                pass
            try:
                self.fixture.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.fixture.kill()
                self.fixture.wait(timeout=10)
            self.fixture.stdout.close()
            self.fixture = None
        if self.site:
            self.site.stop()
            self.site = None
        for s in self._reserved:
            s.close()
        self._reserved = []
        if self.own_work and self.work:
            shutil.rmtree(self.work, ignore_errors=True)
            self.work = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _reserve_dead_port(self):
        """A port of the source's address bound for TCP and UDP that never listens: connects are
        refused and datagrams go nowhere, for as long as this source runs."""
        for _ in range(50):
            tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            tcp.bind((self.host, 0))
            port = tcp.getsockname()[1]
            udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                udp.bind((self.host, port))
            except OSError:
                tcp.close()
                udp.close()
                continue
            self._reserved = [tcp, udp]
            self.dead = "%s:%d" % (self.host, port)
            return
        raise RuntimeError("no free loopback port to hold")

    def _start_fixture(self):
        self.fixture_log = os.path.join(self.work, "time_server.jsonl")
        self.fixture = subprocess.Popen([PYTHON, FIXTURE, "--log", self.fixture_log, "--host", self.host],
                                        stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                        start_new_session=True, preexec_fn=die_with_parent)
        lines = []
        reader = threading.Thread(target=lambda: lines.extend(
            self.fixture.stdout.readline().split() for _ in range(2)), daemon=True)
        reader.start()
        reader.join(timeout=20)
        if reader.is_alive() or len(lines) < 2 or len(lines[0]) < 2 or lines[0][0] != "port":
            raise RuntimeError("the time-server fixture did not start")
        self.fixture_port = int(lines[0][1])

    # --- ids ----------------------------------------------------------------------------------

    def add(self, program, stream):
        """Serves one more id; its list starts now. Answers its create query."""
        for value in (program, stream):
            if not ID_PATTERN.match(value):
                raise ValueError("ids are letters, digits, '_' and '-': %r" % value)
        with self._lock:
            if stream in self._streams:
                if self._streams[stream]["program"] != program:
                    raise ValueError("the time server tells streams apart by stream id: %r is taken" % stream)
                return self.create_query(program, stream)
        path = "live/%s/%s/" % (program, stream)
        self._publish_files(path)
        entry = {"program": program, "path": path, "t0": time.monotonic(), "listed": 0}
        self._set_fixture(stream, ini=self.parameters, path=path, lines=self._lines(entry, self._due(entry)))
        with self._lock:
            self._streams[stream] = entry
        return self.create_query(program, stream)

    def create_query(self, program, stream, http_source=None, tracker=None, log_server=None):
        """The query of a "create" command for the id: this source's time server and HTTP source
        (or the given one), the given tracker (else the dead port) and log server (else none: the
        service reports to the tracker's address), the dead port for the rest."""
        query = [
            ("cmd", "create"), ("broker", self.dead), ("tracker", tracker or self.dead),
            ("time_server", "%s:%d" % (self.host, self.fixture_port)),
            ("http_source", http_source or self.http_source()), ("dts", self.dead),
            ("program_id", program), ("stream_id", stream)]
        if log_server:
            query.append(("log_server", log_server))
        return urllib.parse.urlencode(query, safe=":/")

    def http_source(self):
        return "http://%s:%d" % (self.host, self.site.port)

    def time_server(self):
        return "%s:%d" % (self.host, self.fixture_port)

    def set_parameters(self, stream, text, checksum):
        """A new parameter text for one id, under a new "param_check_sum" so the service fetches it."""
        self._set_fixture(stream, ini=text, checksum=checksum)

    def set_switches(self, stream=None, **values):
        """Time-server fixture switches for one id (or, without one, the defaults of ids added
        later), such as report_<address>."""
        self._set_fixture(stream, **values)

    def _publish_files(self, path):
        src = os.path.join(self.work, "packaged", "media")
        dst = os.path.join(self.site.root, path)
        os.makedirs(dst, exist_ok=True)
        for name in os.listdir(src):
            target = os.path.join(dst, name)
            try:
                os.link(os.path.join(src, name), target)
            except OSError:
                shutil.copyfile(os.path.join(src, name), target)
            os.chmod(target, 0o644)
        # nginx's workers may run as another user when this runs as root.
        folder = self.site.root
        for part in path.strip("/").split("/"):
            folder = os.path.join(folder, part)
            os.chmod(folder, 0o755)

    # --- the growing list ---------------------------------------------------------------------

    def _due(self, entry):
        total = len(self.listing["segments"])
        return min(total, self.lead + int((time.monotonic() - entry["t0"]) / self.interval))

    def _lines(self, entry, count):
        """The segment lines of the list's first `count` segments (the newest `window` of them);
        the fixture writes the rest of the answer, your_ip and server_time among it."""
        entry["listed"] = count
        segments = self.listing["segments"][max(0, count - self.window):count]
        return "".join(e["line"] + "\n" for e in segments)

    def _push_loop(self):
        while not self._stop.wait(0.25):
            with self._lock:
                entries = list(self._streams.items())
            for stream, entry in entries:
                count = self._due(entry)
                if count != entry["listed"]:
                    try:
                        self._set_fixture(stream, lines=self._lines(entry, count))
                    except OSError:
                        entry["listed"] = -1  # tried again on the next round

    def _set_fixture(self, stream, **values):
        query = urllib.parse.urlencode(values if stream is None else dict(values, stream=stream),
                                       encoding="latin-1")
        url = "http://%s:%d/fixture?%s" % (self.host, self.fixture_port, query)
        with urllib.request.urlopen(url, timeout=5) as r:
            if r.read() != b"ok":
                raise OSError("the time-server fixture refused a switch")

    # --- what the servers saw -----------------------------------------------------------------

    def time_requests(self, stream):
        """The time server's log entries for one stream id, oldest first."""
        return [r for r in JsonLines(self.fixture_log).rows() if r["stream_id"] == stream]

    def source_requests(self, program, stream):
        """nginx's access-log entries (msec, request_time, status, range, request) for an id."""
        prefix = "GET /live/%s/%s/" % (program, stream)
        return [line for line in self.site.access_lines() if line[4].startswith(prefix)]

    def segment_count(self):
        return len(self.listing["segments"])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=600)
    parser.add_argument("--parameters", default="")
    parser.add_argument("--id", action="append", default=[], metavar="PROGRAM/STREAM")
    args = parser.parse_args()
    stop = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stop.set())
    threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
    with DemoSource(args.parameters.replace("\\n", "\n"), args.seconds) as source:
        print("time_server %s" % source.time_server(), flush=True)
        print("http_source %s" % source.http_source(), flush=True)
        for ids in args.id or ["demo/live"]:
            program, _, stream = ids.partition("/")
            print("create %s" % source.add(program, stream), flush=True)
        while not stop.wait(1):
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
