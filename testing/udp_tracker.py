#!/usr/bin/python3
"""A tracker of the on-demand peer protocol for tests, on an ephemeral UDP port.

It remembers, per rid and in the order they came, the nodes that sent resource_announce, with the
datagram's source as their observed address (and notes tracker_keepalive senders); it answers
find_peers with peer_list datagrams (at most 40 entries each, list id zero) holding the rid's
holders other than the asker, and introduces the asker to each holder it named (peer_introduce with
the asker's peer_info, its observed address set to the asker's source), as a tracker does.

  --no-introduce   answers find_peers without introducing the asker
  --first-holder   names only the rid's first holder; a later holder, whenever it announces, is
                   introduced to (sent peer_introduce of) every earlier one
  --script FILE --to HOST:PORT
                   also sends the datagrams of a JSON file from its socket to HOST:PORT, in order:
                   [{"after": seconds (0), "type": "peer_list" | "peer_introduce",
                     "entries": [peer, ...] (peer_list) | "peer": peer (peer_introduce)}]
                   where peer is {"id": 32 hex digits, "observed": "ip:port" ("0.0.0.0:0"),
                   "addresses": ["ip:port", ...], "count": the count byte (len(addresses))}

Every datagram received is logged as one JSON line {"t", "from", "length", "message" or "error"},
every one sent as {"t", "to", "length", "message"}.

  udp_tracker.py [--host 127.0.0.1] [--port 0] [--log FILE] [options above]

Prints "port <n>" and "log <path>" (and "script sent" once the script is out); ends when stdin
closes."""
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


def endpoint(text):
    ip, port = text.rsplit(":", 1)
    return ip, int(port)


def scripted_peer(p):
    addresses = [endpoint(a) for a in p.get("addresses", [])]
    return wire.peer_info(bytes.fromhex(p["id"]), addresses,
                          observed=endpoint(p.get("observed", "0.0.0.0:0")), count=p.get("count"))


def scripted_datagram(item):
    if item["type"] == "peer_list":
        return wire.peer_list([scripted_peer(p) for p in item["entries"]])
    if item["type"] == "peer_introduce":
        return wire.peer_introduce(scripted_peer(item["peer"]))
    raise ValueError("unknown scripted type %r" % item["type"])


class Tracker:
    def __init__(self, host, port, log_path, introduce=True, first_holder=False):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((host, port))
        self.port = self.sock.getsockname()[1]
        self.log = open(log_path, "a", buffering=1)
        self.log_lock = threading.Lock()
        self.introduce = introduce
        self.first_holder = first_holder
        self.holders = {}  # rid hex -> {node id hex: peer_info bytes with the observed address}
        self.alive = {}    # node id hex -> source

    def write(self, entry):
        with self.log_lock:
            self.log.write(json.dumps(entry, separators=(",", ":")) + "\n")

    def send(self, datagram, to):
        self.sock.sendto(datagram, to)
        self.write({"t": round(time.monotonic(), 4), "to": "%s:%d" % to, "length": len(datagram),
                    "message": wire.loggable(wire.decode(datagram))})

    def run_script(self, items, to):
        for item in items:
            time.sleep(float(item.get("after", 0)))
            self.send(scripted_datagram(item), to)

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
            info = with_observed(self.peer_bytes(data, m), *source)
            holders = self.holders.setdefault(m["rid"], {})
            holders[m["peer"]["id"]] = info
            if self.first_holder:
                for node, earlier in holders.items():
                    if node == m["peer"]["id"]:
                        break
                    self.send(wire.peer_introduce(earlier), source)
        elif m["name"] == "tracker_keepalive":
            self.alive[m["peer"]["id"]] = source
        elif m["name"] == "find_peers":
            holders = [info for node, info in self.holders.get(m["rid"], {}).items()
                       if node != m["peer"]["id"]]
            if self.first_holder:
                holders = holders[:1]
            for i in range(0, len(holders), 40):
                self.send(wire.peer_list(holders[i:i + 40]), source)
            if self.introduce:
                asker = wire.peer_introduce(with_observed(self.peer_bytes(data, m), *source))
                for info in holders:
                    observed = wire.read_peer_info(info, 0)[0]["observed"]
                    self.send(asker, (observed["ip"], observed["port"]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--log", default="")
    parser.add_argument("--no-introduce", action="store_true")
    parser.add_argument("--first-holder", action="store_true")
    parser.add_argument("--script", default="")
    parser.add_argument("--to", default="")
    args = parser.parse_args()
    if bool(args.script) != bool(args.to):
        parser.error("--script and --to go together")
    log = args.log
    if not log:
        fd, log = tempfile.mkstemp(prefix="orvo-tracker-", suffix=".jsonl")
        os.close(fd)
    tracker = Tracker(args.host, args.port, log, introduce=not args.no_introduce,
                      first_holder=args.first_holder)
    threading.Thread(target=tracker.serve, daemon=True).start()
    print(f"port {tracker.port}", flush=True)
    print(f"log {log}", flush=True)
    if args.script:
        with open(args.script) as f:
            items = json.load(f)
        tracker.run_script(items, endpoint(args.to))
        print("script sent", flush=True)
    sys.stdin.read()
    tracker.sock.close()


if __name__ == "__main__":
    main()
