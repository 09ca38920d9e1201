#!/usr/bin/python3
"""A tracker of the on-demand peer protocol for tests, on an ephemeral UDP port.

It remembers, per rid, the nodes that sent resource_announce, with the datagram's source as their
observed address (and notes tracker_keepalive senders); it answers find_peers with peer_list
datagrams (at most 40 entries each, list id zero) holding the rid's holders other than the asker.
Every datagram is logged as one JSON line {"t", "from", "length", "message" or "error"}.

  udp_tracker.py [--host 127.0.0.1] [--port 0] [--log FILE]

Prints "port <n>" and "log <path>"; ends when stdin closes."""
import argparse
import json
import os
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peer_wire as wire  # noqa: E402


def with_observed(info_bytes, ip, port):
    """The peer_info as received, its observed address replaced by ip:port."""
    return info_bytes[:16] + wire.address_bytes(ip, port) + info_bytes[24:]


class Tracker:
    def __init__(self, host, port, log_path):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((host, port))
        self.port = self.sock.getsockname()[1]
        self.log = open(log_path, "a", buffering=1)
        self.holders = {}  # rid hex -> {node id hex: peer_info bytes with the observed address}
        self.alive = {}    # node id hex -> source

    def write(self, entry):
        self.log.write(json.dumps(entry, separators=(",", ":")) + "\n")

    def serve(self):
        while True:
            try:
                data, source = self.sock.recvfrom(65536)
            except OSError:
                return
            entry = {"t": round(time.monotonic(), 4), "from": "%s:%d" % source, "length": len(data)}
            try:
                m = wire.decode(data)
            except ValueError as e:
                entry["error"] = str(e)
                self.write(entry)
                continue
            entry["message"] = wire.loggable(m)
            self.write(entry)
            self.handle(m, data, source)

    def peer_bytes(self, data, m):
        """The peer_info bytes of an announce or a find_peers, as they came."""
        start = 17
        return data[start:start + wire.info_length(data[start:])]

    def handle(self, m, data, source):
        if m["name"] == "resource_announce":
            info = self.peer_bytes(data, m)
            self.holders.setdefault(m["rid"], {})[m["peer"]["id"]] = with_observed(info, *source)
        elif m["name"] == "tracker_keepalive":
            self.alive[m["peer"]["id"]] = source
        elif m["name"] == "find_peers":
            holders = [info for node, info in self.holders.get(m["rid"], {}).items()
                       if node != m["peer"]["id"]]
            for i in range(0, len(holders), 40):
                self.sock.sendto(wire.peer_list(holders[i:i + 40]), source)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--log", default="")
    args = parser.parse_args()
    log = args.log
    if not log:
        fd, log = tempfile.mkstemp(prefix="orvo-tracker-", suffix=".jsonl")
        os.close(fd)
    tracker = Tracker(args.host, args.port, log)
    threading.Thread(target=tracker.serve, daemon=True).start()
    print(f"port {tracker.port}", flush=True)
    print(f"log {log}", flush=True)
    sys.stdin.read()
    tracker.sock.close()


if __name__ == "__main__":
    main()
