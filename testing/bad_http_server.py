#!/usr/bin/python3
"""A server that answers badly, for the engine's tests. The first path segment picks the answer;
any other path gets the --default mode (zero). Every request is logged as a JSON line.

  /nolength/...        200 without Content-Length
  /zero/...            200 with "Content-Length: 0"
  /garbage/...         200 with a non-numeric Content-Length
  /huge/...            200 with a 25-digit Content-Length
  /loop/...            302 to the same address, for ever
  /to/<port>/<rest>    302 to http://127.0.0.1:<port>/<rest>
  /reset/...           the connection is reset
  /silent/...          accepted and never answered (held until the server ends)

  bad_http_server.py [--host 127.0.0.1] [--port 0] [--log FILE] [--default MODE]

Prints "port <n>" and "log <path>"; ends when stdin closes."""
import os
import socket
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "python"))
import raw_http_fixture  # noqa: E402

MODES = ("nolength", "zero", "garbage", "huge", "loop", "to", "reset", "silent")


def ok(extra):
    return "HTTP/1.1 200 OK\r\n" + extra + "Connection: close\r\n\r\n"


def respond(args, server, conn, request, headers):
    parts = request.split(" ")
    target = parts[1] if len(parts) > 1 else "/"
    segments = target.split("?", 1)[0].split("/")
    mode = segments[1] if len(segments) > 1 and segments[1] in MODES else args.default
    if mode == "nolength":
        server.answer(conn, ok(""))
    elif mode == "zero":
        server.answer(conn, ok("Content-Length: 0\r\n"))
    elif mode == "garbage":
        server.answer(conn, ok("Content-Length: 12abc\r\n"))
    elif mode == "huge":
        server.answer(conn, ok("Content-Length: 1234567890123456789012345\r\n"))
    elif mode == "loop":
        server.answer(conn, "HTTP/1.1 302 Found\r\nLocation: http://%s:%d%s\r\nContent-Length: 0\r\n"
                            "Connection: close\r\n\r\n" % (server.host, server.port, target))
    elif mode == "to":
        port = segments[2] if len(segments) > 2 else "1"
        rest = "/".join(target.split("/")[3:])
        server.answer(conn, "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:%s/%s\r\n"
                            "Content-Length: 0\r\nConnection: close\r\n\r\n" % (port, rest))
    elif mode == "reset":
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.close()
    else:
        server.held.append(conn)


def options(parser):
    parser.add_argument("--default", default="zero", choices=MODES)


if __name__ == "__main__":
    raw_http_fixture.run(respond, options)
