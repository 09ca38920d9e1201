"""A raw-socket client for the live service's control port: requests sent whole, in pieces or
byte by byte, replies read by their Content-Length, closes detected. Every read is bounded."""
import socket
import time


class ControlClient:
    def __init__(self, port=32768, host="127.0.0.1", timeout=5.0):
        self.timeout = timeout
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.buffer = b""

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send(self, data, pause=0.0):
        """Sends bytes, or a list of pieces with `pause` seconds between them. False when the
        service closed the connection meanwhile."""
        pieces = [data] if isinstance(data, (bytes, bytearray)) else list(data)
        try:
            for i, piece in enumerate(pieces):
                if i and pause:
                    time.sleep(pause)
                self.sock.sendall(piece)
        except OSError:
            return False
        return True

    def _fill(self, deadline):
        """Reads once; False at end of stream (or reset), None at the deadline."""
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        self.sock.settimeout(left)
        try:
            chunk = self.sock.recv(65536)
        except socket.timeout:
            return None
        except OSError:
            return False
        if not chunk:
            return False
        self.buffer += chunk
        return True

    def read_reply(self, timeout=None):
        """One reply (header and body) as bytes; None when the connection closed first or
        nothing complete arrived in time."""
        deadline = time.monotonic() + (timeout or self.timeout)
        while True:
            end = self.buffer.find(b"\r\n\r\n")
            if end >= 0:
                length = 0
                for line in self.buffer[:end].split(b"\r\n")[1:]:
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value.strip())
                total = end + 4 + length
                if len(self.buffer) >= total:
                    reply, self.buffer = self.buffer[:total], self.buffer[total:]
                    return reply
            if not self._fill(deadline):
                return None

    def wait_closed(self, timeout=None):
        """True once the service closed the connection (bytes that still arrive are kept)."""
        deadline = time.monotonic() + (timeout or self.timeout)
        while True:
            got = self._fill(deadline)
            if got is False:
                return True
            if got is None:
                return False

    def silent_for(self, seconds):
        """True when nothing arrived and the connection stayed open for `seconds`."""
        before = len(self.buffer)
        got = self._fill(time.monotonic() + seconds)
        return got is None and len(self.buffer) == before


# Bytes the control port must survive: those that end their head are closed without a reply, the
# last one is left mid-request.
BAD_REQUESTS = (bytes(range(256)) * 4 + b"\r\n\r\n",
                b"GET /?cmd=query_version\x00 HTTP/1.1\r\n\r\n",
                b"\x00" * 3000 + b"\r\n\r\n",
                b"GET /?cmd=query_ver")


def request(path, method="GET"):
    return f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:32768\r\n\r\n".encode()


def split_reply(reply):
    """(header text, body bytes)."""
    head, _, body = reply.partition(b"\r\n\r\n")
    return head.decode("latin-1"), body
