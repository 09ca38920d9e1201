"""nginx with a configuration of its own in a temporary folder: daemon off, one process,
keep-alive, gzip off, listening at a free port of 127.0.0.1 (or of the address given). Never the system's nginx service or
its configuration. Static files answer Range requests with 206. On request it also keeps an
access log of "$msec $request_time $status $http_range $request" lines, and serves the same
files under "/slow/" at limit_rate bytes per second and connection."""
import os
import shutil
import socket
import subprocess
import tempfile
import time

from orvo_testing import end_process

NGINX = "/usr/sbin/nginx"

CONFIG = """daemon off;
master_process off;
{user}
error_log {prefix}/error.log warn;
pid {prefix}/nginx.pid;
events {{ worker_connections 1024; }}
http {{
    log_format timed '$msec $request_time $status $http_range $request';
    {access_log}
    gzip off;
    sendfile on;
    keepalive_timeout 65;
    keepalive_requests 100000;
    client_body_temp_path {prefix}/tmp/body;
    proxy_temp_path {prefix}/tmp/proxy;
    fastcgi_temp_path {prefix}/tmp/fastcgi;
    uwsgi_temp_path {prefix}/tmp/uwsgi;
    scgi_temp_path {prefix}/tmp/scgi;
    types {{ text/html html htm; application/javascript js; }}
    default_type text/html;
    server {{
        listen {host}:{port};
        root {root};
        {slow}
    }}
}}
"""


def user_directive():
    """The "user" line of a test's nginx configuration. nginx started as root hands its folders to
    the user of that line, by default "nobody", whom a user namespace of ./test does not know:
    as root, nginx keeps to root. (With master_process off it never switches to that user, which
    such a namespace would refuse too.)"""
    return "user root root;" if os.geteuid() == 0 else ""


def free_port(hosts=("127.0.0.1",)):
    """A port that is free on every one of the loopback addresses `hosts` (each of them bound at once)."""
    for _ in range(50):
        socks = []
        try:
            first = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            socks.append(first)
            first.bind((hosts[0], 0))
            port = first.getsockname()[1]
            for host in hosts[1:]:
                other = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                socks.append(other)
                other.bind((host, port))
            return port
        except OSError:
            continue
        finally:
            for sock in socks:
                sock.close()
    raise RuntimeError("no port free on " + ", ".join(hosts))


def _answers(proc, port, hosts, deadline):
    while time.monotonic() < deadline and proc.poll() is None:
        try:
            for host in hosts:
                socket.create_connection((host, port), timeout=0.5).close()
            return True
        except OSError:
            time.sleep(0.02)
    return False


def launch_nginx(prefix, config_for_port, hosts=("127.0.0.1",), attempts=5, timeout=10.0):
    """Writes <prefix>/nginx.conf from config_for_port(port) for a port free on every host and
    starts nginx with it, until it answers on every host; returns (process, port). Another
    program may take the port between the probe and nginx's bind: then another port is tried."""
    conf = os.path.join(prefix, "nginx.conf")
    error_log = os.path.join(prefix, "error.log")
    for _ in range(attempts):
        port = free_port(hosts)
        with open(conf, "w") as f:
            f.write(config_for_port(port))
        proc = subprocess.Popen([NGINX, "-p", prefix, "-c", conf, "-e", error_log],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        if _answers(proc, port, hosts, time.monotonic() + timeout):
            return proc, port
        end_process(proc)
    try:
        with open(error_log) as f:
            tail = f.read()[-2000:]
    except OSError:
        tail = ""
    raise RuntimeError("nginx did not start: " + tail)


class NginxSite:
    """Serves the files given as {relative path: bytes} from a temporary root."""

    def __init__(self, files, access_log=False, limit_rate=None, host="127.0.0.1"):
        self.files = files
        self.host = host
        self.access_log = access_log
        self.limit_rate = limit_rate
        self.prefix = None
        self.root = None
        self.proc = None
        self.port = None

    def access_log_path(self):
        return os.path.join(self.prefix, "access.log")

    def access_lines(self):
        """The access log as (msec, request_time, status, range or "-", request) tuples."""
        out = []
        try:
            with open(self.access_log_path()) as f:
                for line in f:
                    if not line.endswith("\n"):
                        break  # still being written
                    parts = line.rstrip("\n").split(" ", 4)
                    if len(parts) == 5:
                        out.append((float(parts[0]), float(parts[1]), int(parts[2]), parts[3], parts[4]))
        except OSError:
            pass
        return out

    def url(self, path):
        return f"http://{self.host}:{self.port}/{path.lstrip('/')}"

    def start(self, timeout=10.0):
        self.prefix = tempfile.mkdtemp(prefix="orvo-nginx-")
        root = self.root = os.path.join(self.prefix, "root")
        os.makedirs(os.path.join(self.prefix, "tmp"))
        os.makedirs(root)
        for rel, data in self.files.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
        log = f"access_log {self.prefix}/access.log timed;" if self.access_log else "access_log off;"
        slow = (f"location /slow/ {{ alias {root}/; limit_rate {int(self.limit_rate)}; }}"
                if self.limit_rate else "")
        self.proc, self.port = launch_nginx(
            self.prefix, lambda port: CONFIG.format(user=user_directive(), prefix=self.prefix, host=self.host,
                                                    port=port, root=root, access_log=log, slow=slow),
            hosts=(self.host,), timeout=timeout)
        return self

    def stop(self):
        if self.proc:
            end_process(self.proc)
            self.proc = None
        if self.prefix:
            shutil.rmtree(self.prefix, ignore_errors=True)
            self.prefix = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
