"""The control port of the service running inside our runner: curl for the commands and pages,
raw sockets for the request loop and its limits. Binds the fixed ports 32768 and 1936 (ctest
resource locks)."""
import os
import re
import resource
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "testing", "python"))
from control_client import BAD_REQUESTS, ControlClient, request, split_reply  # noqa: E402
from orvo_testing import Proc, curl, listener, port_open, wait_ports_free, wait_until  # noqa: E402

BIN = os.environ["ORVO_BIN_DIR"]
BASE = "http://127.0.0.1:32768"
HEADER = b"HTTP/1.1 200 OK\r\nServer: privateServer\r\nContent-Length: %d\r\nContent-Type: text/html\r\n\r\n"
VERSION_PAGE = (b"<html><head><title>runtime_info</title><body leftmargin=0 rightmargin=0 topmargin=0 "
                b"bottommargin=0>21</body></html>\n")
POLICY_XML = (b"<?xml version=\"1.0\"?>\n"
              b"<!-- Policy file format: http://www.adobe.com/devnet/articles/crossdomain_policy_file_spec.html -->\n"
              b"<cross-domain-policy>\n<allow-access-from domain=\"*\" />\n</cross-domain-policy>\n")
POLICY_JS = (b"//\np2p_module_exist = true;\n//<cross-domain-policy>\n//<allow-access-from domain=\"*\" />\n"
             b"//</cross-domain-policy>\n")
CREATE = ("/?cmd=create&broker=127.0.0.2:9000&tracker=127.0.0.2:9001&time_server=127.0.0.2:9002"
          "&http_source=http://127.0.0.2:9003/live/&dts=127.0.0.2:9004&program_id=cctv1&stream_id=800k")
FIELDS = ["online_users", "local_peers", "active_peers", "lan_peers", "all_finished_files", "http_finished_files",
          "p2p_finished_files", "un_down_files", "http_down_size", "p2p_down_size", "p2p_up_size", "max_http_bw",
          "curr_http_bw", "max_p2p_down_bw", "max_p2p_up_bw", "curr_p2p_down_bw", "curr_p2p_up_bw",
          "curr_http_task", "curr_peer_task", "start_times", "play_times", "play_buffer_times", "play_stop_times"]
ZERO_XML = ("<?xml version=\"1.0\"?>\n<runtime_info>\n<runtime_info_version>0</runtime_info_version>\n"
            "<core_version>0</core_version>\n" + "".join(f"<{f}>0</{f}>\n" for f in FIELDS) +
            "<bit_map></bit_map>\n</runtime_info>\n").encode()
ZERO_HTML = ("<html><head><title></title></head><body>\n<table>" +
             "\n".join(f"<tr><td>{n}</td><td>{v}</td></tr>"
                       for n, v in [("runtime_info_version", "0x0")] + [(f, "0") for f in FIELDS] + [("bitmap", "")]) +
             "</table>\n</body></html>").encode()
FRAME = (b"<html><head><title>runtime_info</title><body>\n<div id = tag_area></div>\n"
         b"<iframe name = abc src = \"abc.htm?cmd=query_state&program_id=cctv1&stream_id=800k\" width=0 height=0 "
         b"style=display:none></iframe>\n<script language = javascript>\nvar program_id=\"cctv1\";\n"
         b"var stream_id=\"800k\";\nfunction display_runtime_info() {\n    document.frames.abc.location.reload();\n"
         b"    var sub_window = document.frames.abc.document.body.innerHTML;\n"
         b"    document.getElementById(\"tag_area\").innerHTML = sub_window;\n}\n"
         b"window.setInterval(display_runtime_info, 2000);\n</script>\n")
EMPTY_REPLY = 52  # curl: the server closed the connection without a reply


def reply(body):
    return (HEADER % len(body)) + body


def get(path):
    return curl("--raw", "-i", BASE + path)


def body_of(path):
    rc, out = get(path)
    return rc, split_reply(out)[1] if rc == 0 else None


class ServiceCase(unittest.TestCase):
    hold_control_port = False

    def setUp(self):
        taken = wait_ports_free((32768, 1936))
        if taken:
            self.fail(f"ports {taken} are in use on 127.0.0.1: the service must bind them")
        self.held = listener(32768) if self.hold_control_port else None
        self.runner = Proc([os.path.join(BIN, "livepeer_runner"), "--commands"])
        self.assertEqual(self.runner.command("start"), "start -> ok")

    def tearDown(self):
        if self.held:
            self.held.close()
        if self.runner.p.poll() is None:
            self.runner.command("stop")
        self.assertEqual(self.runner.finish(), 0)

    def assert_still_answering(self):
        self.assertEqual(get("/?cmd=query_version"), (0, reply(VERSION_PAGE)))


class CommandsTest(ServiceCase):
    def test_version_page_on_any_path(self):
        for path in ("/?cmd=query_version", "/x/y.htm?cmd=query_version"):
            self.assertEqual(get(path), (0, reply(VERSION_PAGE)), path)

    def test_policy_files(self):
        for path, body in (("/crossdomain.xml", POLICY_XML), ("/a/b/crossdomain.xml", POLICY_XML),
                           ("/crossdomain.js", POLICY_JS)):
            self.assertEqual(get(path), (0, reply(body)), path)

    def test_create_and_destroy(self):
        rc, first = body_of(CREATE)
        self.assertEqual(rc, 0)
        self.assertRegex(first.decode(), r"^[0-9A-F]{8}$")
        self.assertNotEqual(first, b"00000000")
        self.assertEqual(body_of(CREATE), (0, first))
        self.assertEqual(body_of("/?cmd=destroy&handle=" + first.decode()), (0, b"0"))
        self.assertEqual(body_of("/?cmd=destroy&handle=" + first.decode()), (0, b"0"))

        # The module stays while its stream counts as playing; the same ids find it again.
        self.assertEqual(body_of(CREATE), (0, first))
        rc, script = body_of(CREATE + "&script=true")
        self.assertEqual(rc, 0)
        m = re.fullmatch(rb'\nfunction fn(\d+)\(\) \{ \nhandle = "([0-9A-F]{8})"; \}\nfn(\d+)\(\);\n', script)
        self.assertIsNotNone(m, script)
        self.assertEqual(m.group(1), m.group(3))
        self.assertEqual(m.group(2), first)
        self.assertLessEqual(abs((int(m.group(1)) >> 32) - time.time()), 2)

        counts = []
        for _ in range(2):
            rc, script = body_of(f"/?cmd=destroy&handle={first.decode()}&script=true")
            m = re.fullmatch(rb"\nfunction dfn(\d+)\(\) \{ \nuse_count = (\d+); \}\ndfn(\d+)\(\);\n", script)
            self.assertIsNotNone(m, script)
            counts.append(int(m.group(2)))
        self.assertEqual(counts, [1, 0])

    def test_refused_requests_close_without_reply(self):
        rc, _ = get(CREATE.replace("&dts=", "&no_dts="))
        self.assertEqual(rc, EMPTY_REPLY)
        rc, _ = get("/?cmd=destroy&handle=1234567")
        self.assertEqual(rc, EMPTY_REPLY)
        self.assertEqual(body_of("/?cmd=destroy&handle=FFFFFFFF"), (0, b"0"))
        self.assertEqual(get("/?cmd=query_parameters&program_id=none&stream_id=none")[0], EMPTY_REPLY)
        self.assertEqual(get("/index.htm")[0], EMPTY_REPLY)
        self.assert_still_answering()

    def test_pages_of_zeros_and_parameters(self):
        self.assertEqual(body_of(CREATE)[0], 0)
        for ids in ("program_id=cctv1&stream_id=800k", "program_id=none&stream_id=none"):
            self.assertEqual(get(f"/?cmd=query_state&{ids}"), (0, reply(ZERO_XML)), ids)
            self.assertEqual(get(f"/?cmd=query_state&{ids}&display=xml"), (0, reply(ZERO_XML)), ids)
            self.assertEqual(get(f"/?cmd=query_state&{ids}&display=html"), (0, reply(ZERO_HTML)), ids)
        self.assertEqual(get("/?cmd=query_parameters&program_id=cctv1&stream_id=800k"), (0, reply(b"")))

    def test_frame_page(self):
        self.assertEqual(get("/?cmd=frame&program_id=cctv1&stream_id=800k"), (0, reply(FRAME)))


class TakenControlPortTest(ServiceCase):
    hold_control_port = True

    def test_service_runs_without_control_port(self):
        self.assertIn(" 1936", self.runner.command("ports"))
        self.assertEqual(self.runner.command("stop"), "stop -> ok")
        self.assertEqual(self.runner.finish(), 0)
        self.assertTrue(any(line.startswith("bind error") for line in self.runner.errors), self.runner.errors[-10:])


class RequestLoopTest(ServiceCase):
    def test_request_line_in_two_pieces(self):
        with ControlClient() as c:
            req = request("/?cmd=query_version")
            c.send([req[:9], req[9:]], pause=0.3)
            self.assertEqual(c.read_reply(), reply(VERSION_PAGE))
            self.assertTrue(c.silent_for(0.3))

    def test_two_requests_in_one_send_get_one_answer(self):
        with ControlClient() as c:
            req = request("/?cmd=query_version")
            c.send(req + req)
            self.assertEqual(c.read_reply(), reply(VERSION_PAGE))
            self.assertTrue(c.silent_for(0.5))
            c.send(req)
            self.assertEqual(c.read_reply(), reply(VERSION_PAGE))

    def test_header_byte_by_byte(self):
        with ControlClient() as c:
            req = request("/x/crossdomain.xml")
            c.send([req[i:i + 1] for i in range(len(req))], pause=0.002)
            self.assertEqual(c.read_reply(), reply(POLICY_XML))

    def test_header_that_cannot_end_within_8191_bytes(self):
        head = b"GET /?cmd=query_version HTTP/1.1\r\nX: "
        with ControlClient() as c:
            c.send(head + b"a" * (8190 - len(head)))
            self.assertTrue(c.silent_for(0.5))
            c.send(b"a")
            self.assertTrue(c.wait_closed())
            self.assertEqual(c.buffer, b"")
        with ControlClient() as c:
            c.send(head + b"a" * 20480)
            self.assertTrue(c.wait_closed())
            self.assertEqual(c.buffer, b"")
        self.assert_still_answering()

    def test_bad_bytes_and_broken_requests(self):
        # A connection left mid-request does not hold up the others.
        waiting = ControlClient()
        waiting.send(b"GET /?cmd=query_version HTTP/1.1\r\nHost: x\r\n")
        self.assert_still_answering()
        waiting.close()
        for payload in BAD_REQUESTS:
            with ControlClient() as c:
                c.send(payload)
                if payload.endswith(b"\r\n\r\n"):
                    self.assertTrue(c.wait_closed(), payload[:20])
                    self.assertEqual(c.buffer, b"", payload[:20])
            self.assert_still_answering()

    def test_connection_flood(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < 2400:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(4096, hard), hard))
        socks = []
        try:
            for _ in range(1100):
                socks.append(socket.create_connection(("127.0.0.1", 32768), timeout=10))

            def closed(s):
                s.setblocking(False)
                try:
                    return s.recv(1) == b""
                except BlockingIOError:
                    return False
                except OSError:
                    return True

            # Records for 1023 connections besides the listener: the others are closed at once.
            self.assertTrue(wait_until(lambda: sum(closed(s) for s in socks) >= 1100 - 1023, timeout=30))
            open_socks = [s for s in socks if not closed(s)]
            self.assertLessEqual(len(open_socks), 1023)
            s = open_socks[0]
            s.setblocking(True)
            s.settimeout(10)
            s.sendall(request("/?cmd=query_version"))
            got = b""
            while len(got) < len(reply(VERSION_PAGE)):
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
            self.assertEqual(got, reply(VERSION_PAGE))
        finally:
            for s in socks:
                s.close()
        # Once the service has seen them go, new connections are served again.
        self.assertTrue(wait_until(lambda: get("/?cmd=query_version") == (0, reply(VERSION_PAGE)), timeout=30))


if __name__ == "__main__":
    unittest.main()
