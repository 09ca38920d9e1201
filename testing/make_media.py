#!/usr/bin/python3
"""Encodes a test FLV with ffmpeg: lavfi testsrc video (25 fps) in the FLV1 encoder with a key
frame every 25 frames, and a lavfi sine tone in MP3 at 44100 Hz. The muxer writes no duration or
file size into onMetaData, as a live source would not know them.

  make_media.py OUT.flv --seconds 26 [--size 320x240] [--video-bitrate 400k]

The test pattern compresses well: the bit rate is a ceiling, and the picture size is what makes
large files (1920x1080 gives about 175 KB per second, most of it in the key frames).

Importable: make_flv(path, seconds, size, video_bitrate)."""
import argparse
import subprocess
import sys

FFMPEG = "ffmpeg"


def make_flv(path, seconds, size="320x240", video_bitrate="400k", timeout=300):
    video = f"testsrc=size={size}:rate=25"
    cmd = [
        FFMPEG, "-hide_banner", "-loglevel", "error", "-nostdin", "-y",
        "-f", "lavfi", "-i", video,
        "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100",
        "-t", str(seconds),
        "-map", "0:v", "-map", "1:a",
        "-c:v", "flv", "-g", "25", "-b:v", str(video_bitrate),
        "-c:a", "libmp3lame", "-ar", "44100", "-b:a", "64k",
        "-fflags", "+bitexact", "-flags:v", "+bitexact", "-flags:a", "+bitexact",
        "-map_metadata", "-1",
        "-flvflags", "no_duration_filesize",
        "-f", "flv", path,
    ]
    subprocess.run(cmd, check=True, timeout=timeout)
    return path


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("out")
    parser.add_argument("--seconds", type=float, default=26)
    parser.add_argument("--size", default="320x240")
    parser.add_argument("--video-bitrate", default="400k")
    args = parser.parse_args()
    make_flv(args.out, args.seconds, args.size, args.video_bitrate)
    return 0


if __name__ == "__main__":
    sys.exit(main())
