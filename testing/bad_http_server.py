#!/usr/bin/python3
"""A server that answers badly, for the engine's tests. The first path segment picks the answer;
any other path gets the --default mode (zero). Every request is logged as a JSON line with the
connection's number ("conn") and the time ("t").

Head modes (any method):
  /nolength/...        200 without Content-Length
  /zero/...            200 with "Content-Length: 0"
  /garbage/...         200 with a non-numeric Content-Length
  /huge/...            200 with a 25-digit Content-Length
  /loop/...            302 to the same address, for ever
  /to/<port>/<rest>    302 to http://127.0.0.1:<port>/<rest>
  /chunked/...         200 with "Transfer-Encoding: chunked" and a chunked body, no Content-Length
  /junk/...            2048 binary bytes without a status line, then the end of the connection
  /error/...           500 with a body
  /reset/...           the connection is reset
  /silent/...          accepted and never answered (held until the server ends)
  /denied/...          403 with a 153-byte page's Content-Length (an error page, not a video)
  /headonly/...        200 with "Content-Length: 1048576" and then nothing, the connection held

File modes serve <root>/<rest> (<root>/<path> for "file"): a HEAD always gets the file's length,
a GET with "Range:bytes=A-B" a 206 of those bytes, without one a 200 of the file, on a kept-alive
connection. What a GET gets instead:
  file                 nothing else (the normal answer)
  midreset             once per path: half the range, then a reset
  eof                  once per path: half the range, then the end of the connection
  splithead            once per path: the head in two writes 50 ms apart
  slowfirst            once per path: 300 ms before the first byte
  range200             always: 200 with the whole file, whatever the range
  foreign              always: a 206 of the range one unit (131072 bytes) further on
  notfound             always: 404 with a body
  emptyloc             always: 302 with an empty "Location: "
  bighead              always: 70000 bytes of head without an end
  stallbody            always: 200 with the file's length, its first 131072 bytes, then silence
  cutbody              always: 200 with the file's length, half of the file, then a reset

  bad_http_server.py [--host 127.0.0.1] [--port 0] [--log FILE] [--default MODE] [--root DIR]

Prints "port <n>" and "log <path>"; ends when stdin closes."""
import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "python"))
import raw_http_fixture  # noqa: E402

HEAD_MODES = ("nolength", "zero", "garbage", "huge", "loop", "to", "chunked", "junk", "error", "reset",
              "silent", "denied", "headonly")
FILE_MODES = ("file", "midreset", "eof", "splithead", "slowfirst", "range200", "foreign",
              "notfound", "emptyloc", "bighead", "stallbody", "cutbody")
ONCE = ("midreset", "eof", "splithead", "slowfirst")
UNIT = 131072

misbehaved = set()
misbehaved_lock = threading.Lock()


def ok(extra):
    return "HTTP/1.1 200 OK\r\n" + extra + "Connection: close\r\n\r\n"


def header(headers, name):
    for line in headers:
        key, _, value = line.partition(":")
        if key.strip().lower() == name:
            return value.strip()
    return None


def parse_range(value, size):
    """(first, last) of "bytes=A-B" (B clipped to the file), or None."""
    if not value or not value.startswith("bytes="):
        return None
    first, _, last = value[6:].partition("-")
    try:
        first = int(first)
        last = int(last) if last else size - 1
    except ValueError:
        return None
    return first, min(last, size - 1)


def once(key):
    with misbehaved_lock:
        if key in misbehaved:
            return False
        misbehaved.add(key)
        return True


def reset(conn):
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.close()


def serve_file(args, server, conn, method, path, mode, headers):
    local = os.path.join(args.root, path.lstrip("/"))
    try:
        size = os.path.getsize(local)
    except OSError:
        server.answer(conn, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        return False
    if method == "HEAD":
        conn.sendall(("HTTP/1.1 200 OK\r\nContent-Length: %d\r\nAccept-Ranges: bytes\r\n\r\n"
                      % size).encode())
        return True
    if mode == "notfound":
        body = "<html>not here</html>"
        conn.sendall(("HTTP/1.1 404 Not Found\r\nContent-Length: %d\r\n\r\n%s"
                      % (len(body), body)).encode())
        return True
    if mode == "emptyloc":
        conn.sendall(b"HTTP/1.1 302 Found\r\nLocation: \r\nContent-Length: 0\r\n\r\n")
        return True
    if mode == "bighead":
        conn.sendall(b"HTTP/1.1 206 Partial Content\r\nX-Filler: " + b"a" * 70000)
        time.sleep(1)
        conn.close()
        return False
    with open(local, "rb") as f:
        data = f.read()
    wanted = parse_range(header(headers, "range"), size)
    if mode == "stallbody":
        conn.sendall(("HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % size).encode()
                     + data[:UNIT])
        server.held.append(conn)
        return False
    if mode == "cutbody":
        conn.sendall(("HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % size).encode()
                     + data[:size // 2])
        time.sleep(0.05)
        reset(conn)
        return False
    if mode == "range200" or wanted is None:
        conn.sendall(("HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % size).encode() + data)
        return True
    first, last = wanted
    if mode == "foreign":
        first, last = first + UNIT, min(last + UNIT, size - 1)
    if first >= size or first > last:
        conn.sendall(("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */%d\r\n"
                      "Content-Length: 0\r\n\r\n" % size).encode())
        return True
    body = data[first:last + 1]
    head = ("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes %d-%d/%d\r\nContent-Length: %d\r\n"
            "\r\n" % (first, last, size, len(body))).encode()
    bad = mode in ONCE and once((mode, path))
    if bad and mode in ("midreset", "eof"):
        conn.sendall(head + body[:len(body) // 2])
        time.sleep(0.05)
        if mode == "midreset":
            reset(conn)
        else:
            conn.shutdown(socket.SHUT_RDWR)
            conn.close()
        return False
    if bad and mode == "splithead":
        conn.sendall(head[:20])
        time.sleep(0.05)
        conn.sendall(head[20:] + body)
        return True
    if bad and mode == "slowfirst":
        time.sleep(0.3)
    conn.sendall(head + body)
    return True


def respond(args, server, conn, request, headers):
    parts = request.split(" ")
    method = parts[0]
    target = parts[1] if len(parts) > 1 else "/"
    path = target.split("?", 1)[0]
    segments = path.split("/")
    first = segments[1] if len(segments) > 1 else ""
    if first in HEAD_MODES or first in FILE_MODES:
        mode = first
        rest = "/" + "/".join(segments[2:])
    else:
        mode = args.default
        rest = path
    if mode in FILE_MODES:
        return serve_file(args, server, conn, method, rest, mode, headers)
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
    elif mode == "chunked":
        server.answer(conn, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                            "5\r\n[RULE\r\n0\r\n\r\n")
    elif mode == "junk":
        # No CR or LF, so that no head can ever end in it.
        server.answer(conn, "".join(chr(0x80 + i % 0x70) for i in range(2048)))
    elif mode == "error":
        body = "<html>internal error</html>"
        server.answer(conn, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: %d\r\n"
                            "Connection: close\r\n\r\n%s" % (len(body), body))
    elif mode == "reset":
        reset(conn)
    elif mode == "denied":
        page = "<html>" + "x" * 140 + "</html>"
        conn.sendall(("HTTP/1.1 403 Forbidden\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
                      % len(page)).encode() + (b"" if method == "HEAD" else page.encode()))
        conn.close()
    elif mode == "headonly":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n")
        server.held.append(conn)
    else:
        server.held.append(conn)
    return False


def options(parser):
    parser.add_argument("--default", default="zero", choices=HEAD_MODES + FILE_MODES)
    parser.add_argument("--root", default=".")


if __name__ == "__main__":
    raw_http_fixture.run(respond, options, detail=True)
