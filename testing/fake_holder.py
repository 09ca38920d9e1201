#!/usr/bin/python3
"""A holder of one file on the on-demand peer protocol, for tests: it lists its own address in its
peer_info, announces the file to a tracker once a second, answers query_resource and piece_request
as the engine's uploader does (a node is served only at the address it asked from), and logs every
datagram it receives as a JSON line {"t", "from", "message"} (events as {"t", "event", ...}).

  fake_holder.py --file FILE --rid HEX --tracker HOST:PORT [--host 127.0.0.1] [--log FILE]
                 [--mode honest|lossy|forged|stop] [--seed N] [--lie-at N [--lie-always]]

Modes:
  honest  every request answered at once.
  lossy   a fifth of the requests dropped, the others answered after 0-30 ms.
  forged  before each answer: the piece with wrong bytes (same index and sequence) from another
          address (127.0.0.2, same port) and from another port; from its own address an
          unrequested piece past the end and a piece of the wrong length.
  stop    a forger sends upload_stop naming the holder every 100 ms to each node it serves; once
          it has sent 1500 pieces the holder sends its own upload_stop and forgets the node.

--lie-at N (with any mode): the first time piece N is sent, its bytes are wrong (each one
inverted); every later request for it gets the right bytes. With --lie-always every time it is
sent it is wrong: a peer that no refetch of its segment can set right. Each lie is logged as
{"event": "lied"}.

Prints "port <n>" and "log <path>"; ends when stdin closes."""
import argparse
import heapq
import json
import os
import random
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peer_wire as wire  # noqa: E402

STOP_AFTER_PIECES = 1500


class Holder:
    def __init__(self, args):
        with open(args.file, "rb") as f:
            self.content = f.read()
        self.rid = bytes.fromhex(args.rid)
        self.mode = args.mode
        self.rng = random.Random(args.seed)
        self.node_id = bytes([0x48, 0x4F, 0x4C, 0x44]) + self.rng.randbytes(12)
        self.end = wire.Endpoint(args.host, 0)
        self.info = wire.peer_info(self.node_id, [(self.end.host, self.end.port)])
        host, port = args.tracker.rsplit(":", 1)
        self.tracker = (host, int(port))
        self.log = open(args.log, "a", buffering=1)
        self.log_lock = threading.Lock()
        self.served = set()  # sources admitted by a query
        self.pieces_sent = 0
        self.stopped_once = False
        self.lie_at = args.lie_at
        self.lie_always = args.lie_always
        self.lock = threading.Lock()
        self.queue = []  # (due, counter, datagram, target)
        self.queue_cv = threading.Condition()
        self.counter = 0
        if self.mode in ("forged", "stop"):
            self.other_address = wire.Endpoint("127.0.0.2", self.end.port)
            self.other_port = wire.Endpoint(self.end.host, 0)

    def write(self, entry):
        entry["t"] = round(time.monotonic(), 4)
        with self.log_lock:
            self.log.write(json.dumps(entry, separators=(",", ":")) + "\n")

    # -- sending, at once or later --

    def later(self, delay, datagram, target):
        with self.queue_cv:
            self.counter += 1
            heapq.heappush(self.queue, (time.monotonic() + delay, self.counter, datagram, target))
            self.queue_cv.notify()

    def sender(self):
        while True:
            with self.queue_cv:
                while not self.queue or self.queue[0][0] > time.monotonic():
                    wait = self.queue[0][0] - time.monotonic() if self.queue else None
                    self.queue_cv.wait(wait)
                _, _, datagram, target = heapq.heappop(self.queue)
            try:
                self.end.send(datagram, target)
            except OSError:
                pass

    def announcer(self):
        while True:
            try:
                self.end.send(wire.resource_announce(self.rid, self.info), self.tracker)
            except OSError:
                pass
            time.sleep(1.0)

    def stopper(self):
        while True:
            time.sleep(0.1)
            with self.lock:
                targets = list(self.served)
            for target in targets:
                for forger in (self.other_address, self.other_port):
                    forger.send(wire.upload_stop(self.node_id), target)

    # -- answers --

    def piece_bytes(self, index):
        return self.content[index * wire.PIECE:(index + 1) * wire.PIECE]

    def answer_query(self, m, source):
        has = bytes.fromhex(m["rid"]) == self.rid
        self.end.send(wire.resource_reply(bytes.fromhex(m["rid"]), has, self.info, m["tick"]), source)
        if has:
            with self.lock:
                self.served.add(source)
            self.write({"event": "admitted", "who": "%s:%d" % source})

    def answer_request(self, m, source):
        with self.lock:
            if source not in self.served:
                self.write({"event": "ignored", "who": "%s:%d" % source})
                return
        if self.mode == "lossy" and self.rng.random() < 0.2:
            return
        rid = bytes.fromhex(m["rid"])
        for index in m["pieces"]:
            data = self.piece_bytes(index)
            if not data:
                continue
            if index == self.lie_at:
                if not self.lie_always:
                    self.lie_at = None
                data = bytes(b ^ 0xFF for b in data)
                self.write({"event": "lied", "piece": index, "who": "%s:%d" % source})
            reply = wire.piece_data(rid, self.node_id, m["sequence"], m["tick"], 0, index, data)
            if self.mode == "forged":
                self.forge(rid, m, index, data, source)
            if self.mode == "lossy":
                self.later(self.rng.uniform(0, 0.030), reply, source)
            else:
                self.end.send(reply, source)
            with self.lock:
                self.pieces_sent += 1
                stop_now = self.mode == "stop" and not self.stopped_once and \
                    self.pieces_sent >= STOP_AFTER_PIECES
                if stop_now:
                    self.stopped_once = True
                    self.served.discard(source)
            if stop_now:
                self.end.send(wire.upload_stop(self.node_id), source)
                self.write({"event": "upload_stop", "who": "%s:%d" % source})
                return

    def forge(self, rid, m, index, data, source):
        wrong = bytes(b ^ 0xFF for b in data)
        forged = wire.piece_data(rid, self.node_id, m["sequence"], m["tick"], 0, index, wrong)
        self.other_address.send(forged, source)
        self.other_port.send(forged, source)
        last = (len(self.content) - 1) // wire.PIECE
        for past in (last + 1, 0xFFFFFFFF):
            self.end.send(wire.piece_data(rid, self.node_id, m["sequence"], m["tick"], 0, past,
                                          self.rng.randbytes(wire.PIECE)), source)
        wrong_length = wrong[:-1] if len(data) == wire.PIECE else wrong + bytes(wire.PIECE - len(wrong))
        self.end.send(wire.piece_data(rid, self.node_id, m["sequence"], m["tick"], 0, index,
                                      wrong_length), source)

    def serve(self):
        while True:
            got = self.end.receive(3600)
            if got is None:
                continue
            data, source = got
            try:
                m = wire.decode(data)
            except ValueError as e:
                self.write({"from": "%s:%d" % source, "error": str(e)})
                continue
            self.write({"from": "%s:%d" % source, "message": wire.loggable(m)})
            if m["name"] == "query_resource":
                self.answer_query(m, source)
            elif m["name"] == "piece_request":
                self.answer_request(m, source)
            elif m["name"] in ("download_stop", "peer_leave"):
                with self.lock:
                    self.served.discard(source)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--file", required=True)
    parser.add_argument("--rid", required=True)
    parser.add_argument("--tracker", required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--log", default="")
    parser.add_argument("--mode", default="honest", choices=("honest", "lossy", "forged", "stop"))
    parser.add_argument("--seed", type=int, default=24)
    parser.add_argument("--lie-at", type=int, default=None)
    parser.add_argument("--lie-always", action="store_true")
    args = parser.parse_args()
    if args.lie_always and args.lie_at is None:
        parser.error("--lie-always goes with --lie-at")
    if not args.log:
        fd, args.log = tempfile.mkstemp(prefix="orvo-holder-", suffix=".jsonl")
        os.close(fd)
    holder = Holder(args)
    workers = [holder.serve, holder.sender, holder.announcer]
    if args.mode == "stop":
        workers.append(holder.stopper)
    for w in workers:
        threading.Thread(target=w, daemon=True).start()
    print(f"port {holder.end.port}", flush=True)
    print(f"log {args.log}", flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
