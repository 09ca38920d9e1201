#!/usr/bin/python3
"""The soak run's verdict (bench/soak.py decide) on made-up sample series: memory that climbs while
the live service's stream caches fill and then holds, growth that goes on, runs too short to
judge, restarted processes, and what fails a run whatever the memory does."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))
import soak  # noqa: E402

LIVE_FILL = soak.cache_fill("")  # the live section's streams: the server defaults
PEER_FILL = soak.cache_fill(soak.PEER_PARAMETERS)


def fill_then_flat(top_mib, fill_s, base_mib=80):
    """RSS climbing from base to top over fill_s seconds, then flat with a little jitter."""
    def rss(t):
        mib = base_mib + (top_mib - base_mib) * min(t, fill_s) / fill_s
        return mib + (1.5 if int(t / 5) % 2 else -1.5)
    return rss


def steady(mib, per_minute, since=0):
    return lambda t: mib + per_minute * max(0, t - since) / 60


def series(role, duration, rss, fds=lambda t: 40, pid=100, start=5, end=None):
    """Sampler rows of one process every 5 s from start to end (the run's end by default)."""
    rows, t = [], start
    while t <= (duration if end is None else end):
        rows.append((t, role, pid, int(rss(t) * 1024), int(fds(t)), 12, 3.0))
        t += 5
    return rows


class Growth(unittest.TestCase):
    def test_series(self):
        # (what, run seconds, rows, fills, {role: RSS state}, failure texts expected)
        table = [
            ("a live service filling for ten minutes, in a twenty-minute run", 1200,
             series("svchost", 1200, fill_then_flat(400, 600)), {"svchost": LIVE_FILL},
             {"svchost": "holds"}, []),
            ("the same fill in a ten-minute run cannot be told from a leak yet", 600,
             series("svchost", 600, fill_then_flat(400, 600)), {"svchost": LIVE_FILL},
             {"svchost": "too short"}, []),
            ("that ten-minute climb in a process with no cache is growth", 600,
             series("va_stack", 600, fill_then_flat(400, 600)), {},
             {"va_stack": "grows"}, ["va_stack RSS grew"]),
            ("the peers' live services fill in four minutes and hold in a ten-minute run", 600,
             series("livepeer@h2", 600, fill_then_flat(200, 240)), {"livepeer@h2": PEER_FILL},
             {"livepeer@h2": "holds"}, []),
            ("growth that goes on after the live fill", 1200,
             series("svchost", 1200, lambda t: fill_then_flat(400, 600)(t) + steady(0, 15, 600)(t)),
             {"svchost": LIVE_FILL}, {"svchost": "grows"}, ["svchost RSS grew", "after its caches could be full"]),
            ("growth that goes on after the peers' fill, in a ten-minute run", 600,
             series("livepeer@h3", 600, lambda t: fill_then_flat(200, 240)(t) + steady(0, 20, 240)(t)),
             {"livepeer@h3": PEER_FILL}, {"livepeer@h3": "grows"}, ["livepeer@h3 RSS grew"]),
            ("a steady leak from the start", 1800,
             series("OrvoLoader", 1800, steady(60, 4)), {},
             {"OrvoLoader": "grows"}, ["OrvoLoader RSS grew"]),
            ("descriptors that keep growing fail even where memory is too short to judge", 600,
             series("svchost", 600, fill_then_flat(400, 600), fds=steady(40, 3)), {"svchost": LIVE_FILL},
             {"svchost": "too short"}, ["svchost descriptors grew"]),
            # A host leaving at half the run and back at three quarters: neither process of it runs
            # long enough past its fill, and the second one, still filling, counts for nothing.
            ("a host that left and came back in a ten-minute run", 600,
             series("livepeer@h1", 600, fill_then_flat(200, 240), end=300) +
             series("livepeer@h1", 600, fill_then_flat(200, 240, base_mib=40), pid=200, start=455),
             {"livepeer@h1": PEER_FILL}, {"livepeer@h1": "too short"}, []),
            # Each process is judged on its own samples: one that comes back higher and stays there
            # holds, where a comparison across the restart would read it as growth.
            ("a restart that comes back higher and flat", 1200,
             series("va_stack", 1200, steady(100, 0), end=600) +
             series("va_stack", 1200, steady(220, 0), pid=200, start=605), {},
             {"va_stack": "holds"}, []),
            ("a leak in each process of one that restarts", 1200,
             series("va_stack", 1200, steady(100, 20), end=600) +
             series("va_stack", 1200, steady(100, 20, since=605), pid=200, start=605), {},
             {"va_stack": "grows"}, ["va_stack RSS grew"]),
        ]
        for what, duration, rows, fills, rss_states, expected in table:
            with self.subTest(what):
                lines, failures, unjudged = soak.decide(rows, duration, fills, {}, {}, [])
                for role, state in rss_states.items():
                    rss_line = next(line for line in lines if line.split()[:2] == [role, "RSS"])
                    self.assertIn({"too short": "too short to judge"}.get(state, state + ":"), rss_line)
                    self.assertEqual(state == "too short", role in unjudged, lines)
                if expected:
                    self.assertEqual(len(failures), 1, failures)
                    for text in expected:
                        self.assertIn(text, failures[0])
                    self.assertEqual(lines[-1], "verdict: does not hold: " + failures[0])
                else:
                    self.assertEqual(failures, [], lines)
                    self.assertEqual(lines[-1], "verdict: holds" + (
                        " (memory too short to judge for %s: see above)" % ", ".join(unjudged) if unjudged else ""))


class WhatFailsARun(unittest.TestCase):
    """Losses, bad exits and sanitizer lines fail a run whose memory holds or is too short."""

    def test_failures(self):
        quiet = series("svchost", 600, fill_then_flat(400, 600))
        table = [
            ("a lost player", {"live player": ["no frame on s1 for 60 s"]}, {}, [], "1 live player lost"),
            ("two lost videos", {"video": ["a", "b"]}, {}, [], "2 video lost"),
            ("a process that ended badly", {}, {"svchost": 1}, [], "svchost ended with 1"),
            ("a sanitizer line", {}, {"svchost": 0}, ["==1==ERROR: AddressSanitizer: heap-use-after-free"],
             "1 sanitizer lines"),
        ]
        for what, lost, exits, sanitizer, expected in table:
            with self.subTest(what):
                lines, failures, unjudged = soak.decide(quiet, 600, {"svchost": LIVE_FILL}, lost, exits, sanitizer)
                self.assertEqual(failures, [expected], lines)
                self.assertEqual(lines[-1], "verdict: does not hold: " + expected)
                self.assertEqual(unjudged, ["svchost"])

    def test_clean_short_run_says_why(self):
        lines, failures, unjudged = soak.decide(series("svchost", 600, fill_then_flat(400, 600)), 600,
                                                {"svchost": LIVE_FILL}, {}, {"svchost": 0}, [])
        self.assertEqual(failures, [])
        self.assertEqual(lines[-1], "verdict: holds (memory too short to judge for svchost: see above)")
        rss_line = next(line for line in lines if "svchost" in line and " RSS " in line)
        self.assertIn("660 s after the process started", rss_line)
        self.assertIn("30 segments of 20 s", rss_line)


class CacheFill(unittest.TestCase):
    def test_parameter_texts(self):
        table = [
            ("", (600, "30 segments of 20 s")),
            (soak.PEER_PARAMETERS, (240, "60 segments of 4 s")),
            ("[global_config]\ncache_count = 10\ncache_interval=6\n[/global_config]\n", (120, "20 segments of 6 s")),
            # download_info's count wins over global_config's; 0 leaves it to global_config.
            ("[global_config]\ncache_count=10\n[/global_config]\n[download_info]\ncache_count=7\n[/download_info]\n",
             (140, "7 segments of 20 s")),
            ("[download_info]\ncache_count=0\n[/download_info]\n", (600, "30 segments of 20 s")),
            # A key of another section, or a value that is no number, is not taken.
            ("[source_info]\ncache_interval=2\n[/source_info]\n[global_config]\ncache_interval=x\n[/global_config]\n",
             (600, "30 segments of 20 s")),
        ]
        for text, expected in table:
            with self.subTest(text):
                self.assertEqual(soak.cache_fill(text), expected)


if __name__ == "__main__":
    unittest.main()
