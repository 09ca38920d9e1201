"""The bridge's end of the control protocol, for tests of the client library: a UDP socket on
127.0.0.1 that records every datagram and answers registrations as the bridge does, with the
messages read through the bytes twin of loader_server.proto (GBK text arrives as the bytes that
were sent). Also runs hostbridge_client_driver, which loads the real libhostbridge_client.so.

Environment: ORVO_BIN_DIR names the build's program folder; loader_server_bytes_pb2 must be
importable (it is generated into the build tree)."""
import os
import queue
import subprocess
import threading
import time

import loader_server_bytes_pb2 as pb
from bridge_support import BridgeRecorder, header

H = pb.header
HEADER_SIZE = 15


def read_header(data):
    h = H()
    h.ParseFromString(data[:HEADER_SIZE])
    return h.id & ((1 << 64) - 1), h.cmd, h.act


def body(data, message):
    """The body as the bridge reads it: parsed from the whole datagram."""
    m = message()
    m.ParseFromString(data)
    return m


class BridgeFixture(BridgeRecorder):
    """Answers {id, STATS_OK, ACT_SET} with ACT_RETURN as the bridge does, unless silent."""

    def __init__(self, answer=True):
        super().__init__(self.registration_answer if answer else None)

    @staticmethod
    def registration_answer(data):
        id_, cmd, act = read_header(data)
        if cmd == H.ORVO_STATS_OK and act == H.ACT_SET:
            return header(id_, cmd, H.ACT_RETURN)
        return None


class ClientDriver:
    """hostbridge_client_driver with bounded waits on its lines."""

    def __init__(self):
        program = os.path.join(os.environ["ORVO_BIN_DIR"], "hostbridge_client_driver")
        self.proc = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, bufsize=1)
        self.lines = queue.Queue()
        self.callbacks = []
        self.errors = []
        threading.Thread(target=self._pump, daemon=True).start()
        threading.Thread(target=lambda: self.errors.extend(self.proc.stderr), daemon=True).start()

    def _pump(self):
        for line in self.proc.stdout:
            line = line.rstrip("\n")
            if line.startswith("CALLBACK "):
                self.callbacks.append(line[len("CALLBACK "):])
            else:
                self.lines.put(line)
        self.lines.put(None)

    def command(self, line, timeout=10.0):
        """Sends one command; returns what follows "<name> -> "."""
        name = line.split()[0]
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no answer to %r; stderr %s" % (line, self.errors[-10:]))
            try:
                got = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if got is None:
                raise AssertionError("driver ended at %r; stderr %s" % (line, self.errors[-10:]))
            if got.startswith(name + " -> "):
                return got[len(name) + 4:]

    def wait_callbacks(self, pred, timeout=5.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if pred(list(self.callbacks)):
                return True
            time.sleep(0.02)
        return pred(list(self.callbacks))

    def finish(self, timeout=20.0):
        self.proc.stdin.close()
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return None
