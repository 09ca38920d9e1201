#!/usr/bin/python3
"""Bad bytes for the local RTMP service, from a table of cases over raw sockets.

Each case opens its own connection, sends its bytes and checks how the connection ends:
"answered" (the command got its answer), "silent" (nothing came back and the connection stays
open), "dropped" (the service closed it) and so on. After every case the service must still
answer a fresh player, and a caller-supplied check (for instance: a real player's output grew)
must hold.

    rtmp_bad_input.py PORT [APP STREAM [PID]]

prints one line per case and "N passed, N failed"; with PID it also checks that 1000
createStreams leave the resident memory flat."""
import os
import random
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "python"))
from orvo_testing import held_up  # noqa: E402

WAIT = 3.0  # seconds for an answer that should come
SETUP_WAIT = 15.0  # the handshake of a fresh connection, on a machine busy with other tests
QUIET = 0.7  # seconds of silence that count as "no answer"
# While run_table runs: an orvo_testing.CpuWait of the service, whose waits for a CPU the waits for
# what should come (an answer, a drop) allow on top of WAIT.
table_cpu_wait = None
# While run_table runs: the service's pid, whose threads a handshake late beyond WAIT describes.
table_pid = None


# --- AMF0 and chunks -------------------------------------------------------------------------------

def s(text):
    b = text.encode()
    return b"\x02" + struct.pack(">H", len(b)) + b


def n(value):
    return b"\x00" + struct.pack(">d", value)


def prop(name):
    b = name.encode()
    return struct.pack(">H", len(b)) + b


def obj(pairs):
    return b"\x03" + pairs + b"\x00\x00\x09"


NULL = b"\x05"


def connect_body(app="demo", transaction=1.0):
    return s("connect") + n(transaction) + obj(prop("app") + s(app) + prop("flashVer") + s("LNX 9,0,124,2"))


def message(cs, msg_type, body, msid=0, chunk=128, timestamp=0, extended=None):
    """A format-0 message cut into chunks of `chunk` bytes."""
    ts_field = 0xFFFFFF if extended is not None else timestamp
    out = bytes([cs & 0x3F]) + ts_field.to_bytes(3, "big") + len(body).to_bytes(3, "big") + bytes([msg_type])
    out += struct.pack("<I", msid)
    if extended is not None:
        out += extended
    for i in range(0, max(len(body), 1), chunk):
        if i:
            out += bytes([0xC0 | (cs & 0x3F)])
        out += body[i:i + chunk]
    return out


class Conn:
    """One raw connection with a reader of the server's chunks."""

    def __init__(self, port):
        self.port = port
        self.late = ""  # what the service was doing while a handshake was late
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = bytearray()
        self.closed = False
        self.chunk = 128
        self.streams = {}
        self.messages = []  # (chunk stream, type, message stream, payload)
        self.handshake_bytes = 0

    def send(self, data):
        try:
            self.sock.sendall(data)
            return True
        except OSError:
            self.closed = True
            return False

    def read(self, timeout):
        """Reads for up to `timeout` seconds; stops early at a close."""
        deadline = time.monotonic() + timeout
        while not self.closed:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                break
            except OSError:
                self.closed = True
                break
            if not data:
                self.closed = True
                break
            self.buf += data
            self._parse()

    def read_until(self, predicate, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while not predicate() and not self.closed and time.monotonic() < deadline:
            self.read(min(0.2, max(0.01, deadline - time.monotonic())))
        return predicate()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def handshake(self, step=None):
        c0c1 = b"\x03" + bytes(random.getrandbits(8) for _ in range(1536))
        if step:
            for i in range(len(c0c1)):
                self.send(c0c1[i:i + 1])
        else:
            self.send(c0c1)
        self.handshake_bytes = 3073
        if not self._setup_wait(lambda: self.handshake_bytes == 0):
            return False
        c2 = bytes(1536)
        if step:
            for i in range(len(c2)):
                self.send(c2[i:i + 1])
        else:
            self.send(c2)
        # The three control messages.
        return self._setup_wait(lambda: len(self.messages) >= 3)

    def _setup_wait(self, predicate):
        """read_until for SETUP_WAIT; past WAIT, what the service's threads were doing goes into
        `late`, then once more if the wait runs out."""
        start = time.monotonic()
        if self.read_until(predicate, WAIT) or self.closed:
            return predicate()
        pid = table_pid
        if pid:
            self.late += "after %.1f s:\n%s\n" % (time.monotonic() - start, held_up(pid, self.port))
        done = self.read_until(predicate, max(0.0, start + SETUP_WAIT - time.monotonic()))
        if pid:
            self.late += ("answered after %.1f s" % (time.monotonic() - start) if done else
                          "after %.1f s:\n%s" % (time.monotonic() - start, held_up(pid, self.port)))
        return done

    def _parse(self):
        buf, at = self.buf, 0
        if self.handshake_bytes:
            take = min(self.handshake_bytes, len(buf))
            self.handshake_bytes -= take
            at = take
        while at < len(buf):
            fmt, cs = buf[at] >> 6, buf[at] & 0x3F
            hsize = (12, 8, 4, 1)[fmt]
            if len(buf) - at < hsize:
                break
            st = self.streams.setdefault(cs, {"len": 0, "type": 0, "msid": 0, "data": []})
            length, mtype, msid = st["len"], st["type"], st["msid"]
            if fmt <= 1:
                length = int.from_bytes(buf[at + 4:at + 7], "big")
                mtype = buf[at + 7]
            if fmt == 0:
                msid = struct.unpack("<I", buf[at + 8:at + 12])[0]
            have = sum(len(p) for p in st["data"])
            part = min(self.chunk, length - have)
            if len(buf) - at < hsize + part:
                break
            st.update(len=length, type=mtype, msid=msid)
            st["data"].append(bytes(buf[at + hsize:at + hsize + part]))
            at += hsize + part
            if have + part == length:
                payload, st["data"] = b"".join(st["data"]), []
                if mtype == 1 and len(payload) >= 4:
                    self.chunk = struct.unpack(">I", payload[:4])[0]
                self.messages.append((cs, mtype, msid, payload))
        del buf[:at]

    def results(self):
        """Command answers ("_result") received so far."""
        return [m for m in self.messages if m[1] == 20 and m[3][3:10] == b"_result"]

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


# --- the table --------------------------------------------------------------------------------------

def connected(port):
    c = Conn(port)
    if not c.handshake():
        c.close()
        raise AssertionError("handshake not answered" + (" (%s)" % c.late if c.late else ""))
    c.messages.clear()
    return c


def wait_for(c, predicate, cpu_wait=None):
    """Reads until `predicate` holds, for WAIT; with `cpu_wait` (an orvo_testing.CpuWait of the
    service; table_cpu_wait by default), WAIT of the time the service was not kept waiting for a
    CPU, SETUP_WAIT at the most in all. Answers the seconds added to WAIT."""
    cpu_wait = cpu_wait or table_cpu_wait
    start = time.monotonic()
    waited = 0.0
    while not c.read_until(predicate, max(0.0, start + WAIT + waited - time.monotonic())):
        if c.closed or cpu_wait is None:
            break
        more = cpu_wait.during(start * 1000, time.monotonic() * 1000, (SETUP_WAIT - WAIT) * 1000) / 1000
        if more <= waited:
            break
        waited = more
    return waited


def cpu_note(waited):
    return f", {waited:.1f} s of the wait the service waited for a CPU" if waited else ""


def expect_answer(c, count=1, cpu_wait=None):
    """`count` results within WAIT (see wait_for)."""
    answered = lambda: len(c.results()) >= count
    waited = wait_for(c, answered, cpu_wait)
    if not answered():
        return (f"no answer ({len(c.results())} of {count})" + (", dropped" if c.closed else "")
                + cpu_note(waited))
    return "answered"


def expect_silent(c):
    c.read(QUIET)
    if c.closed:
        return "dropped"
    return "silent" if not c.messages else f"sent {len(c.messages)} messages"


def expect_dropped(c, cpu_wait=None):
    waited = wait_for(c, lambda: c.closed, cpu_wait)
    return "dropped" if c.closed else "still open" + cpu_note(waited)


def case_close_early(port, app, stream):
    c = Conn(port)
    c.send(b"\x03" + bytes(1000))
    c.sock.shutdown(socket.SHUT_WR)
    c.handshake_bytes = 3073  # counts an answer, should one come
    c.read(QUIET)
    got = 3073 - c.handshake_bytes + len(c.buf) + len(c.messages)
    c.close()
    return "nothing sent" if got == 0 else f"sent {got} bytes"


def case_c0c1_then_silence(port, app, stream):
    c = Conn(port)
    c.send(b"\x03" + bytes(1536))
    c.handshake_bytes = 3073
    wait_for(c, lambda: c.handshake_bytes == 0)
    answered = c.handshake_bytes == 0
    c.read(QUIET)
    result = "answered, waiting" if answered and not c.closed and not c.buf else "other"
    c.close()
    return result


def case_handshake_bytewise(port, app, stream):
    c = Conn(port)
    if not c.handshake(step=True):
        return "handshake failed"
    c.messages.clear()
    c.send(message(3, 20, connect_body(app)))
    r = expect_answer(c)
    c.close()
    return r


def case_random_64k(port, app, stream):
    c = Conn(port)
    c.send(b"\x03" + os.urandom(65535))
    c.handshake_bytes = 3073
    wait_for(c, lambda: c.handshake_bytes == 0)
    answered = c.handshake_bytes == 0
    c.read(QUIET)
    c.close()
    return "answered, then dropped or waiting" if answered else "not answered"


def after_handshake(send_bytes, check):
    def run(port, app, stream):
        c = connected(port)
        c.send(send_bytes(app, stream))
        r = check(c, app, stream)
        c.close()
        return r
    return run


def check_dropped(c, app, stream):
    return expect_dropped(c)


def check_silent(c, app, stream):
    return expect_silent(c)


def check_then_connect(c, app, stream):
    """Nothing answered to the bad part; a following connect is."""
    c.read(QUIET)
    if c.closed:
        return "dropped"
    if c.results():
        return "answered the bad part"
    c.send(message(3, 20, connect_body(app)))
    return expect_answer(c)


def check_answered(c, app, stream):
    return expect_answer(c)


def check_then_create_stream(c, app, stream):
    c.read(QUIET)
    if c.closed:
        return "dropped"
    if c.results():
        return "answered the bad part"
    c.send(message(3, 20, s("createStream") + n(2) + NULL))
    return expect_answer(c)


def chunk_size_case(size, applies):
    def send(app, stream):
        body = connect_body(app)
        cut = min(size, 1 << 20) if applies else 128
        return message(2, 1, struct.pack(">I", size)) + message(3, 20, body, chunk=cut)
    return after_handshake(send, check_answered)


def amf_case(body):
    return after_handshake(lambda app, stream: message(3, 20, body), check_then_create_stream)


def nested(depth, strict):
    out = s("connect") + n(1)
    out += (b"\x0a\x00\x00\x00\x01" if strict else b"\x03\x00\x01a") * depth + NULL
    if not strict:
        out += b"\x00\x00\x09" * depth
    return out


def case_connect_on_chunk_stream_0(port, app, stream):
    c = connected(port)
    c.send(message(0, 20, connect_body(app)))
    r = expect_answer(c)
    if r == "answered" and c.results()[0][0] != 0:
        r = f"answered on chunk stream {c.results()[0][0]}"
    c.close()
    return r


def case_play_without_string(port, app, stream):
    c = connected(port)
    c.send(message(3, 20, connect_body(app)))
    expect_answer(c)
    c.messages.clear()
    c.send(message(8, 20, s("play") + n(0) + NULL + n(5), msid=1))
    r = expect_silent(c)
    c.close()
    return r


def case_play_unknown(port, app, stream):
    c = connected(port)
    c.send(message(3, 20, connect_body(app)) + message(3, 20, s("createStream") + n(2) + NULL))
    expect_answer(c, 2)
    c.send(message(8, 20, s("play") + n(0) + NULL + s(stream + "-unknown"), msid=1))
    r = expect_dropped(c)
    c.close()
    return r


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def case_many_create_streams(pid):
    def run(port, app, stream):
        c = connected(port)
        before = rss_kb(pid) if pid else 0
        for _ in range(10):  # in rounds, reading as we go
            c.send(b"".join(message(3, 20, s("createStream") + n(i) + NULL) for i in range(100)))
            c.read(0.05)
        ok = c.read_until(lambda: len(c.results()) >= 1000, timeout=20)
        grown = (rss_kb(pid) - before) if pid else 0
        c.close()
        if not ok:
            return f"{len(c.results())} answers"
        if grown > 8 * 1024:
            return f"memory grew by {grown} kB"
        return "1000 answers"
    return run


def cases(pid=None):
    """(name, run(port, app, stream) -> outcome, expected outcome)."""
    ext = lambda with_bytes: lambda app, stream: message(3, 20, connect_body(app), extended=b"\0\0\0\0" if with_bytes else b"")
    table = [
        ("handshake: close before 1537 bytes", case_close_early, "nothing sent"),
        ("handshake: C0 + C1, then silence", case_c0c1_then_silence, "answered, waiting"),
        ("handshake: one byte per send", case_handshake_bytewise, "answered"),
        ("handshake: 64 KiB of random bytes", case_random_64k, "answered, then dropped or waiting"),
        ("chunk: format 3 on a fresh chunk stream", after_handshake(lambda a, st: b"\xc7\x00\x00", check_dropped), "dropped"),
        ("chunk: format 2 on a fresh chunk stream", after_handshake(lambda a, st: b"\x87\x00\x00\x00", check_dropped), "dropped"),
        ("chunk: connect on chunk stream 0", case_connect_on_chunk_stream_0, "answered"),
        ("chunk: extended timestamp with its 4 bytes", after_handshake(ext(True), check_answered), "answered"),
        ("chunk: extended timestamp without its 4 bytes", after_handshake(ext(False), check_silent), "silent"),
        ("chunk: message length above 1 MiB", after_handshake(
            lambda a, st: bytes([3]) + bytes(3) + (0x100001).to_bytes(3, "big") + b"\x14" + bytes(4), check_dropped), "dropped"),
    ]
    for t in (1, 4, 17, 18, 20):
        table.append((f"chunk: zero-length message of type {t}",
                      after_handshake(lambda a, st, t=t: message(3, t, b""), check_then_connect), "answered"))
    for size in (1, 4096, 20481, 65536, 0x7FFFFFFF):
        table.append((f"chunk size {size} applies", chunk_size_case(size, True), "answered"))
    for size in (0, 0x80000000, 0xFFFFFFFF):
        table.append((f"chunk size {size:#x} ignored", chunk_size_case(size, False), "answered"))
    table.append(("chunk size: 2-byte payload ignored", after_handshake(
        lambda a, st: message(2, 1, b"\x00\x01") + message(3, 20, connect_body(a)), check_answered), "answered"))
    bodies = [
        ("empty body", b""),
        ("first byte not 02", b"\x03" + s("connect")[1:] + n(1)),
        ("name running past the end", b"\x02\x00\x10con"),
        ("no first value", s("connect")),
        ("marker 9", s("connect") + b"\x09"),
        ("marker 13", s("connect") + b"\x0d"),
        ("marker 255", s("connect") + b"\xff"),
        ("truncated number", s("connect") + n(1)[:5]),
        ("truncated string", s("connect") + s("abcdef")[:5]),
        ("truncated date", s("connect") + b"\x0b\x01\x02\x03"),
        ("long-string length 0xFFFFFFF0", s("connect") + n(1) + b"\x0c\xff\xff\xff\xf0abc"),
        ("strict array of 0xFFFFFFFF elements", s("connect") + n(1) + b"\x0a\xff\xff\xff\xff" + NULL),
        ("object without its end marker", s("connect") + n(1) + b"\x03" + prop("app") + s("x")),
        ("10,000 nested objects", nested(10000, False)),
        ("10,000 nested strict arrays", nested(10000, True)),
    ]
    for name, body in bodies:
        table.append((f"amf0: {name}", amf_case(body), "answered"))
    table += [
        ("command: connect without app", after_handshake(
            lambda a, st: message(3, 20, s("connect") + n(1) + obj(prop("flashVer") + s("x"))), check_then_create_stream), "answered"),
        ("command: connect with a numeric app", after_handshake(
            lambda a, st: message(3, 20, s("connect") + n(1) + obj(prop("app") + n(5))), check_then_create_stream), "answered"),
        ("command: play without a string", case_play_without_string, "silent"),
        ("command: play of an unknown stream", case_play_unknown, "dropped"),
        ("command: 1000 createStreams", case_many_create_streams(pid), "1000 answers"),
    ]
    return table


def alive(port, app):
    """Whether a fresh player's connect is answered, and what the service was doing if its
    handshake came late."""
    c = connected(port)
    c.send(message(3, 20, connect_body(app)))
    ok = expect_answer(c) == "answered"
    c.close()
    return ok, c.late


def run_table(port, app="demo", stream="live", pid=None, after_each=None, log=print, cpu_wait=None):
    """Runs every case; returns the list of failures (empty when all passed). With `cpu_wait` (an
    orvo_testing.CpuWait of the service) a wait for an answer or a drop allows as much more as the
    service waited for a CPU meanwhile."""
    global table_cpu_wait, table_pid
    table_cpu_wait, table_pid = cpu_wait, pid
    try:
        return _run_table(port, app, stream, pid, after_each, log)
    finally:
        table_cpu_wait, table_pid = None, None


def _run_table(port, app, stream, pid, after_each, log):
    failures = []
    for name, run, want in cases(pid):
        try:
            got = run(port, app, stream)
        except Exception as e:  # a case that blew up is a failure, not the end of the table
            got = f"error: {e!r}"
        problems = []
        if got != want:
            problems.append(f"ended {got!r}, want {want!r}")
        late = ""
        try:
            answers, late = alive(port, app)
        except AssertionError as e:
            answers = False
            problems.append("a fresh connection: %s" % e)
        if not answers:
            problems.append("service no longer answers")
        if after_each:
            extra = after_each()
            if extra:
                problems.append(extra)
        log(("ok   " if not problems else "FAIL ") + name + ("" if not problems else ": " + "; ".join(problems)))
        if late and not problems:
            log("     a fresh connection's handshake was late: " + late)
        if problems:
            failures.append((name, problems))
    return failures


def main(argv):
    if len(argv) < 2:
        print(__doc__)
        return 2
    port = int(argv[1])
    app = argv[2] if len(argv) > 2 else "demo"
    stream = argv[3] if len(argv) > 3 else "live"
    pid = int(argv[4]) if len(argv) > 4 else None
    failures = run_table(port, app, stream, pid)
    total = len(cases(pid))
    print(f"{total - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
