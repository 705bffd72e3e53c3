#!/usr/bin/env python3
"""Regenerates tests/data/video.h264 (480x272), with --size 272x480
tests/data/video_portrait.h264, or with --slices 4 tests/data/video_slices.h264
(one second, four slices per picture): encodes a test pattern with ffmpeg, then
rewrites every Annex B start code to the 4-byte form and checks the result.

With --phone WxH it makes a phone clip, tests/data/phone_WxH.h264: what the
simulated device's encoder model plays (High profile, one IDR picture, a run
of P pictures; see README.md).

Usage: python3 tests/data/make_video.py [--size WxH] [--slices N] [OUTPUT]   (needs ffmpeg with libx264)
       python3 tests/data/make_video.py --phone WxH [OUTPUT]
       python3 tests/data/make_video.py --check FILE
"""
import hashlib
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "adbsim"))
import h264  # noqa: E402  (the simulator's own slice header writer)
del sys.path[0]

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


# Phone clips: 10 s of a moving screen at 60 pictures a second after the IDR,
# so that the simulator's default key interval (10 s) never runs out of them.
PHONE_FPS, PHONE_PICTURES = 60, 600
def phone_ffmpeg_command(width, height):
    return [
        "ffmpeg", "-hide_banner", "-loglevel", "error", "-y",
        "-f", "lavfi", "-i", f"testsrc2=size={width}x{height}:rate={PHONE_FPS}",
        "-frames:v", str(PHONE_PICTURES + 1),
        # As Android's encoders give: High profile, no B pictures, one reference,
        # no weighted prediction, one IDR at the start and none after it.
        "-c:v", "libx264", "-profile:v", "high", "-preset", "medium", "-pix_fmt", "yuv420p",
        "-threads", "1", "-bf", "0", "-refs", "1",
        "-x264-params", "scenecut=0:weightp=0:keyint=infinite",
        "-b:v", "160k", "-maxrate", "160k", "-bufsize", "160k",
        "-bsf:v", "filter_units=remove_types=6",
        "-f", "h264",
    ]


def decoded_md5s(data):
    """MD5 of each decoded picture of an Annex B stream (ffmpeg's framemd5)."""
    with tempfile.NamedTemporaryFile(suffix=".h264") as f:
        f.write(data)
        f.flush()
        out = subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-i", f.name,
                              "-f", "framemd5", "-"], check=True, capture_output=True, text=True)
    return [line.split(",")[-1].strip() for line in out.stdout.splitlines()
            if line and not line.startswith("#")]


def make_phone_clip(width, height, tmp):
    raw = os.path.join(tmp, "phone.h264")
    subprocess.run(phone_ffmpeg_command(width, height) + [raw], check=True)
    with open(raw, "rb") as f:
        return b"".join(b"\x00\x00\x00\x01" + u for u in split_nal_units(f.read()))


def check_phone(data):
    """Problems of a phone clip: its shape, and that the repeat picture is a
    copy of whichever reference picture it follows."""
    try:
        clip = h264.PhoneClip(data)
    except ValueError as e:
        return [str(e)]
    problems = check(data)
    if clip.sps["profile"] != 100:
        problems.append("not High profile")
    if not clip.pps["cabac"]:
        problems.append("not CABAC")
    for after in (len(clip.pictures), 10):
        # IDR, P pictures, the repeat, and (within the run) the P picture after it.
        stream = (clip.config + clip.idr_picture(0) + b"".join(clip.p_picture(i) for i in range(after))
                  + clip.repeat_picture(clip.frame_num(after - 1)))
        more = after < len(clip.pictures)
        if more:
            stream += clip.p_picture(after)
        md5s = decoded_md5s(stream)
        if len(md5s) != after + 2 + more or md5s[after] != md5s[after + 1]:
            problems.append(f"the repeat after P picture {after} is not a copy of it")
    return problems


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
            data = f.read()
        problems = check_phone(data) if os.path.basename(argv[2]).startswith("phone_") else check(data)
        print("\n".join(problems) or "ok")
        return 1 if problems else 0
    args = argv[1:]
    if args[:1] == ["--phone"] and len(args) >= 2:
        width, height = (int(n) for n in args[1].split("x"))
        out = args[2] if len(args) > 2 else os.path.join(os.path.dirname(__file__), f"phone_{width}x{height}.h264")
        with tempfile.TemporaryDirectory() as tmp:
            data = make_phone_clip(width, height, tmp)
        problems = check_phone(data)
        if problems:
            sys.exit("\n".join(problems))
        with open(out, "wb") as f:
            f.write(data)
        print(f"{out}: {len(data)} bytes, {PHONE_PICTURES + 1} pictures, {width}x{height}, "
              f"sha256 {hashlib.sha256(data).hexdigest()[:16]}")
        return 0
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
