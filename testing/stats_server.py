#!/usr/bin/python3
"""The statistics server of the engine's tests: answers every request with 200 and
"Content-Length: 0", and logs each request line and its headers as JSON lines.

  stats_server.py [--host 127.0.0.1] [--port 0] [--log FILE]

Prints "port <n>" and "log <path>"; ends when stdin closes."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "python"))
import raw_http_fixture  # noqa: E402


def respond(args, server, conn, request, headers):
    server.answer(conn, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")


if __name__ == "__main__":
    raw_http_fixture.run(respond)
