"""How long processes waited for a CPU: the span a bound is widened by, taken from the samples
around it, its cap, and the kernel's own count for a process that shares one CPU with busy loops."""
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


# Larger than any wait the tables feed.
NO_CAP = 10 ** 9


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
                self.assertEqual(fed(fed_samples).during(start, end, NO_CAP), expected)

    def test_the_allowance_stops_at_its_cap(self):
        samples = [(1000, {"a": 0, "b": 0}), (2000, {"a": 300, "b": 50}), (3000, {"a": 2300, "b": 1250})]
        cases = [
            ((1000, 3000), 1000, 1000),  # a waited 2300 ms: the cap holds whatever the threads waited
            ((1000, 3000), 0, 0),        # a bound that must stay strict
            ((1000, 2000), 1000, 300),   # under the cap, the wait itself
            ((0, 500), 1000, 0),
        ]
        for (start, end), cap, expected in cases:
            with self.subTest(start=start, end=end, cap=cap):
                self.assertEqual(fed(samples).during(start, end, cap), expected)
        with self.assertRaises(ValueError):
            fed(samples).during(1000, 3000, -1)
        with self.assertRaises(TypeError):
            fed(samples).during(1000, 3000)

    def test_nothing_sampled_and_processes_gone(self):
        self.assertEqual(fed([]).during(0, 1000, NO_CAP), 0)
        w = CpuWait(2 ** 22 + 7).start()  # above pid_max's default: no such process
        w.sample()
        w.stop()
        self.assertEqual(w.during(0, time.monotonic() * 1000 + 1000, NO_CAP), 0)


class Waits(unittest.TestCase):
    def test_a_wait_lasts_as_much_longer_as_a_thread_waited_for_a_cpu(self):
        # A thread that waits for a CPU three quarters of the time stretches a 0.6 s wait to about
        # 2.4 s, so a thing that comes after 1.6 s is met; one that never waits leaves it at 0.6 s,
        # and `most` caps the stretch. 0.8 s or more between every end and the thing's time, so a
        # loaded machine that holds this test up does not turn a case.
        cases = [(0.75, 3.0, True), (0.0, 3.0, False), (0.75, 0.8, False), (0.75, 0.6, False)]
        for share, most, met in cases:
            with self.subTest(share=share, most=most):
                t0 = time.monotonic()
                w = CpuWait(read=lambda: {"t": (time.monotonic() - t0) * 1000 * share}, step=0.02).start()
                try:
                    got = w.wait_until(lambda: time.monotonic() - t0 >= 1.6, 0.6, most=most)
                finally:
                    w.stop()
                self.assertEqual(got, met)

    def test_every_wait_has_its_most(self):
        w = fed([])
        with self.assertRaises(TypeError):
            w.wait_until(lambda: True, 1.0)
        with self.assertRaises(ValueError):
            w.wait_until(lambda: True, 1.0, most=0.5)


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
        # Three busy loops on one CPU: each runs about a third of the time and waits the rest. Were
        # they the service's own threads, the cap is all that its bounds would allow for it.
        self.assertGreater(w.during(start, end, NO_CAP), 0.3 * seconds * 1000)
        self.assertEqual(w.during(start, end, 150), 150)


if __name__ == "__main__":
    unittest.main()
