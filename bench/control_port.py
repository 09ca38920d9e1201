#!/usr/bin/env python3
"""Control-port benchmark: the live service (in our runner, optimised build) against nginx
serving the same bytes as the version page. wrk with the same settings for each target; one
table with requests per second, p50/p99 latency and our ratio to nginx. Not run in CI.

    bench/control_port.py [BIN_DIR]     (default: build-bench/bin)"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "testing", "python"))
from nginx_site import NginxSite  # noqa: E402

WRK = ["wrk", "-t1", "-c16", "-d10s", "--latency"]
VERSION_PAGE = (b"<html><head><title>runtime_info</title><body leftmargin=0 rightmargin=0 topmargin=0 "
                b"bottommargin=0>21</body></html>\n")
CREATE = ("http://127.0.0.1:32768/?cmd=create&broker=127.0.0.2:9000&tracker=127.0.0.2:9001"
          "&time_server=127.0.0.2:9002&http_source=http://127.0.0.2:9003/live/&dts=127.0.0.2:9004"
          "&program_id=bench&stream_id=s1")


def to_ms(text):
    m = re.fullmatch(r"([\d.]+)(us|ms|s)", text)
    value, unit = float(m.group(1)), m.group(2)
    return value / 1000 if unit == "us" else value * 1000 if unit == "s" else value


def run_wrk(url):
    out = subprocess.run(WRK + [url], capture_output=True, text=True, timeout=120).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p50 = to_ms(re.search(r"^\s+50%\s+(\S+)", out, re.M).group(1))
    p99 = to_ms(re.search(r"^\s+99%\s+(\S+)", out, re.M).group(1))
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)|Socket errors: .*", out)
    return rps, p50, p99, errors.group(0) if errors else ""


def wait_port(port, timeout=20):
    import socket
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def main():
    bin_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build-bench", "bin")
    if wait_port(32768, timeout=0.5):
        sys.exit("port 32768 is in use: stop the other service first")
    # What the service prints would only fill a pipe: it goes nowhere.
    # Its firewall records go to a store of the benchmark's own.
    registry = tempfile.mkdtemp(prefix="orvo-bench-registry-")
    runner = subprocess.Popen([os.path.join(bin_dir, "livepeer_runner"), "--commands"], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                              env=dict(os.environ, ORVO_REGISTRY_DIR=registry))
    try:
        runner.stdin.write("start\n")
        runner.stdin.flush()
        if runner.stdout.readline().strip() != "start -> ok" or not wait_port(32768):
            sys.exit("the service did not start")
        subprocess.run(["curl", "-sS", "--max-time", "5", CREATE], capture_output=True, check=True)
        with NginxSite({"version.html": VERSION_PAGE}) as web:
            rows = [
                ("control port: query_version", run_wrk("http://127.0.0.1:32768/?cmd=query_version")),
                ("control port: query_state (xml)",
                 run_wrk("http://127.0.0.1:32768/?cmd=query_state&program_id=bench&stream_id=s1")),
                ("nginx: static version page", run_wrk(web.url("version.html"))),
            ]
    finally:
        if runner.poll() is None:
            runner.stdin.write("stop\nquit\n")
            runner.stdin.flush()
            try:
                runner.wait(timeout=30)
            except subprocess.TimeoutExpired:
                runner.kill()
        shutil.rmtree(registry, ignore_errors=True)
    reference = rows[-1][1][0]
    print(f"wrk {' '.join(WRK[1:])}")
    print(f"{'target':34} {'req/s':>10} {'p50 ms':>8} {'p99 ms':>8} {'vs nginx':>9}  notes")
    for name, (rps, p50, p99, notes) in rows:
        print(f"{name:34} {rps:10.0f} {p50:8.3f} {p99:8.3f} {rps / reference:8.2f}x  {notes}")


if __name__ == "__main__":
    main()
