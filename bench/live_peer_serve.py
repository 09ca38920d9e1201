#!/usr/bin/python3
"""Live peer serving benchmark, on loopback: the service in our runner holds eight segments of 2-4
MiB from the demo source (all fetched from its nginx first); N = 1, 4 and 16 fake peers
(testing/live_peer.py "loop", one process each) then ask it for whole segments (kind 3) in turn
for 20 s, acknowledging each block and checking each segment's MD5 once. The reference, in the same
invocation: nginx (one worker, sendfile on, access log off) serving the same files to N Python
clients that GET them in turn on keep-alive connections for 20 s (MD5 checked once).

Printed per N and server: MB/s (10^6 bytes), server CPU ms per MB (utime + stime from procfs over
the 20 s), client CPU ms per MB (all clients together), the server's peak RSS (VmHWM), and our MB/s
as a share of nginx's. Not run in CI.

    bench/live_peer_serve.py [BIN_DIR]     (default: build-bench/bin)"""
import hashlib
import http.client
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TESTING = os.path.normpath(os.path.join(HERE, "..", "testing"))
sys.path.insert(0, HERE)
sys.path.insert(0, TESTING)
sys.path.insert(0, os.path.join(TESTING, "python"))

from bench_support import PYTHON, children, cpu_seconds, peak_rss_kib  # noqa: E402
from demo_source import DemoSource  # noqa: E402
from live_demo import control, runtime_page  # noqa: E402
from live_peer import timed_fetches  # noqa: E402
from live_segment_fetch import make_flv  # noqa: E402
from nginx_site import NginxSite  # noqa: E402
from orvo_testing import Proc, wait_ports_free, wait_until  # noqa: E402

MB = 1000 * 1000
SEGMENTS = 8
SECONDS = 20.0
CLIENTS = (1, 4, 16)
PROGRAM, STREAM = "bench", "peers"
PARAMETERS = ("[global_config]\ncache_interval = 4\n[/global_config]\n"
              "[time_server]\naccess_interval = 1000\n[/time_server]\n"
              "[download_info]\ncache_count = 40\n[/download_info]\n")


def http_client(host, port, digests, seconds):
    """One reference client: GETs the files in turn on one keep-alive connection."""
    conn = http.client.HTTPConnection(host, port, timeout=30)

    def get(path):
        conn.request("GET", path)
        return conn.getresponse().read()
    result = timed_fetches(get, sorted(digests), digests, seconds)
    print(json.dumps(result), flush=True)
    return 1 if "error" in result else 0


def server_cpu(pids):
    return sum(cpu_seconds(p) for p in pids)


def run_clients(argvs, server_pids):
    """Starts the clients at once; (bytes, client CPU ms, server CPU s over their run)."""
    cpu0 = server_cpu(server_pids)
    procs = [subprocess.Popen(a, stdout=subprocess.PIPE, text=True) for a in argvs]
    results = []
    for p in procs:
        out, _ = p.communicate(timeout=SECONDS + 120)
        lines = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
        if p.returncode != 0 or not lines or "error" in lines[-1]:
            raise RuntimeError("a client failed: %r" % lines)
        results.append(lines[-1])
    cpu1 = server_cpu(server_pids)
    return sum(r["bytes"] for r in results), sum(r["cpu_ms"] for r in results), cpu1 - cpu0


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--http-client":
        host, port, seconds = sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
        digests = json.loads(sys.argv[5])
        return http_client(host, port, digests, seconds)
    bin_dir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build-bench/bin")
    work = tempfile.mkdtemp(prefix="orvo-bench-peers-")
    rows = []
    try:
        taken = wait_ports_free((32768, 1936, 20800), timeout=10)
        if taken:
            raise RuntimeError("ports %s are in use" % taken)
        flv = make_flv(os.path.join(work, "media.flv"), SEGMENTS)
        os.makedirs(os.path.join(work, "source"))
        with DemoSource(PARAMETERS, lead=SEGMENTS, window=SEGMENTS, work=os.path.join(work, "source"), flv=flv) \
                as source:
            packaged = os.path.join(source.work, "packaged")
            files = {s["start_frame"]: os.path.join(packaged, source.listing["path"], s["name"])
                     for s in source.listing["segments"]}
            sizes = [os.path.getsize(p) for p in files.values()]
            env = dict(os.environ, ORVO_REGISTRY_DIR=os.path.join(work, "registry"))
            runner = Proc([os.path.join(bin_dir, "livepeer_runner")], env=env)
            try:
                runner.expect("running")
                source.add(PROGRAM, STREAM)
                if not control(source.create_query(PROGRAM, STREAM)):
                    raise RuntimeError("the service did not take the stream")
                if not wait_until(lambda: runtime_page(PROGRAM, STREAM).get("all_finished_files") == str(SEGMENTS),
                                  timeout=120, step=0.5):
                    raise RuntimeError("the service did not fetch the segments: %r" % runtime_page(PROGRAM, STREAM))
                for n in CLIENTS:
                    argv = [PYTHON, os.path.join(TESTING, "live_peer.py"), "loop", "--target", "127.0.0.1:20800",
                            "--ids", "%s/%s" % (STREAM, PROGRAM), "--packaged", packaged, "--seconds", str(SECONDS)]
                    got, client_ms, server_s = run_clients([argv] * n, [runner.p.pid])
                    rows.append((n, "service", got, server_s, client_ms, peak_rss_kib(runner.p.pid)))
            finally:
                runner.stop()
            site_files = {"seg/%d.dat" % s: open(p, "rb").read() for s, p in files.items()}
            digests = {"/" + k: hashlib.md5(v).hexdigest() for k, v in site_files.items()}
            with NginxSite(site_files) as site:
                pids = [site.proc.pid] + children(site.proc.pid)
                for n in CLIENTS:
                    argv = [PYTHON, os.path.abspath(__file__), "--http-client", "127.0.0.1", str(site.port),
                            str(SECONDS), json.dumps(digests)]
                    got, client_ms, server_s = run_clients([argv] * n, pids)
                    rss = max(peak_rss_kib(p) for p in pids)
                    rows.append((n, "nginx", got, server_s, client_ms, rss))
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print("%d segments of %.1f-%.1f MiB; kind-3 request, answer, ack per segment against GET on "
          "keep-alive; %d s per run" % (SEGMENTS, min(sizes) / 2 ** 20, max(sizes) / 2 ** 20, SECONDS))
    print("%-4s %-8s %9s %14s %14s %13s %8s" % ("N", "server", "MB/s", "server ms/MB", "client ms/MB",
                                                "peak RSS MiB", "ours"))
    by = {(n, who): (got, srv, cli, rss) for n, who, got, srv, cli, rss in rows}
    for n in CLIENTS:
        for who in ("service", "nginx"):
            got, srv, cli, rss = by[(n, who)]
            mb = got / MB
            share = ""
            if who == "service":
                share = "%.2f" % ((got / by[(n, "nginx")][0]) if by[(n, "nginx")][0] else 0)
            print("%-4d %-8s %9.1f %14.2f %14.2f %13.1f %8s" % (n, who, mb / SECONDS, srv * 1000 / mb,
                                                             cli / mb, rss / 1024, share))
    return 0


if __name__ == "__main__":
    sys.exit(main())
