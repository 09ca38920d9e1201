#!/usr/bin/python3
"""The statistics server of the engine's tests and the live service's crash receiver: answers every
request with 200 and "Content-Length: 0", or with --hold never; logs each request as a JSON line
{"request", "headers" (in order)}, with "body" and "raw" for a request with a Content-Length.

  stats_server.py [--host 127.0.0.1] [--port 0] [--log FILE] [--hold]

Prints "port <n>" and "log <path>"; ends when stdin closes."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "python"))
import raw_http_fixture  # noqa: E402


def respond(args, server, conn, request, headers):
    if args.hold:
        server.held.append(conn)
        return False
    server.answer(conn, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")


def options(parser):
    parser.add_argument("--hold", action="store_true")


if __name__ == "__main__":
    raw_http_fixture.run(respond, options, bodies=True)
