"""Players for the local RTMP service: ffmpeg, ffprobe and rtmpdump run with bounded times (each
player also after an argv prefix, such as a network namespace's launcher), and readers of what
they produced (packets per stream, timestamps, metadata, decode checks).

Every process started here is stopped by its own pid; every wait has a deadline."""
import json
import os
import re
import signal
import subprocess
import time

RW_TIMEOUT_US = 10_000_000  # ffmpeg gives up on a silent connection after 10 s


class Player:
    """One running player process whose log goes to a file."""

    def __init__(self, argv, log_path):
        self.argv = argv
        self.log_path = log_path
        self.log = open(log_path, "wb")
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)

    @property
    def pid(self):
        return self.proc.pid

    def running(self):
        return self.proc.poll() is None

    def wait(self, timeout):
        """Exit code, or None when it still runs at the deadline."""
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self, grace=10.0):
        """SIGINT (both tools then finish their output file), SIGKILL after `grace` seconds."""
        if self.running():
            self.proc.send_signal(signal.SIGINT)
            if self.wait(grace) is None:
                self.proc.kill()
                self.proc.wait(timeout=10)
        self.log.close()
        return self.proc.returncode

    def kill(self):
        if self.running():
            self.proc.kill()
            self.proc.wait(timeout=10)
        self.log.close()

    def output(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")


def ffmpeg_copy(url, out_path, seconds, log_path, prefix=()):
    """Copies the stream into an FLV file for `seconds` of media. `prefix` goes before the
    command (such as a network namespace's launcher)."""
    return Player([*prefix, "ffmpeg", "-hide_banner", "-nostdin", "-rw_timeout", str(RW_TIMEOUT_US), "-i", url,
                   "-c", "copy", "-t", str(seconds), "-f", "flv", "-y", out_path], log_path)


def ffmpeg_decode(url, progress_path, log_path, prefix=()):
    """Decodes the stream to nothing until stopped; its progress file grows while frames arrive."""
    return Player([*prefix, "ffmpeg", "-hide_banner", "-nostdin", "-rw_timeout", str(RW_TIMEOUT_US), "-i", url,
                   "-f", "null", "-", "-progress", progress_path, "-stats_period", "0.5"], log_path)


def rtmpdump(url, out_path, seconds, log_path, prefix=()):
    """rtmpdump of a live stream; -B asks the server to stop, which ours does not, so callers
    stop it themselves after `seconds`."""
    return Player([*prefix, "rtmpdump", "-v", "-B", str(seconds), "-r", url, "-o", out_path], log_path)


def progress_frames(progress_path):
    """The last frame count an ffmpeg progress file reported, 0 before the first report."""
    try:
        with open(progress_path) as f:
            counts = re.findall(r"^frame=(\d+)", f.read(), re.M)
    except FileNotFoundError:
        return 0
    return int(counts[-1]) if counts else 0


def file_size(path):
    try:
        return os.path.getsize(path)
    except FileNotFoundError:
        return 0


def wait_for(predicate, timeout, step=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def packets(path, timeout=60):
    """{codec_type: [dts in ms, ...]} of every packet in the file, in file order."""
    r = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "packet=codec_type,dts_time", "-of", "csv=p=0",
                        path], capture_output=True, text=True, timeout=timeout)
    out = {}
    for line in r.stdout.splitlines():
        parts = line.strip().split(",")
        if len(parts) < 2 or parts[1] in ("", "N/A"):
            continue
        out.setdefault(parts[0], []).append(round(float(parts[1]) * 1000))
    return out


def format_tags(path, timeout=60):
    """The container's metadata tags as ffprobe reads them (from onMetaData for FLV)."""
    r = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format_tags", "-of", "json", path],
                       capture_output=True, text=True, timeout=timeout)
    try:
        return json.loads(r.stdout).get("format", {}).get("tags", {})
    except ValueError:
        return {}


def has_on_metadata(path):
    with open(path, "rb") as f:
        return b"onMetaData" in f.read()


def decode(path, timeout=120):
    """(exit code, frames decoded, error text) of `ffmpeg -v error -i path -f null -`."""
    r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "null", "-", "-progress", "pipe:1"],
                       capture_output=True, text=True, timeout=timeout)
    counts = re.findall(r"^frame=(\d+)", r.stdout, re.M)
    return r.returncode, int(counts[-1]) if counts else 0, r.stderr


def timestamps_ok(per_stream, min_span_ms):
    """Problems with the timestamps: per stream non-decreasing, overall rising over at least
    `min_span_ms`. An empty list means they are fine."""
    problems = []
    for kind, dts in per_stream.items():
        for a, b in zip(dts, dts[1:]):
            if b < a:
                problems.append(f"{kind} dts goes back from {a} to {b}")
                break
    everything = sorted(d for dts in per_stream.values() for d in dts)
    if not everything or everything[-1] - everything[0] < min_span_ms:
        span = everything[-1] - everything[0] if everything else 0
        problems.append(f"timestamps span {span} ms, want at least {min_span_ms}")
    return problems


def assert_played_file(test, path, min_packets=50, min_span_ms=10000):
    """The checks of a file a player wrote, through the unittest.TestCase `test`: over
    `min_packets` packets of audio and of video, timestamps that rise over `min_span_ms`, and a
    clean decode to at least one frame."""
    per_stream = packets(path)
    test.assertGreater(len(per_stream.get("audio", [])), min_packets, per_stream.keys())
    test.assertGreater(len(per_stream.get("video", [])), min_packets, per_stream.keys())
    test.assertEqual(timestamps_ok(per_stream, min_span_ms), [])
    rc, frames, errors = decode(path)
    test.assertEqual(rc, 0, errors[-2000:])
    test.assertGreater(frames, 0)
