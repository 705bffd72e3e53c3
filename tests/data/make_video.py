#!/usr/bin/env python3
"""Regenerates tests/data/video.h264 (480x272), with --size 272x480
tests/data/video_portrait.h264, or with --slices 4 tests/data/video_slices.h264
(one second, four slices per picture): encodes a test pattern with ffmpeg, then
rewrites every Annex B start code to the 4-byte form and checks the result.

Usage: python3 tests/data/make_video.py [--size WxH] [--slices N] [OUTPUT]   (needs ffmpeg with libx264)
       python3 tests/data/make_video.py --check FILE
"""
import os
import subprocess
import sys
import tempfile

# Kept in step with README.md; the simulator's default --fps is FPS.
WIDTH, HEIGHT, FPS, SECONDS = 480, 272, 30, 3
# The same pattern turned on its side: what the simulated device sends once rotated.
PORTRAIT = (HEIGHT, WIDTH)


def ffmpeg_command(width, height, slices=1):
    seconds = SECONDS if slices == 1 else 1  # the multi-slice clip is a small fixture
    return [
        "ffmpeg", "-hide_banner", "-loglevel", "error", "-y",
        "-f", "lavfi", "-i", f"testsrc2=size={width}x{height}:rate={FPS}", "-t", str(seconds),
        "-c:v", "libx264", "-profile:v", "baseline", "-preset", "medium", "-pix_fmt", "yuv420p",
        "-threads", "1",  # threaded rate control is not reproducible
        "-g", str(FPS), "-b:v", "700k", "-maxrate", "700k", "-bufsize", "700k",
        # SEI carries x264's option string: noise for a browser decoder.
        "-bsf:v", "filter_units=remove_types=6",
        *(["-x264-params", f"slices={slices}"] if slices > 1 else []),
        "-f", "h264",
    ]


def split_nal_units(data):
    """NAL unit payloads of an Annex B stream, start codes (3 or 4 bytes) removed."""
    starts = []
    i = data.find(b"\x00\x00\x01")
    while i != -1:
        starts.append(i)
        i = data.find(b"\x00\x00\x01", i + 3)
    units = []
    for n, p in enumerate(starts):
        end = len(data) if n + 1 == len(starts) else starts[n + 1]
        if n + 1 < len(starts) and data[end - 1] == 0:
            end -= 1  # the zero byte belongs to the next 4-byte start code
        units.append(data[p + 3:end])
    return units


def check(data):
    """Problems found in an Annex B stream that must use 4-byte start codes only."""
    problems = []
    if not data.startswith(b"\x00\x00\x00\x01"):
        problems.append("does not begin with 00 00 00 01")
    if data.count(b"\x00\x00\x01") != data.count(b"\x00\x00\x00\x01"):
        problems.append("has a 3-byte start code")
    units = split_nal_units(data)
    for n, nal in enumerate(units):
        # Emulation prevention keeps 00 00 00..03 out of a NAL unit; a start code
        # inside one would mean the unit was cut in two.
        if not nal or nal[0] & 0x80 or nal[-1] == 0 or any(
                bytes([0, 0, b]) in nal for b in range(3)):
            problems.append(f"NAL unit {n} is malformed or holds a start code")
    if b"".join(b"\x00\x00\x00\x01" + u for u in units) != data:
        problems.append("does not round-trip through the NAL splitter")
    return problems


def main(argv):
    if len(argv) == 3 and argv[1] == "--check":
        with open(argv[2], "rb") as f:
            problems = check(f.read())
        print("\n".join(problems) or "ok")
        return 1 if problems else 0
    args = argv[1:]
    width, height = WIDTH, HEIGHT
    slices = 1
    name = "video.h264"
    if args[:1] == ["--size"] and len(args) >= 2:
        width, height = (int(n) for n in args[1].split("x"))
        if (width, height) == PORTRAIT:
            name = "video_portrait.h264"
        args = args[2:]
    if args[:1] == ["--slices"] and len(args) >= 2:
        slices = int(args[1])
        name = "video_slices.h264"
        args = args[2:]
    out = args[0] if args else os.path.join(os.path.dirname(__file__), name)
    with tempfile.TemporaryDirectory() as tmp:
        raw = os.path.join(tmp, "raw.h264")
        subprocess.run(ffmpeg_command(width, height, slices) + [raw], check=True)
        with open(raw, "rb") as f:
            units = split_nal_units(f.read())
    data = b"".join(b"\x00\x00\x00\x01" + u for u in units)
    problems = check(data)
    if problems:
        sys.exit("\n".join(problems))
    with open(out, "wb") as f:
        f.write(data)
    print(f"{out}: {len(data)} bytes, {len(units)} NAL units, {width}x{height} {FPS} fps")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
