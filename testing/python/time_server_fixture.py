"""A stand-in for a live stream's time server (http.server; loopback unless --host says otherwise).

  /find?cmd=get_parameter&stream_id=S&program_id=P   the stream's INI text, header "param_check_sum"
  /find?cmd=query&stream_id=S&program_id=P           "your_ip=..\\nserver_time=..\\npath=../\\ncount=n\\n"
                                                     and n segment lines, headers "Port" (the client's
                                                     source port) and "param_check_sum"
  /fixture?stream=S&key=value...                     switches for stream S (no stream: the defaults
                                                     every stream starts from); answers "ok".
                                                     Values are percent-encoded Latin-1 bytes.

Every answer carries Content-Length; nothing is chunked or compressed. Switches:
  status_get, status_query   the status of that command's answer (200)
  checksum                   the "param_check_sum" value; "none" leaves the header out (c1)
  port_echo                  1/0: the "Port" header (1)
  ini                        the parameter text
  your_ip                    the query answer's first value; empty (the default): the request's
                             source address, or the report_<address> switch of that address
  report_<address>           the address reported to requests from <address>
  path                       the query answer's third value (/live/S/)
  lines                      the segment lines of the generated body; "*" (the default): a few
                             built-in ones
  query_body                 the whole query answer body instead of the generated one
  large                      pad the query body with a last line of "x" to exactly this many bytes
  raw                        the whole answer as these bytes, for both commands
  content_length             the Content-Length header text instead of the real length
  pieces, delay_ms           send the answer in this many pieces with this pause between them
  then                       after the answer: "close" (default), "reset" (RST) or "hold" (keep the
                             connection open and silent for 40 s)
  reset                      1: accept, read the request and reset the connection, no answer
  clear                      1: the stream goes back to the defaults

On start it prints "port <n>" and "log <path>"; the log has one JSON line per /find request:
{"ms": arrival in CLOCK_MONOTONIC ms, "request": the request line, "headers": [header lines in
order], "client_port": n, "cmd", "stream_id", "program_id"}. It ends when its stdin closes.

Importable for other fixtures: State (the switch store), FixtureHandler (the /fixture switches),
send_bytes, send_pieces, reset, deliver (pieces, reset, then and hold) and serve."""
import argparse
import http.server
import json
import os
import socket
import struct
import sys
import tempfile
import threading
import time
import urllib.parse

DEFAULT_INI = ("[time_server]\naccess_interval = 1000\n[/time_server]\n"
               "[download_info]\ntask_check_interval = 20\n[/download_info]\n")

# How an answer travels: the switches deliver() reads, and the answer's raw bytes and length.
TRANSPORT_DEFAULTS = {
    "raw": "",
    "content_length": "",
    "pieces": "1",
    "delay_ms": "0",
    "then": "close",
    "reset": "0",
}

DEFAULTS = dict(TRANSPORT_DEFAULTS, **{
    "status_get": "200",
    "status_query": "200",
    "checksum": "c1",
    "port_echo": "1",
    "ini": DEFAULT_INI,
    "your_ip": "",
    "path": "",
    "lines": "*",
    "query_body": "",
    "large": "0",
})


def segment_lines(now):
    """Three valid lines, one with start_frame=-1 and one without create_time."""
    return ["create_time=%d&start_frame=%d&end_frame=%d&count=50&rate=500" % (now - 60 + 20 * i, 1000 * i,
                                                                            1000 * i + 999)
            for i in range(1, 4)] + [
        "create_time=%d&start_frame=-1&end_frame=-1&count=0&rate=0" % now,
        "start_frame=9000&end_frame=9999&count=50&rate=500",
    ]


HOLD_SECONDS = 40


class State:
    """The switch store: the defaults, and per key (a stream, a media) the switches that differ,
    copied from the defaults when the key is first set; and the JSON-lines log."""

    def __init__(self, log_path, defaults=None):
        self.lock = threading.Lock()
        self.defaults = dict(DEFAULTS if defaults is None else defaults)
        self.streams = {}
        self.log = open(log_path, "a", buffering=1)

    def config(self, stream):
        with self.lock:
            return dict(self.streams.get(stream, self.defaults))

    def set(self, stream, values):
        with self.lock:
            if stream is None:
                self.defaults.update(values)
                return
            if values.pop("clear", None) == "1":
                self.streams.pop(stream, None)
            cfg = self.streams.setdefault(stream, dict(self.defaults))
            cfg.update(values)

    def write(self, entry):
        with self.lock:
            self.log.write(json.dumps(entry, separators=(",", ":")) + "\n")


def send_bytes(connection, data):
    try:
        connection.sendall(data)
    except OSError:
        pass


def send_pieces(connection, data, pieces, delay_ms):
    pieces = max(1, pieces)
    size = (len(data) + pieces - 1) // pieces or 1
    for i in range(0, len(data), size):
        if i and delay_ms:
            time.sleep(delay_ms / 1000.0)
        send_bytes(connection, data[i:i + size])


def reset(connection):
    """Ends the connection with a reset (RST) instead of a close."""
    try:
        connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        connection.close()
    except OSError:
        pass


NOT_FOUND = b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"


def deliver(connection, cfg, answer):
    """Sends `answer` as the switches say: reset (no answer at all), pieces and delay_ms, then."""
    if cfg["reset"] == "1":
        reset(connection)
        return
    send_pieces(connection, answer, int(cfg["pieces"]), int(cfg["delay_ms"]))
    if cfg["then"] == "reset":
        reset(connection)
    elif cfg["then"] == "hold":
        time.sleep(HOLD_SECONDS)


class FixtureHandler(http.server.BaseHTTPRequestHandler):
    """One GET per connection. "/fixture" sets the switches of its query for the key named by the
    parameter `switch_key` (without it: the defaults) and answers "ok"; every other request goes
    to answer_request(arrival in CLOCK_MONOTONIC ms, the split URL, the query)."""
    protocol_version = "HTTP/1.1"
    switch_key = "stream"

    def log_message(self, *args):
        pass

    def do_GET(self):
        arrival = int(time.monotonic() * 1000)
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True, encoding="latin-1"))
        self.close_connection = True
        if url.path == "/fixture":
            self.server.state.set(query.pop(self.switch_key, None), query)
            send_bytes(self.connection, b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")
            return
        self.answer_request(arrival, url, query)

    def answer_request(self, arrival, url, query):
        send_bytes(self.connection, NOT_FOUND)


class Handler(FixtureHandler):
    server_version = "time-fixture"

    def answer_request(self, arrival, url, query):
        state = self.server.state
        if url.path != "/find":
            send_bytes(self.connection, NOT_FOUND)
            return
        cmd = query.get("cmd", "")
        stream = query.get("stream_id", "")
        state.write({
            "ms": arrival,
            "request": self.requestline,
            "headers": ["%s: %s" % (k, v) for k, v in self.headers.items()],
            "client_port": self.client_address[1],
            "cmd": cmd,
            "stream_id": stream,
            "program_id": query.get("program_id", ""),
        })
        cfg = state.config(stream)
        deliver(self.connection, cfg, self.answer(cfg, cmd, stream))

    def answer(self, cfg, cmd, stream):
        if cfg["raw"]:
            return cfg["raw"].encode("latin-1")
        headers = []
        if cmd == "get_parameter":
            status = int(cfg["status_get"])
            body = cfg["ini"].encode("latin-1")
        else:
            status = int(cfg["status_query"])
            body = self.query_body(cfg, stream, self.client_address[0])
            if cfg["port_echo"] == "1":
                headers.append("Port: %d" % self.client_address[1])
        if cfg["checksum"] != "none":
            headers.append("param_check_sum: " + cfg["checksum"])
        if status != 200:
            body = b"error"
        length = cfg["content_length"] or str(len(body))
        head = "HTTP/1.1 %d %s\r\nContent-Length: %s\r\nContent-Type: text/plain\r\n" % (
            status, "OK" if status == 200 else "Error", length)
        head += "".join(h + "\r\n" for h in headers) + "Connection: close\r\n\r\n"
        return head.encode("latin-1") + body

    @staticmethod
    def query_body(cfg, stream, client):
        if cfg["query_body"]:
            body = cfg["query_body"].encode("latin-1")
        else:
            now = int(time.time())
            lines = segment_lines(now) if cfg["lines"] == "*" else cfg["lines"].splitlines()
            path = cfg["path"] or "/live/%s/" % stream
            your_ip = cfg["your_ip"] or cfg.get("report_" + client, client)
            text = "your_ip=%s\nserver_time=%d\npath=%s\ncount=%d\n" % (your_ip, now, path, len(lines))
            body = (text + "".join(line + "\n" for line in lines)).encode("latin-1")
        large = int(cfg["large"])
        if large > len(body):
            body += b"x" * (large - len(body))
        return body


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def serve(handler, state_defaults, log_prefix, setup=None):
    """Runs a fixture server with `handler` and the given switch defaults until stdin closes;
    prints "port <n>" and "log <path>" first. `setup` is called with the server before it
    serves. Options: --host (127.0.0.1), --port (0: an ephemeral one), --log."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--log", default="")
    parser.add_argument("--host", default="127.0.0.1")
    args = parser.parse_args()
    log = args.log
    if not log:
        fd, log = tempfile.mkstemp(prefix=log_prefix, suffix=".jsonl")
        os.close(fd)
    server = Server((args.host, args.port), handler)
    server.state = State(log, state_defaults)
    if setup:
        setup(server)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("port %d" % server.server_address[1], flush=True)
    print("log %s" % log, flush=True)
    for _ in sys.stdin:
        pass
    server.shutdown()


def main():
    serve(Handler, DEFAULTS, "orvo-time-")


if __name__ == "__main__":
    main()
