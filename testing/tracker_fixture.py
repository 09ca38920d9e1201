#!/usr/bin/python3
"""A stand-in for a live stream's tracker and log server (http.server).

  /track?version=2&media_id=M&peer_id=<24 hex>&cmd=keep&peer_addr=<36 hex>
        keeps the 30-byte record (peer_id, then peer_addr) under media M, keyed by its peer_id,
        and answers "your_ip=<source address>\\r\\naccess_interval=<a>\\r\\nall_peers_count=<count>
        \\r\\nret_peers_count=<n>\\r\\npeers=" and n records of 30 bytes: by default every record of
        M (the requester's own included) and the extra ones, all counted. A request of any
        other form gets 400.
  /log?cmd=runtime_log&log_data=<hex>   answers 200 "ok".
  /fixture?media=M&key=value...   switches for media M (without media: the defaults every media
        starts from, and the switches of /log); answers "ok". Values are percent-encoded.

Switches:
  status_track, status_log   the status of that path's answer (200; any other gets "error")
  access_interval            the value of its line (20)
  all_peers_count            the text of its line instead of the count
  extra                      records (hex) listed after the kept ones
  show_<address>             the whole record area (hex) that a requester from <address> is shown
  sees_<address>             the kept records a requester from <address> is shown: those whose
                             local address (bytes 16-19) is in this comma-separated list (its own
                             record as the switch own says)
  own                        0: the requester's own record is left out of its list (1)
  cut                        the record area cut to this many bytes
  ret_peers_count            the text of its line instead of the number of records listed
  body                       the whole body (hex) instead of the generated one
  raw                        the whole /track answer as these bytes
  content_length             the Content-Length text instead of the real length; "none" leaves
                             the header out
  pieces, delay_ms, then, reset   as the time-server fixture's, for /track
  clear                      1: the media goes back to the defaults

Options: --host (127.0.0.1), --port (0: an ephemeral one), --log. On start it prints
"port <n>" and "log <path>"; the log has one JSON line per /track and /log request:
{"ms": arrival in CLOCK_MONOTONIC ms, "path", "client": source address, "client_port",
"request": the request line, "headers": [header lines in order], "media_id", and "record" (the 30
bytes in hex) with "shown" (the peer_ids of the records the answer listed, hex) or "log_data"}. It ends when its standard input closes.

Importable: TrackerFixture, one such process run from a test."""
import os
import re
import socket
import struct
import sys
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "python"))
from netns import JsonLines  # noqa: E402
from orvo_testing import Proc, curl  # noqa: E402
from time_server_fixture import (NOT_FOUND, TRANSPORT_DEFAULTS, FixtureHandler, deliver, send_bytes,  # noqa: E402
                                 serve)

DEFAULTS = dict(TRANSPORT_DEFAULTS, **{
    "status_track": "200",
    "status_log": "200",
    "access_interval": "20",
    "all_peers_count": "",
    "extra": "",
    "own": "1",
    "cut": "",
    "ret_peers_count": "",
    "body": "",
})
HEX = re.compile(r"^[0-9A-Fa-f]*$")
RECORD = 30


def local_of(record):
    """The dotted local address of a 30-byte record (a host-order number, little-endian)."""
    return socket.inet_ntoa(struct.pack(">I", struct.unpack_from("<I", record, 16)[0]))


def hex_of(text, digits):
    return len(text) == digits and HEX.match(text) is not None


class Handler(FixtureHandler):
    server_version = "tracker-fixture"
    switch_key = "media"

    def answer_request(self, arrival, url, query):
        if url.path not in ("/track", "/log"):
            send_bytes(self.connection, NOT_FOUND)
            return
        entry = {
            "ms": arrival,
            "path": url.path,
            "client": self.client_address[0],
            "client_port": self.client_address[1],
            "request": self.requestline,
            "headers": ["%s: %s" % (k, v) for k, v in self.headers.items()],
            "media_id": query.get("media_id", ""),
        }
        if url.path == "/log":
            entry["log_data"] = query.get("log_data", "")
            self.server.state.write(entry)
            status = int(self.server.state.config(None)["status_log"])
            self.answer_plain(status, b"ok" if status == 200 else b"error")
            return
        peer_id, peer_addr = query.get("peer_id", ""), query.get("peer_addr", "")
        if (query.get("version") != "2" or not entry["media_id"] or query.get("cmd") != "keep"
                or not hex_of(peer_id, 24) or not hex_of(peer_addr, 36)):
            self.server.state.write(entry)
            self.answer_plain(400, b"error")
            return
        record = bytes.fromhex(peer_id + peer_addr)
        entry["record"] = record.hex().upper()
        media = entry["media_id"]
        with self.server.state.lock:
            kept = self.server.records.setdefault(media, {})
            kept[record[:12]] = record
            listed = dict(kept)
        cfg = self.server.state.config(media)
        answer, shown = self.track_answer(cfg, listed, record[:12])
        entry["shown"] = [shown[i:i + 12].hex().upper() for i in range(0, len(shown) - RECORD + 1, RECORD)]
        self.server.state.write(entry)
        deliver(self.connection, cfg, answer)

    def track_answer(self, cfg, kept, own_id):
        """The whole answer, and the record area it lists."""
        area = b""
        if cfg["raw"]:
            return cfg["raw"].encode("latin-1"), area
        status = int(cfg["status_track"])
        if status != 200:
            body = b"error"
        elif cfg["body"]:
            body = bytes.fromhex(cfg["body"])
        else:
            extra = bytes.fromhex(cfg["extra"])
            shown = cfg.get("show_" + self.client_address[0])
            sees = cfg.get("sees_" + self.client_address[0])
            if shown is not None:
                area = bytes.fromhex(shown)
            else:
                area = b"".join(r for i, r in kept.items()
                                if (cfg["own"] == "1" or i != own_id)
                                and (sees is None or i == own_id or local_of(r) in sees.split(","))) + extra
            count = cfg["all_peers_count"] or str(len(kept) + len(extra) // RECORD)
            listed = cfg["ret_peers_count"] or str(len(area) // RECORD)
            if cfg["cut"]:
                area = area[:int(cfg["cut"])]
            body = ("your_ip=%s\r\naccess_interval=%s\r\nall_peers_count=%s\r\nret_peers_count=%s\r\npeers="
                    % (self.client_address[0], cfg["access_interval"], count, listed)).encode("latin-1") + area
        head = "HTTP/1.1 %d %s\r\n" % (status, "OK" if status == 200 else "Error")
        if cfg["content_length"] != "none":
            head += "Content-Length: %s\r\n" % (cfg["content_length"] or len(body))
        return (head + "Content-Type: text/plain\r\nConnection: close\r\n\r\n").encode("latin-1") + body, area

    def answer_plain(self, status, body):
        send_bytes(self.connection, b"HTTP/1.1 %d %s\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s"
                   % (status, b"OK" if status == 200 else b"Error", len(body), body))


class TrackerFixture:
    """One tracker_fixture.py process on `host`: its address, its switches and its log."""

    def __init__(self, host="127.0.0.1", argv_prefix=()):
        self.proc = Proc([*argv_prefix, "/usr/bin/python3", os.path.abspath(__file__), "--host", host])
        self.port = int(self.proc.expect("port ").split()[1])
        self.log_path = self.proc.expect("log ").split()[1]
        self.address = "%s:%d" % (host, self.port)

    def set(self, media=None, **values):
        """Switches for `media` (without one: the defaults and the switches of /log)."""
        query = {} if media is None else {"media": media}
        query.update({k: str(v) for k, v in values.items()})
        rc, out = curl("http://%s/fixture?%s" % (self.address, urllib.parse.urlencode(query)))
        if (rc, out) != (0, b"ok"):
            raise AssertionError("the tracker fixture refused a switch: %s %r" % (rc, out))

    def entries(self, path=None):
        """The log's entries, oldest first (of one path when given)."""
        return [r for r in JsonLines(self.log_path).rows() if path is None or r["path"] == path]

    def finish(self):
        self.proc.finish()
        try:
            os.unlink(self.log_path)
        except OSError:
            pass


def main():
    serve(Handler, DEFAULTS, "orvo-tracker-", setup=lambda server: setattr(server, "records", {}))


if __name__ == "__main__":
    main()
