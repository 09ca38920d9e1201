#!/usr/bin/python3
"""A client program of the shell bridge, for tests and as the Flash container stand-in OrvoSWFC.

Started by the bridge with the launch command line as argv[1..]:
    ServiceIP:127.0.0.1;ServicePort:<port>;ModuleGUID:<id>;FlashName:tv;ProcessID:<pid>
It re-joins argv[1..] with spaces and finds the keys in order, each value running to the next
";" (ProcessID: to the end of the line). Then it registers with ORVO_STATS_OK under its module id
and stays until ORVO_QUIT or SIGTERM (exit 0), or until the bridge's process is gone.

Everything it sees goes, one JSON object per line, to "<own file name>.records" beside itself:
    {"event": "start", "argv": [...], "pid": n, "ppid": n, "fds": [0, 1, 2]}
    {"event": "registered"} / {"event": "show"} / {"event": "parsed_xml", "hex": "..."}
    {"event": "quit"} / {"event": "quit_ignored"} / {"event": "sigterm"} / {"event": "exit"}
Side files beside itself, read when needed (all clients share the shell's environment, so files
select the behaviour):
    <name>.ignore_quit   present: ORVO_QUIT is recorded and ignored
    <name>.offer         JSON {"version", "description", "exe", "mandatory"}: sent as
                         ORVO_AUTOUPDATE_STATUS once registered
    <name>.lifetime      seconds it stays at most (default 300), for runs longer than a test
It writes nothing to its standard streams, which it shares with the shell.
"""
import json
import os
import select
import signal
import socket
import sys
import time

STATS_OK, BYE, QUIT, AUTOUPDATE_STATUS, TV_HIDEORSHOW, PARAM_PARSE_XML = 2, 3, 4, 8, 9, 10
ACT_SET, ACT_RETURN = 1, 3
LIFETIME = 300  # seconds: a stray client never outlives a test run by much

HERE = os.path.dirname(os.path.abspath(__file__))
NAME = os.path.basename(__file__)
RECORDS = os.path.join(HERE, NAME + ".records")


def lifetime():
    try:
        with open(os.path.join(HERE, NAME + ".lifetime")) as f:
            return float(f.read())
    except (OSError, ValueError):
        return LIFETIME


def record(obj):
    with open(RECORDS, "a") as f:
        f.write(json.dumps(obj) + "\n")


def varint(n):
    n &= (1 << 64) - 1
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        out.append(b | 0x80 if n else b)
        if not n:
            return bytes(out)


def header(id_, cmd, act):
    return b"\x08" + varint(id_) + b"\x10" + varint(cmd) + b"\x18" + varint(act)


def read_header(data):
    """(id, cmd, act) of a datagram's first fields; missing ones are None."""
    fields = {}
    i = 0
    while i < len(data) and len(fields) < 3:
        tag = data[i]
        i += 1
        if tag & 7 != 0:
            break
        value, shift = 0, 0
        while i < len(data):
            b = data[i]
            i += 1
            value |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                break
        fields[tag >> 3] = value
    return fields.get(1), fields.get(2), fields.get(3)


def parse_keys(line):
    values = {}
    pos = 0
    for key in ("ServiceIP:", "ServicePort:", "ModuleGUID:", "ProcessID:"):
        at = line.find(key, pos)
        if at < 0:
            return None
        start = at + len(key)
        end = len(line) if key == "ProcessID:" else line.find(";", start)
        if end < 0:
            end = len(line)
        values[key[:-1]] = line[start:end]
        pos = at
    return values


def open_fds():
    fds = []
    for name in os.listdir("/proc/self/fd"):
        fd = int(name)
        try:
            os.readlink("/proc/self/fd/%d" % fd)  # the listing's own descriptor is closed now
        except OSError:
            continue
        fds.append(fd)
    return sorted(fds)


def main():
    record({"event": "start", "argv": sys.argv, "pid": os.getpid(), "ppid": os.getppid(),
            "fds": open_fds()})

    def on_term(signum, frame):
        record({"event": "sigterm"})
        record({"event": "exit"})
        sys.exit(0)

    signal.signal(signal.SIGTERM, on_term)
    keys = parse_keys(" ".join(sys.argv[1:]))
    if keys is None:
        record({"event": "exit", "reason": "bad command line"})
        return 1
    server = (keys["ServiceIP"], int(keys["ServicePort"]))
    module_id = int(keys["ModuleGUID"])
    parent = os.getppid()

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    deadline = time.monotonic() + lifetime()
    registered = False
    for _ in range(50):
        sock.sendto(header(module_id, STATS_OK, ACT_SET), server)
        ready, _, _ = select.select([sock], [], [], 0.2)
        if ready:
            data = sock.recv(2048)
            if read_header(data)[1:] == (STATS_OK, ACT_RETURN):
                registered = True
                break
    if not registered:
        record({"event": "exit", "reason": "no reply to STATS_OK"})
        return 1
    record({"event": "registered", "port": sock.getsockname()[1]})

    offer_path = os.path.join(HERE, NAME + ".offer")
    if os.path.exists(offer_path):
        with open(offer_path) as f:
            offer = json.load(f)

        def text(field, value):
            data = value.encode("gbk")
            return bytes([field << 3 | 2]) + varint(len(data)) + data

        body = (b"\x08" + varint(1 if offer.get("mandatory") else 0) +
                text(2, offer["version"]) + text(3, offer["description"]) +
                text(4, offer["exe"]))
        sock.sendto(header(module_id, AUTOUPDATE_STATUS, ACT_SET) + body, server)
        record({"event": "offer_sent"})

    while time.monotonic() < deadline:
        if os.getppid() != parent:
            record({"event": "exit", "reason": "the bridge's process is gone"})
            return 0
        ready, _, _ = select.select([sock], [], [], 0.2)
        if not ready:
            continue
        data = sock.recv(2048)
        _, cmd, act = read_header(data)
        if cmd == QUIT and act == ACT_SET:
            if os.path.exists(os.path.join(HERE, NAME + ".ignore_quit")):
                record({"event": "quit_ignored"})
                continue
            record({"event": "quit"})
            record({"event": "exit"})
            return 0
        if cmd == TV_HIDEORSHOW:
            record({"event": "show"})
        elif cmd == PARAM_PARSE_XML:
            record({"event": "parsed_xml", "hex": data.hex()})
    record({"event": "exit", "reason": "lifetime over"})
    return 0


if __name__ == "__main__":
    sys.exit(main())
