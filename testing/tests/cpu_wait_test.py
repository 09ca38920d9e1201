"""How long processes waited for a CPU: the span a bound is widened by, taken from the samples
around it, and the kernel's own count for a process that shares one CPU with busy loops."""
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
from orvo_testing import CpuWait  # noqa: E402

BUSY = "import time\nend = time.monotonic() + float(__import__('sys').argv[1])\nwhile time.monotonic() < end: pass\n"


def fed(samples):
    """A CpuWait whose samples are the given (ms, {thread: ms waited so far}) pairs."""
    w = CpuWait(read=lambda: {})
    w._samples = list(samples)
    return w


class Spans(unittest.TestCase):
    def test_table(self):
        samples = [(1000, {"a": 0, "b": 0}), (2000, {"a": 300, "b": 50}),
                   (3000, {"a": 300, "b": 1250, "c": 0}), (4000, {"a": 400, "b": 1300, "c": 900})]
        cases = [
            ((1000, 2000), 300),    # the samples at both ends
            ((1500, 2500), 1250),   # widened to 1000..3000: b's wait in the second second counts
            ((2000, 3000), 1200),
            ((3000, 4000), 900),    # a thread that appeared within the span counts from then
            ((2500, 2600), 1200),   # a span between two samples takes both
            ((0, 500), 0),          # before the first sample: nothing is known of it
            ((4500, 9000), 0),      # after the last: nothing is known yet
            ((3500, 9000), 900),
            ((0, 9000), 1300),
        ]
        cases = [(samples, span, expected) for span, expected in cases]
        gone = [(1000, {"a": 0, "b": 0}), (2000, {"a": 700, "b": 100}), (3000, {"b": 200})]
        cases.append((gone, (1000, 3000), 700))  # a ended (its process stopped) after 700 ms of waiting
        for fed_samples, (start, end), expected in cases:
            with self.subTest(start=start, end=end, expected=expected):
                self.assertEqual(fed(fed_samples).during(start, end), expected)

    def test_nothing_sampled_and_processes_gone(self):
        self.assertEqual(fed([]).during(0, 1000), 0)
        w = CpuWait(2 ** 22 + 7).start()  # above pid_max's default: no such process
        w.sample()
        w.stop()
        self.assertEqual(w.during(0, time.monotonic() * 1000 + 1000), 0)


class Waits(unittest.TestCase):
    def test_a_wait_lasts_as_much_longer_as_a_thread_waited_for_a_cpu(self):
        # A thread that waits for a CPU half of the time stretches a 0.6 s wait to about 1.2 s;
        # one that never waits leaves it at 0.6 s, and `most` caps the stretch.
        cases = [(0.5, None, True), (0.0, None, False), (0.5, 0.8, False)]
        for share, most, met in cases:
            with self.subTest(share=share, most=most):
                t0 = time.monotonic()
                w = CpuWait(read=lambda: {"t": (time.monotonic() - t0) * 1000 * share}, step=0.02).start()
                try:
                    got = w.wait_until(lambda: time.monotonic() - t0 >= 1.0, 0.6, most=most)
                finally:
                    w.stop()
                self.assertEqual(got, met)
                self.assertLess(time.monotonic() - t0, 1.5)


class KernelCount(unittest.TestCase):
    def test_a_process_sharing_one_cpu_with_busy_loops_waits(self):
        cpu = min(os.sched_getaffinity(0))
        pin = lambda: os.sched_setaffinity(0, {cpu})
        seconds = 1.5
        procs = [subprocess.Popen([sys.executable, "-c", BUSY, str(seconds)], preexec_fn=pin)
                 for _ in range(3)]
        try:
            w = CpuWait(*(p.pid for p in procs)).start()
            start = time.monotonic() * 1000
            for p in procs:
                p.wait(timeout=30)
            end = time.monotonic() * 1000
            w.stop()
        finally:
            for p in procs:
                p.kill()
                p.wait()
        # Three busy loops on one CPU: each runs about a third of the time and waits the rest.
        self.assertGreater(w.during(start, end), 0.3 * seconds * 1000)


if __name__ == "__main__":
    unittest.main()
