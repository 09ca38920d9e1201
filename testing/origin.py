"""An origin for the engine on loopback: nginx serving a folder and the index fixture as the engine's
index and name server, which knows the videos from their records. For the end-to-end tests and
the benchmarks; every wait is bounded."""
import ipaddress
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "python"))
from orvo_testing import Proc  # noqa: E402

PY = "/usr/bin/python3"


def record_of(path):
    """The index server's answer body for a file."""
    return subprocess.run([PY, os.path.join(HERE, "media.py"), "record", "--file", path],
                          check=True, capture_output=True, text=True, timeout=120).stdout


def tracker_answer(trackers):
    """The index server's tracker list body for [(group, "a.b.c.d", port)]."""
    entries = "".join("%d:%d:%d;" % (group, int(ipaddress.IPv4Address(ip)), port)
                      for group, ip, port in trackers)
    return '<div id="ovdata">count=%d||trackers=%s</div>' % (len(trackers), entries)


class Origin:
    """nginx serving `root` (its own files in <work>/nginx) and the index fixture answering
    `resources`, the entries {"match", "body"} of its config (written to <work>/index.json), and
    with `trackers` ([(group, address, port)]) the tracker list. Both listen on `listen` (default:
    nginx on its three loopback addresses, the index on 127.0.0.1); `wrap` turns each argv into the
    one to start (a namespace's command). Both stop at close(); a failed start stops what had
    started."""

    def __init__(self, root, work, resources, listen=None, trackers=None, wrap=None):
        self.nginx_work = os.path.join(work, "nginx")
        os.makedirs(self.nginx_work)
        config = os.path.join(work, "index.json")
        answers = {"resources": resources}
        if trackers is not None:
            answers["trackers"] = {"body": tracker_answer(trackers)}
        with open(config, "w") as f:
            json.dump(answers, f)
        self.host = listen or "127.0.0.1"
        wrap = wrap or (lambda argv: argv)
        listen_args = ["--listen", listen] if listen else []
        host_args = ["--host", listen] if listen else []
        self.procs = []
        try:
            self.nginx = Proc(wrap([PY, os.path.join(HERE, "nginx_runner.py"), "--root", root,
                                    "--workdir", self.nginx_work, *listen_args]))
            self.procs.append(self.nginx)
            self.nginx_port = int(self.nginx.expect("port ").split()[-1])
            self.nginx_log = self.nginx.expect("log ").split(" ", 1)[1].strip()
            self.index = Proc(wrap([PY, os.path.join(HERE, "index_server.py"), "--config", config,
                                    *host_args]))
            self.procs.append(self.index)
            self.index_port = int(self.index.expect("port ").split()[-1])
        except BaseException:
            self.close()
            raise

    def engine_env(self):
        """The engine's settings that point it at this origin (and its statistics nowhere)."""
        return {"ORVO_CORE_INDEX_SERVER": "http://%s:%d" % (self.host, self.index_port),
                "ORVO_CORE_NAME_SERVER": "http://%s:%d/ns?f=" % (self.host, self.index_port),
                "ORVO_CORE_STATS_HOST": "127.0.0.9"}

    def close_gate(self):
        """From now on nginx answers every GET of /g/<rest> with 403 (HEAD still answered)."""
        with open(os.path.join(self.nginx_work, "gate_closed"), "w"):
            pass

    def open_gate(self):
        """/g/<rest> serves <root>/v/<rest> again."""
        try:
            os.remove(os.path.join(self.nginx_work, "gate_closed"))
        except FileNotFoundError:
            pass

    def nginx_pid(self):
        """The one nginx process (master_process off: it is the worker)."""
        with open(os.path.join(self.nginx_work, "nginx.pid")) as f:
            return int(f.read())

    def close(self):
        for proc in reversed(self.procs):
            try:
                proc.finish(timeout=10)
            except Exception:
                proc.p.kill()
        self.procs = []
