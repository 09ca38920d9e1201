#!/usr/bin/env python3
"""Control-port benchmark: the live service (in our runner, optimised build) answering
"query_version" beside nginx serving the same bytes as a static page, five alternating rounds of
wrk with the same settings for each; requests per second, p50/p99 latency and our ratio to nginx.
The page nginx serves is the control port's own answer, fetched first, so both bodies are of the
same size; every answer of every round is compared with it (wrk_check.lua). Not run in CI.

    bench/control_port.py [BIN_DIR]     (default: build-bench/bin)"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "testing", "python"))
from bench_support import Column, alternate, machine, print_table  # noqa: E402
from nginx_site import NginxSite  # noqa: E402
from orvo_testing import port_open, wait_until  # noqa: E402

WRK = ["wrk", "-t1", "-c16", "-d5s", "--latency", "-s", os.path.join(HERE, "wrk_check.lua")]
VERSION = "http://127.0.0.1:32768/?cmd=query_version"
CREATE = ("http://127.0.0.1:32768/?cmd=create&broker=127.0.0.2:9000&tracker=127.0.0.2:9001"
          "&time_server=127.0.0.2:9002&http_source=http://127.0.0.2:9003/live/&dts=127.0.0.2:9004"
          "&program_id=bench&stream_id=s1")
COLUMNS = [Column("rps", "req/s", "%.0f"), Column("p50", "p50 ms", "%.3f"), Column("p99", "p99 ms", "%.3f")]


def to_ms(text):
    m = re.fullmatch(r"([\d.]+)(us|ms|s)", text)
    value, unit = float(m.group(1)), m.group(2)
    return value / 1000 if unit == "us" else value * 1000 if unit == "s" else value


def run_wrk(url, expected_path):
    out = subprocess.run(WRK + [url, "--", expected_path], capture_output=True, text=True, timeout=120).stdout
    checked = re.search(r"checked (\d+) wrong (\d+)", out)
    if not checked or int(checked.group(1)) == 0 or int(checked.group(2)) != 0:
        raise RuntimeError("answers from %s differ from the expected page:\n%s" % (url, out))
    errors = re.search(r"Socket errors: .*", out)
    if errors:
        raise RuntimeError("%s: %s" % (url, errors.group(0)))
    return {"rps": float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)),
            "p50": to_ms(re.search(r"^\s+50%\s+(\S+)", out, re.M).group(1)),
            "p99": to_ms(re.search(r"^\s+99%\s+(\S+)", out, re.M).group(1))}


def main():
    bin_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build-bench", "bin")
    if port_open(32768, timeout=0.5):
        sys.exit("port 32768 is in use: stop the other service first")
    started = machine()
    # What the service prints would only fill a pipe: it goes nowhere.
    # Its firewall records go to a store of the benchmark's own.
    work = tempfile.mkdtemp(prefix="orvo-bench-control-")
    runner = subprocess.Popen([os.path.join(bin_dir, "livepeer_runner"), "--commands"], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                              env=dict(os.environ, ORVO_REGISTRY_DIR=work))
    try:
        runner.stdin.write("start\n")
        runner.stdin.flush()
        if (runner.stdout.readline().strip() != "start -> ok"
                or not wait_until(lambda: port_open(32768, timeout=0.5), step=0.05)):
            sys.exit("the service did not start")
        # One stream, so that the service's loop also steps a download module, as in use.
        subprocess.run(["curl", "-sS", "--max-time", "5", CREATE], capture_output=True, check=True)
        with urllib.request.urlopen(VERSION, timeout=5) as answer:
            page = answer.read()
        expected = os.path.join(work, "version.html")
        with open(expected, "wb") as f:
            f.write(page)
        with NginxSite({"version.html": page}) as web:
            results = alternate([("control port", lambda: run_wrk(VERSION, expected)),
                                 ("nginx", lambda: run_wrk(web.url("version.html"), expected))])
    finally:
        if runner.poll() is None:
            runner.stdin.write("stop\nquit\n")
            runner.stdin.flush()
            try:
                runner.wait(timeout=30)
            except subprocess.TimeoutExpired:
                runner.kill()
        shutil.rmtree(work, ignore_errors=True)
    print("wrk %s; a %d-byte page; control port: query_version, nginx: the same bytes as a file"
          % (" ".join(WRK[1:5]), len(page)))
    summary = print_table(COLUMNS, results, started)
    ours, theirs = summary["control port"], summary["nginx"]
    print("control port / nginx: requests per second %.2f, p99 latency %.2fx"
          % (ours["rps"] / theirs["rps"], ours["p99"] / theirs["p99"]))


if __name__ == "__main__":
    main()
