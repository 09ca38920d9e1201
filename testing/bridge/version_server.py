#!/usr/bin/python3
"""The version server of the bridge tests: HTTP on 127.0.0.1 (a free port).

Paths:
    /version.xml       the version document, <Update><LastVersion>...</LastVersion></Update>,
                       with the server's current version (VersionServer.version)
    /version?v=TEXT    the same with TEXT as the version
    /body?text=TEXT    TEXT as the body (200, text/plain)
    /404xml, /404html  a 404 answer whose body is XML, or an HTML page
    /empty             200 with an empty body
    /big               200 with a 5 MiB body (XML-looking at the start)
    /endless           200, then a byte every 0.1 s without end
    /silent            accepted, never answered
Anything else is a 404 HTML page. Every request is counted in VersionServer.requests.

Run as a program it prints "port <n>" and serves until its standard input closes.
"""
import http.server
import socketserver
import sys
import threading
import time
import urllib.parse


def version_doc(text):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<Update><LastVersion>%s</LastVersion>'
            '<Description>test</Description></Update>\n' % text).encode()


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _send(self, status, body, ctype="text/xml"):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        owner = self.server.owner
        owner.requests.append(self.path)
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        path = url.path
        try:
            if path == "/version.xml":
                self._send(200, version_doc(owner.version))
            elif path == "/version":
                self._send(200, version_doc(query.get("v", [""])[0]))
            elif path == "/body":
                self._send(200, query.get("text", [""])[0].encode(), "text/plain")
            elif path == "/404xml":
                self._send(404, version_doc("9.9"))
            elif path == "/empty":
                self._send(200, b"")
            elif path == "/big":
                body = b"<Update><LastVersion>" + b"9" * (5 * 1024 * 1024) + \
                    b"</LastVersion></Update>"
                self._send(200, body)
            elif path == "/endless":
                self.send_response(200)
                self.send_header("Content-Type", "text/xml")
                self.end_headers()
                self.wfile.write(b"<Update>")
                while not owner.stopping.wait(0.1):
                    self.wfile.write(b" ")
                    self.wfile.flush()
            elif path == "/silent":
                owner.stopping.wait(120)
            else:
                self._send(404, b"<html><body><h1>404 Not Found</h1></body></html>", "text/html")
        except (BrokenPipeError, ConnectionResetError):
            pass


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = False


class VersionServer:
    def __init__(self, version="3.0.9.9"):
        self.version = version
        self.requests = []
        self.stopping = threading.Event()
        self.httpd = _Server(("127.0.0.1", 0), _Handler)
        self.httpd.owner = self
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def stop(self):
        self.stopping.set()
        self.httpd.shutdown()
        self.httpd.server_close()


if __name__ == "__main__":
    server = VersionServer()
    print("port %d" % server.port, flush=True)
    sys.stdin.read()
    server.stop()
