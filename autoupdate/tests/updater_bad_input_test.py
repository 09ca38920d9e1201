"""OrvoAutoUpdate against bad lists, entries, version documents, a long description, a missing
statistics server and a long launch line. Every run exits 0 within its bound, shows no sanitizer
report, sends an offer only when the run succeeded, and writes nothing outside the temporary and
application-data folders. Loopback only."""
import os
import sys
import time
import unittest

from updater_harness import H, UID, Harness, check_signed, launch_line, sanitizer_reports, snapshot

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing",
                                "bridge"))
from version_server import VersionServer  # noqa: E402

ENTRY = {"list": "common", "path": "pkg", "name": "modB.zip", "unzip_name": "modB.dll",
         "content": "B", "installed": "old"}


class BadInput(unittest.TestCase):
    def setUp(self):
        self.h = Harness()
        self.addCleanup(self.h.close)
        self.h.make_site([ENTRY])
        self.h.write_config()
        self.h.set_uid()
        self.line = launch_line(self.h.bridge.port)

    def run_case(self, offer, line=None, min_seconds=0):
        """One run that must end with 0 and send an offer or not; the offer's body, if any."""
        # The instance guard's lock file lives in the runtime folder.
        allowed = (self.h.box.common, self.h.box.appdata, self.h.box.runtime)
        before = snapshot(self.h.box.root, allowed)
        sent = len(self.h.bridge.datagrams())
        start = time.monotonic()
        code, err = self.h.run([line or self.line])
        self.assertGreaterEqual(time.monotonic() - start, min_seconds)
        self.assertEqual(code, 0)
        self.assertEqual(sanitizer_reports(err), [])
        self.assertEqual(snapshot(self.h.box.root, allowed), before)
        # A run's last datagram, its goodbye, may still wait in the socket for the fixture's reader.
        self.h.bridge.wait_for(lambda got: H.ORVO_BYE in [cmd for cmd, _ in self.h.datagrams()[sent:]],
                               timeout=10)
        got = [d for cmd, d in self.h.datagrams()[sent:] if cmd == H.ORVO_AUTOUPDATE_STATUS]
        self.assertEqual(len(got), 1 if offer else 0, err[-20:])
        self.err = err
        return self.h.offer(got[0]) if got else None

    def test_lists(self):
        root = self.h.site.root
        for name, text in (("notxml.xml", b"this is no list"), ("cut.xml", b"<root><client><com"),
                           ("empty.xml", b"")):
            with open(os.path.join(root, name), "wb") as f:
                f.write(text)
        for name in ("notxml.xml", "cut.xml", "empty.xml", "missing.xml"):  # the last: nginx's 404
            with self.subTest(name=name):
                self.h.write_config(web=self.h.site.url("/" + name))
                self.run_case(offer=False)
        self.assertEqual(self.h.fetched(skip=()), ["/notxml.xml", "/cut.xml", "/empty.xml", "/missing.xml"])

    def test_entries(self):
        long = "a" * 65536
        cases = (
            ("64 KiB attributes", {"attributes": {k: long for k in ("path", "name", "md5", "unzip_name", "size")}}, False),
            ("no attributes", {"attributes": {}}, False),
            ("size -5", {"size": "-5"}, True),
            ("size of 25 digits", {"size": "1" * 25}, True),
            ("md5 of 31 digits", {"md5": "0" * 31}, False),
        )
        for name, change, offer in cases:
            with self.subTest(name=name):
                self.h.make_site([dict(ENTRY, **change)])
                self.run_case(offer=offer)
                if name == "64 KiB attributes":
                    self.assertTrue(any(l.startswith("open file ") and l.endswith(" failed!")
                                        for l in self.err))

    def test_version_documents(self):
        with open(os.path.join(self.h.site.root, "page.html"), "wb") as f:
            f.write(b"<html><body>no version here</body></html>")
        self.h.write_config(ver=self.h.site.url("/page.html"))
        self.assertFalse(self.run_case(offer=True).mandatory)
        self.h.make_site([ENTRY], version="3.1beta")
        self.h.write_config()
        offer = self.run_case(offer=True)
        self.assertFalse(offer.mandatory)
        self.assertEqual(offer.version, b"3.1beta")
        # Never answered: the offer goes out once the fetch's 10 s have passed.
        server = VersionServer()
        self.addCleanup(server.stop)
        self.h.write_config(ver=server.url("/silent"))
        offer = self.run_case(offer=True, min_seconds=9)
        self.assertFalse(offer.mandatory)
        self.assertEqual(offer.version, b"")

    def test_long_description(self):
        self.h.make_site([ENTRY], description="d" * 2000)
        self.run_case(offer=False)
        self.assertTrue(any("update offer dropped" in l for l in self.err), self.err[-20:])
        target, = self.h.stats.targets()
        check_signed(target, UID)

    def test_statistics_server_down(self):
        self.h.write_config(stats="http://127.0.0.1:1/?")
        self.assertTrue(self.run_case(offer=True).mandatory)

    def test_long_launch_line(self):
        line = self.line.replace("FlashName:tv", "FlashName:" + "x" * 100000)
        self.assertTrue(self.run_case(offer=True, line=line).mandatory)


if __name__ == "__main__":
    unittest.main()
