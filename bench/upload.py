#!/usr/bin/python3
"""Upload benchmark: a 200 MiB random file through upload_cli (libUpload.so, optimised build) to
testing/upload_server.py on loopback, beside a plain TCP copy of the same file (socket.sendfile to a
python receiver that writes it out), and one line for 20 MiB with 1 % of the packets lost each
way (a lost packet holds its slot of the window for 2 s). The CPU seconds of each side tell
whether python is the limit. Not run in CI.

    bench/upload.py [BIN_DIR]     (default: build-bench/bin)"""
import os
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTING = os.path.join(HERE, "..", "testing")
sys.path.insert(0, TESTING)
from bench_support import PYTHON, cpu_seconds, run_reaped, start_fixture, stop_fixture  # noqa: E402
from media import write_random  # noqa: E402

MIB = 1024 * 1024

RECEIVER = r"""
import socket, sys
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(1)
print("port", s.getsockname()[1], flush=True)
c, _ = s.accept()
with open(sys.argv[1], "wb") as f:
    while True:
        data = c.recv(1 << 20)
        if not data:
            break
        f.write(data)
"""


def test_file(path, size):
    if os.path.exists(path) and os.path.getsize(path) == size:
        return path
    write_random(path + ".part", size, size)
    os.replace(path + ".part", path)
    return path


def upload(cli, local, work, *switches):
    """(seconds, cli CPU s, server CPU s) of one upload; the copy is checked."""
    root = tempfile.mkdtemp(dir=work)
    server, lines = start_fixture([PYTHON, os.path.join(TESTING, "upload_server.py"), "--root", root,
                                   "--no-log", *switches])
    try:
        before = cpu_seconds(server.pid)
        run = run_reaped([cli, "--timeout", "1200", "127.0.0.1", lines["port"], "bench", local, "up/b.flv"],
                         timeout=1300)
        server_cpu = cpu_seconds(server.pid) - before
    finally:
        stop_fixture(server)
    if os.path.getsize(os.path.join(root, "up", "b.flv")) != os.path.getsize(local):
        raise RuntimeError("the server's copy has another size")
    return run.wall, run.cpu, server_cpu


def tcp_copy(local, work):
    """Seconds of socket.sendfile to a python receiver."""
    out = os.path.join(work, "tcp.bin")
    receiver = subprocess.Popen([PYTHON, "-c", RECEIVER, out], stdout=subprocess.PIPE, text=True)
    port = int(receiver.stdout.readline().split()[1])
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", port)) as s, open(local, "rb") as f:
        s.sendfile(f)
    receiver.wait(timeout=300)
    wall = time.monotonic() - start
    if os.path.getsize(out) != os.path.getsize(local):
        raise RuntimeError("the TCP copy has another size")
    return wall


def main():
    bin_dir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build-bench/bin")
    cli = os.path.join(bin_dir, "upload_cli")
    cache = os.path.join(os.path.expanduser("~"), ".cache", "orvo-bench")
    os.makedirs(cache, exist_ok=True)
    big = test_file(os.path.join(cache, "upload-200m.bin"), 200 * MIB)
    small = test_file(os.path.join(cache, "upload-20m.bin"), 20 * MIB)
    with tempfile.TemporaryDirectory(prefix="orvo-bench-") as work:
        up_s, cli_cpu, server_cpu = upload(cli, big, work)
        tcp_s = tcp_copy(big, work)
        lossy_s, lossy_cli, lossy_server = upload(cli, small, work, "--loss", "0.01", "--seed", "1")
    print("%-44s %8s %9s %8s %11s" % ("200 MiB over loopback", "seconds", "MB/s", "cli CPU", "server CPU"))
    print("%-44s %8.2f %9.1f %8.2f %11.2f" % ("upload_cli -> upload_server.py", up_s, 200 * MIB / up_s / 1e6,
                                              cli_cpu, server_cpu))
    print("%-44s %8.2f %9.1f %8s %11s" % ("TCP sendfile -> python receiver", tcp_s, 200 * MIB / tcp_s / 1e6,
                                          "-", "-"))
    print("upload / TCP: %.3f of the TCP rate" % (tcp_s / up_s))
    print("%-44s %8.2f %9.1f %8.2f %11.2f" % ("20 MiB, 1 % loss each way", lossy_s, 20 * MIB / lossy_s / 1e6,
                                              lossy_cli, lossy_server))


if __name__ == "__main__":
    main()
