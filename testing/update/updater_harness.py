"""What the auto-updater's Python cases share: a sandbox whose program folder holds the updater,
an nginx site made by make_site.py (with its access log), the statistics server, the bridge's end
of the session (BridgeFixture), and runs of OrvoAutoUpdate with bounded waits. Loopback only.

Environment: ORVO_BIN_DIR (the build's program folder), ORVO_STATS_SALT (the salt the build
compiled in); the bridge's generated messages must be importable."""
import hashlib
import os
import subprocess
import sys
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
TESTING = os.path.dirname(HERE)
for d in (os.path.join(TESTING, "python"), os.path.join(TESTING, "bridge"), HERE):
    if d not in sys.path:
        sys.path.insert(0, d)

import make_site  # noqa: E402
from bridge_support import UPDATE_ID, Sandbox, orvo_config_text  # noqa: E402
from client_library_fixture import BridgeFixture, H, body, read_header  # noqa: E402
from netns import JsonLines  # noqa: E402
from nginx_site import NginxSite  # noqa: E402
from orvo_testing import Proc  # noqa: E402
import loader_server_bytes_pb2 as pb  # noqa: E402

PYTHON = "/usr/bin/python3"
UID = "{4cb9ee99-e5b8-8178-d1bb-08fd159f9d2a}"
UID_KEY = "Software\\Orvo\\OrvoLive"
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:")


def launch_line(port, module_id=UPDATE_ID, pid=4242):
    return ("ServiceIP:127.0.0.1;ServicePort:%d;ModuleGUID:%d;FlashName:tv;ProcessID:%d"
            % (port, module_id, pid))


class StatsServer:
    """testing/stats_server.py: every request logged, answered 200."""

    def __init__(self):
        self.proc = Proc([PYTHON, os.path.join(TESTING, "stats_server.py")])
        self.port = int(self.proc.expect("port ").split()[1])
        self.log = self.proc.expect("log ").split(" ", 1)[1]

    def url(self):
        return "http://127.0.0.1:%d/?" % self.port

    def targets(self):
        """The request targets so far ("/?pt%5Ftype...")."""
        return [row["request"].split(" ")[1] for row in JsonLines(self.log).rows()]

    def close(self):
        self.proc.finish(10)


def check_signed(target, uid):
    """Whether a statistics target is signed as the updater signs it and names `uid`; returns
    the elapsed count it carries."""
    assert target.startswith("/?"), target
    encoded, _, signature = target[2:].partition("ck_md5=")
    salt = os.environ["ORVO_STATS_SALT"]
    assert signature == hashlib.md5((encoded + salt).lower().encode()).hexdigest(), target
    query = urllib.parse.unquote_plus(encoded)
    assert query.startswith("pt_type=pt_client&gp_type=gp_none&pf_check_update="), query
    fields = dict(p.split("=", 1) for p in query.split("&") if p)
    assert fields["id_product"] == "orvolive" and fields["id_hard"] == uid, query
    assert url_encode(query) == encoded, encoded
    return int(fields["pf_check_update"])


def url_encode(text):
    """Letters and digits stay, a space is "+", every other byte "%XX" (upper case)."""
    out = []
    for b in text.encode():
        c = chr(b)
        out.append(c if c.isascii() and c.isalnum() else "+" if c == " " else "%%%02X" % b)
    return "".join(out)


class Harness:
    """A sandbox with the updater, nginx, the statistics server and the bridge's end."""

    def __init__(self, limit_rate=None, answer=True):
        self.cleanups = []
        self.box = Sandbox(updater=True)
        self.cleanups.append(self.box.cleanup)
        self.site = NginxSite({}, access_log=True, limit_rate=limit_rate).start()
        self.cleanups.append(self.site.stop)
        self.stats = StatsServer()
        self.cleanups.append(self.stats.close)
        self.bridge = BridgeFixture(answer)
        self.cleanups.append(self.bridge.close)
        self.temp = os.path.join(self.box.common, "Orvo", "Temp")

    def close(self):
        for c in reversed(self.cleanups):
            try:
                c()
            except Exception:  # noqa: BLE001  (every clean-up gets its turn)
                pass

    def make_site(self, entries, version="3.1", description="新版本", base=None, list_body=None):
        layout = {"site": self.site.root, "program": self.box.program_dir,
                "base_url": base or self.site.url("/"), "entries": entries,
                "version": version, "description": description}
        if list_body is not None:
            layout["list_body"] = list_body
        return make_site.build(layout)

    def write_config(self, web=None, ver=None, stats=None):
        """The user copy of OrvoConfig.xml, as the bridge would have reconciled it."""
        os.makedirs(self.box.client_dir, exist_ok=True)
        text = orvo_config_text(ver or self.site.url("/version.xml"),
                                web_xml_url=web or self.site.url("/web_update.xml"),
                                stats_xml_url=stats or self.stats.url())
        with open(os.path.join(self.box.client_dir, "OrvoConfig.xml"), "w") as f:
            f.write(text)

    def set_uid(self, uid=UID):
        code, _ = self.box.regtool("set", "HKCU", UID_KEY, "uid", "sz", uid)
        assert code == 0

    def run(self, args, env=None, timeout=90):
        """OrvoAutoUpdate with these arguments: (exit code, stderr lines)."""
        program = os.path.join(self.box.program_dir, "OrvoAutoUpdate")
        r = subprocess.run([program] + list(args), env=env or self.box.env(), cwd=self.box.cwd,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, timeout=timeout)
        return r.returncode, r.stderr.decode("utf-8", "replace").split("\n")

    def fetched(self, skip=("/web_update.xml", "/version.xml")):
        """The paths nginx served, but for the list and the version document."""
        paths = [line[4].split(" ")[1] for line in self.site.access_lines()]
        return [p for p in paths if p not in skip]

    def datagrams(self):
        """The bridge's end's datagrams as (cmd, body bytes)."""
        return [(read_header(d)[1], d) for d in self.bridge.datagrams()]

    @staticmethod
    def offer(datagram):
        return body(datagram, pb.ORVO_AUTO_UPDATE_STATUS)


def sanitizer_reports(lines):
    return [line for line in lines if any(m in line for m in SANITIZER_MARKS)]


def snapshot(root, skip=()):
    """Every file and folder under `root` (but those under `skip`) with its content's digest."""
    out = {}
    for d, dirs, files in os.walk(root):
        if any(d == s or d.startswith(s + os.sep) for s in skip):
            dirs[:] = []
            continue
        for name in dirs:
            out[os.path.join(d, name)] = "<dir>"
        for name in files:
            p = os.path.join(d, name)
            try:
                with open(p, "rb") as f:
                    out[p] = hashlib.md5(f.read()).hexdigest()
            except OSError:
                out[p] = "<unreadable>"
    return out


__all__ = ["Harness", "StatsServer", "UID", "UPDATE_ID", "H", "check_signed", "launch_line",
           "sanitizer_reports", "snapshot"]
