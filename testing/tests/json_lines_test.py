"""Reading JSON lines that another program is still appending: a row counts once its newline is
there, however the bytes before it arrived, and a complete row that is not JSON is an error."""
import json
import os
import subprocess
import sys
import time
import unittest
from tempfile import TemporaryDirectory

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import netns  # noqa: E402

PYTHON = "/usr/bin/python3"

# Appends the rows of argv[2] (a JSON list) to argv[1] one byte per write, so that a reader keeps
# meeting the file's end halfway through a row.
BYTE_WRITER = r"""
import json, os, sys
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
for row in json.loads(sys.argv[2]):
    for b in (json.dumps(row, separators=(",", ":")) + "\n").encode():
        os.write(fd, bytes([b]))
os.close(fd)
"""


class JsonLinesTest(unittest.TestCase):
    def setUp(self):
        work = TemporaryDirectory()
        self.addCleanup(work.cleanup)
        self.path = os.path.join(work.name, "rows.jsonl")

    def append(self, data):
        with open(self.path, "ab") as f:
            f.write(data)

    def test_rows_in_progress_count_once_their_newline_is_there(self):
        lines = netns.JsonLines(self.path)
        self.assertEqual(lines.rows(), [])  # no file yet
        steps = [  # (bytes the writer adds, rows then)
            (b"", []),
            (b'{"a":1}', []),
            (b'\n{"b":"x', [{"a": 1}]),
            (b'y\\n"}\n{"c"', [{"a": 1}, {"b": "xy\n"}]),
            (b":[3,", [{"a": 1}, {"b": "xy\n"}]),
            (b"4]}\n", [{"a": 1}, {"b": "xy\n"}, {"c": [3, 4]}]),
        ]
        for added, expected in steps:
            self.append(added)
            with self.subTest(added=added):
                self.assertEqual(lines.rows(), expected)
                self.assertEqual(netns.JsonLines(self.path).rows(), expected, "a fresh reader")

    def test_rows_read_while_written_byte_by_byte(self):
        rows = [{"t": i, "src": "10.77.0.%d" % (i % 250), "peers": [{"observed": "1.2.3.4:%d" % i}]}
                for i in range(1500)]
        writer = subprocess.Popen([PYTHON, "-c", BYTE_WRITER, self.path, json.dumps(rows)])
        self.addCleanup(writer.kill)
        lines = netns.JsonLines(self.path)
        reads, deadline = [], time.monotonic() + 60
        while writer.poll() is None and time.monotonic() < deadline:
            reads.append(lines.rows())
        self.assertEqual(writer.wait(timeout=10), 0)
        reads.append(lines.rows())
        for got in reads:
            self.assertEqual(got, rows[:len(got)])
        self.assertEqual(reads[-1], rows)
        self.assertGreater(len({len(got) for got in reads}), 2, "the reads saw no rows in progress")

    def test_a_complete_row_that_is_not_json_is_an_error(self):
        for written in (b'{"a":1}\nnot json\n{"c":3}\n', b'{"a":1}\n\n{"c":3}\n', b'{"a":1}\n{"b":\n'):
            with self.subTest(written=written):
                os.makedirs(os.path.dirname(self.path), exist_ok=True)
                with open(self.path, "wb") as f:
                    f.write(written)
                lines = netns.JsonLines(self.path)
                for _ in range(2):  # not passed over on the next read either
                    with self.assertRaisesRegex(ValueError, "rows.jsonl, row 2: .* is not JSON"):
                        lines.rows()


if __name__ == "__main__":
    unittest.main()
