"""./run's demo (testing/live_demo.py) without its install and build steps: it prints the address,
ffmpeg decodes 5 s of the stream, SIGINT stops it, and ports 32768 and 1936 are free again with no
process of the demo left. Every wait is bounded."""
import os
import re
import signal
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TESTING = os.path.normpath(os.path.join(HERE, "..", "..", "testing"))
sys.path.insert(0, TESTING)
from live_demo import CONTROL_PORT, RTMP_PORT, ports_taken  # noqa: E402
from orvo_testing import wait_ports_free  # noqa: E402

BIN = os.environ["ORVO_BIN_DIR"]
DEMO = os.path.join(TESTING, "live_demo.py")


def descendants(pid):
    """Every process below pid, found through /proc (children of children too)."""
    found, todo = [], [pid]
    while todo:
        parent = todo.pop()
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % entry) as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            if ppid == parent:
                found.append(int(entry))
                todo.append(int(entry))
    return found


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class DemoSmoke(unittest.TestCase):
    def test_demo_plays_and_stops_on_sigint(self):
        self.assertEqual(wait_ports_free((CONTROL_PORT, RTMP_PORT)), [], "the demo's ports are in use")
        out, started = [], []
        demo = subprocess.Popen(["/usr/bin/python3", DEMO, BIN, "--seconds", "120"], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        reader = threading.Thread(target=lambda: out.extend(demo.stdout), daemon=True)
        reader.start()
        try:
            deadline = time.monotonic() + 240
            url = None
            while url is None and time.monotonic() < deadline and demo.poll() is None:
                m = re.search(r"^\s+(rtmp://127\.0\.0\.1:1936/\S+)$", "".join(out), re.M)
                url = m.group(1) if m else None
                time.sleep(0.2)
            self.assertEqual(url, "rtmp://127.0.0.1:1936/demo/live", "".join(out))
            text = "".join(out)
            self.assertIn("ffplay " + url, text)
            self.assertIn("http://127.0.0.1:32768/?cmd=query_state&program_id=demo&stream_id=live", text)
            self.assertRegex(text, r"curl 'http://127\.0\.0\.1:32768/\?cmd=create&.*&program_id=demo&stream_id=live'")
            started = descendants(demo.pid)
            self.assertTrue(started)

            r = subprocess.run(["ffmpeg", "-hide_banner", "-nostdin", "-rw_timeout", "10000000", "-i", url, "-t", "5",
                                "-f", "null", "-", "-progress", "pipe:1"], capture_output=True, text=True, timeout=90)
            self.assertEqual(r.returncode, 0, r.stderr[-2000:])
            frames = re.findall(r"^frame=(\d+)", r.stdout, re.M)
            self.assertTrue(frames and int(frames[-1]) > 0, r.stderr[-2000:])

            demo.send_signal(signal.SIGINT)
            self.assertEqual(demo.wait(timeout=60), 0, "".join(out)[-3000:])
            self.assertIn("Stopped.", "".join(out))
            self.assertEqual([p for p in started if alive(p)], [], "processes of the demo are left")
            self.assertEqual(ports_taken(), [])
        finally:
            if demo.poll() is None:
                demo.kill()
                demo.wait(timeout=10)
            for p in started:
                if alive(p):
                    os.kill(p, signal.SIGKILL)
            reader.join(timeout=10)
            demo.stdout.close()


if __name__ == "__main__":
    unittest.main()
