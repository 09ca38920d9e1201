#!/usr/bin/python3
"""A stand-in for a live stream's NAT broker: one UDP and one TCP socket on the same address and port.

UDP: a keep-alive (39 bytes, code 100001) stores peer_id -> (its source, its 30-byte record).
TCP: a join (22 bytes, code 1000001: target peer_id, requester letter) finds the target's last
keep-alive, makes an 8-byte token and sends a notice (24 bytes, code 100002: requester letter,
token, the requester's address and port as seen on the join connection) from the UDP socket to
that source. A requester with letter F, I or R then gets listen_result 1 (code 1000004); any other
waits for the target's accept (18 bytes, code 1000002: token, letter), and then both get
peer_connecting (code 1000003) with the other's observed address, port and letter. An unknown
target gets listen_result 0.

Modes (--mode): normal; no_notice (the notice is not sent); result0 (every join gets result 0);
peer0 (peer_connecting names address 0); bad_code (an unknown code instead of an answer);
truncated (the first 12 bytes of peer_connecting, then nothing); oversized (a length of 17);
close (the join connection is closed after the join). --delay-ms: the wait before peer_connecting.

Standard input, one command a line:
  notice <ip> <port> <bytes>   sends those bytes (hex, or "garbage:<n>": n bytes 0x5a) from the
                               UDP socket to ip:port.
  flood <ip> <port> <bytes> <count> <per second>
                               sends those bytes that many times at that rate from the UDP socket
                               (logged as flood_done with the count and took_ms).
  answer <what> [bytewise] [close]
                               every join from now on gets <what> on its connection instead of its
                               answer (the notice still goes out): bytes as for notice, or "normal"
                               (the right answers again); bytewise sends one byte per send, close
                               closes the connection after them. Each scripted join is logged as
                               scripted, with "closed_by": client (the other end closed first),
                               server, or open (neither within 10 s).

Options: --host (127.0.0.1), --port (0: one free for both), --log. On start it prints "port <n>"
and "log <path>"; the log has one JSON line per event: {"ms", "event": keep_alive | datagram | join |
notice | accept | unknown | listen_result | peer_connecting | sent | answer | scripted |
flood_done, ...}. It ends when its standard input closes."""
import argparse
import json
import os
import secrets
import selectors
import socket
import struct
import sys
import tempfile
import threading
import time

JOIN, ACCEPT, PEER_CONNECTING, LISTEN_RESULT = 1000001, 1000002, 1000003, 1000004
KEEP_ALIVE, NOTICE = 100001, 100002


def ms():
    return int(time.monotonic() * 1000)


def payload(word):
    """Bytes named on a command line: hex, or "garbage:<n>" for n bytes 0x5a."""
    return b"\x5a" * int(word[8:]) if word.startswith("garbage:") else bytes.fromhex(word)


def play(sock, data, bytewise, close):
    """Sends scripted bytes (one per send with bytewise), then closes (close) or waits up to 10 s
    for the other end to close; who closed: "client", "server" or "open"."""
    try:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sock.settimeout(10.0)
        if bytewise:
            for i in range(len(data)):
                sock.sendall(data[i:i + 1])
                time.sleep(0.002)
        else:
            sock.sendall(data)
        if close:
            return "server"
        while sock.recv(65536):
            pass
        return "client"
    except socket.timeout:
        return "open"
    except OSError:
        return "client"  # reset by the other end


def ip_value(text):
    return struct.unpack("!I", socket.inet_aton(text))[0]


def ip_text(value):
    return socket.inet_ntoa(struct.pack("!I", value))


class Broker:
    def __init__(self, args):
        self.args = args
        self.log = open(args.log, "a", buffering=1)
        self.log_lock = threading.Lock()
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        port = args.port
        for _ in range(50):
            self.udp.bind((args.host, port))
            port = self.udp.getsockname()[1]
            try:
                self.tcp.bind((args.host, port))
                break
            except OSError:
                if args.port:
                    raise
                self.udp.close()
                self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                port = 0
        self.port = port
        self.tcp.listen(64)
        self.tcp.setblocking(False)
        self.sel = selectors.DefaultSelector()
        self.sel.register(self.tcp, selectors.EVENT_READ, "accept")
        self.sel.register(self.udp, selectors.EVENT_READ, "udp")
        self.sel.register(sys.stdin, selectors.EVENT_READ, "stdin")
        self.peers = {}     # peer_id hex -> ((ip, port), record hex)
        self.pending = {}   # token -> (join socket, (ip, port), letter)
        self.buffers = {}
        self.observed = {}  # connection -> the address and port it came from
        self.timers = []    # (due ms, function)
        self.stdin_text = ""
        self.script = None  # (bytes, bytewise, close) for joins

    def note(self, event, **fields):
        with self.log_lock:
            self.log.write(json.dumps(dict(ms=ms(), event=event, **fields)) + "\n")

    def send(self, sock, data, what):
        try:
            sock.sendall(data)
        except OSError:
            return
        self.note(what, bytes=data.hex(), to="%s:%d" % self.observed.get(sock, ("", 0)))

    def drop(self, sock):
        if sock in self.buffers:
            del self.buffers[sock]
            del self.observed[sock]
            self.sel.unregister(sock)
            sock.close()

    def listen_result(self, sock, result):
        self.send(sock, struct.pack("<IIcB", 10, LISTEN_RESULT, b"T", result), "listen_result")

    def peer_connecting(self, sock, address, letter):
        mode = self.args.mode
        ip = 0 if mode == "peer0" else ip_value(address[0])
        if mode == "bad_code":
            data = struct.pack("<IIc", 10, 1000077, b"T") + b"\0"
        else:
            data = struct.pack("<IIcIHc", 16, PEER_CONNECTING, b"T", ip, address[1], letter)
            if mode == "truncated":
                data = data[:12]
            elif mode == "oversized":
                data = struct.pack("<I", 17) + data[4:] + b"\0"
        self.send(sock, data, "peer_connecting")

    def on_udp(self):
        data, source = self.udp.recvfrom(65536)
        if len(data) == 39 and struct.unpack_from("<II", data) == (39, KEEP_ALIVE):
            record = data[9:39]
            self.peers[record[:12].hex()] = (source, record.hex())
            self.note("keep_alive", source="%s:%d" % source, record=record.hex())
        else:
            self.note("datagram", source="%s:%d" % source, size=len(data))

    def on_message(self, sock, code, body):
        observed = self.observed[sock]
        if code == JOIN and len(body) == 13:
            target, letter = body[:12].hex(), body[12:13]
            self.note("join", source="%s:%d" % observed, target=target, letter=letter.decode("latin-1"))
            if self.args.mode == "close":
                self.drop(sock)
                return
            if self.script is not None:
                self.scripted(sock, target, letter)
                return
            known = self.peers.get(target)
            if known is None or self.args.mode == "result0":
                self.listen_result(sock, 0)
                return
            token = secrets.token_bytes(8)
            notice = struct.pack("<IIc", 24, NOTICE, letter) + token + struct.pack(
                "<IHx", ip_value(observed[0]), observed[1])
            if self.args.mode != "no_notice":
                self.udp.sendto(notice, known[0])
                self.note("notice", to="%s:%d" % known[0], bytes=notice.hex())
            if letter in (b"F", b"I", b"R"):
                self.listen_result(sock, 1)
            else:
                self.pending[token] = (sock, observed, letter)
        elif code == ACCEPT and len(body) == 9:
            token, letter = body[:8], body[8:9]
            self.note("accept", source="%s:%d" % observed, token=token.hex(), letter=letter.decode("latin-1"))
            joined = self.pending.pop(token, None)
            if joined is None:
                return
            join_sock, join_address, join_letter = joined

            def answer():
                self.peer_connecting(join_sock, observed, letter)
                self.peer_connecting(sock, join_address, join_letter)
            self.timers.append((ms() + self.args.delay_ms, answer))
        else:
            self.note("unknown", code=code, size=len(body) + 9)
            self.drop(sock)

    def scripted(self, sock, target, letter):
        """The join's notice as usual, then the script instead of its answer; whether the other end
        closes is watched by a thread of its own (the loop goes on)."""
        data, bytewise, close = self.script
        known = self.peers.get(target)
        if known is not None and self.args.mode != "no_notice":
            notice = struct.pack("<IIc", 24, NOTICE, letter) + secrets.token_bytes(8) + struct.pack(
                "<IHx", ip_value(self.observed[sock][0]), self.observed[sock][1])
            self.udp.sendto(notice, known[0])
            self.note("notice", to="%s:%d" % known[0], bytes=notice.hex())
        observed = "%s:%d" % self.observed.pop(sock)
        del self.buffers[sock]
        self.sel.unregister(sock)

        def run():
            with sock:
                closed_by = play(sock, data, bytewise, close)
            self.note("scripted", source=observed, size=len(data), closed_by=closed_by)
        threading.Thread(target=run, daemon=True).start()

    def start_flood(self, data, to, count, rate):
        """Sends on a thread of its own, so that the loop's other work does not slow the rate."""
        def flood():
            started = time.monotonic()
            batch = max(1, rate // 100)  # every 10 ms
            for i in range(0, count, batch):
                due = started + i / rate
                if due > time.monotonic():
                    time.sleep(due - time.monotonic())
                for _ in range(min(batch, count - i)):
                    try:
                        self.udp.sendto(data, to)
                    except OSError:
                        pass  # a full send buffer: that datagram is lost, as a flood's would be
            self.note("flood_done", to="%s:%d" % to, count=count,
                      took_ms=int((time.monotonic() - started) * 1000))
        threading.Thread(target=flood, daemon=True).start()

    def on_tcp(self, sock):
        try:
            data = sock.recv(65536)
        except OSError:
            data = b""
        if not data:
            self.drop(sock)
            return
        buffer = self.buffers[sock] + data
        while len(buffer) >= 9:
            length, code = struct.unpack_from("<II", buffer)
            if length < 9 or length > 64:
                self.drop(sock)
                return
            if len(buffer) < length:
                break
            body, buffer = buffer[9:length], buffer[length:]
            self.on_message(sock, code, body)
            if sock not in self.buffers:
                return
        self.buffers[sock] = buffer

    def on_stdin(self):
        # Read from the descriptor: a buffered reader would keep lines the selector never reports.
        data = os.read(sys.stdin.fileno(), 65536)
        if not data:
            return False
        self.stdin_text += data.decode()
        while "\n" in self.stdin_text:
            line, self.stdin_text = self.stdin_text.split("\n", 1)
            parts = line.split()
            if len(parts) == 4 and parts[0] == "notice":
                self.udp.sendto(payload(parts[3]), (parts[1], int(parts[2])))
                self.note("sent", to="%s:%s" % (parts[1], parts[2]), bytes=parts[3][:200])
            elif len(parts) == 6 and parts[0] == "flood":
                self.start_flood(payload(parts[3]), (parts[1], int(parts[2])), int(parts[4]), int(parts[5]))
            elif len(parts) >= 2 and parts[0] == "answer":
                what = parts[1]
                self.script = None if what == "normal" else (payload(what), "bytewise" in parts[2:],
                                                             "close" in parts[2:])
                self.note("answer", what=what[:200], flags=parts[2:])
        return True

    def run(self):
        print("port %d" % self.port, flush=True)
        print("log %s" % self.args.log, flush=True)
        while True:
            now = ms()
            due = [t for t in self.timers if t[0] <= now]
            self.timers = [t for t in self.timers if t[0] > now]
            for _, action in due:
                action()
            for key, _ in self.sel.select(timeout=0.01):
                if key.data == "accept":
                    try:
                        sock, address = self.tcp.accept()
                    except OSError:
                        continue  # gone before it was taken
                    sock.setblocking(True)
                    self.buffers[sock] = b""
                    self.observed[sock] = address
                    self.sel.register(sock, selectors.EVENT_READ, "conn")
                elif key.data == "udp":
                    self.on_udp()
                elif key.data == "stdin":
                    if not self.on_stdin():
                        return
                else:
                    try:
                        self.on_tcp(key.fileobj)
                    except OSError:
                        self.drop(key.fileobj)  # reset by its peer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--log")
    parser.add_argument("--mode", default="normal")
    parser.add_argument("--delay-ms", type=int, default=0)
    args = parser.parse_args()
    if not args.log:
        fd, args.log = tempfile.mkstemp(prefix="nat_broker_", suffix=".log")
        os.close(fd)
    Broker(args).run()


if __name__ == "__main__":
    main()
