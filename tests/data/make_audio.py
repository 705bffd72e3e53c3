#!/usr/bin/env python3
"""Regenerates tests/data/opus_128k.packets (with --bit-rate 64000,
opus_64k.packets): three seconds of a stereo sweep encoded by ffmpeg's libopus
at 48 kHz in 20 ms packets, as Android's Opus encoder gives them to scrcpy,
kept as the simulated device's packet file:

    "OPUSPKT1"                       8 bytes, the file's magic
    u16 BE length, OpusHead          the config packet's payload (19 bytes)
    then per packet: u16 BE length, the Opus packet (one 20 ms frame)

Usage: python3 tests/data/make_audio.py [--bit-rate N] [OUTPUT]   (needs ffmpeg with libopus)
       python3 tests/data/make_audio.py --check FILE
"""
import os
import struct
import subprocess
import sys
import tempfile

MAGIC = b"OPUSPKT1"
SECONDS, FRAME_MS = 3, 20


def ffmpeg_command(bit_rate):
    # A tone sweeping up and down, left and right out of phase: easy to hear
    # and to tell apart from silence or a stuck buffer.
    tone = "0.4*sin(2*PI*(300+200*sin(2*PI*t/3))*t)"
    return ["ffmpeg", "-hide_banner", "-loglevel", "error", "-y",
            "-f", "lavfi", "-i", f"aevalsrc={tone}|-{tone}:s=48000:d={SECONDS}",
            "-c:a", "libopus", "-b:a", str(bit_rate), "-frame_duration", str(FRAME_MS),
            "-application", "audio", "-vbr", "on", "-f", "ogg"]


def ogg_packets(data):
    """The packets of a single-stream Ogg file, joined across pages."""
    packets, partial, offset = [], b"", 0
    while offset < len(data):
        if data[offset:offset + 4] != b"OggS":
            raise ValueError(f"no Ogg page at {offset}")
        segments = data[offset + 26]
        table = data[offset + 27:offset + 27 + segments]
        body = offset + 27 + segments
        for size in table:
            partial += data[body:body + size]
            body += size
            if size < 255:
                packets.append(partial)
                partial = b""
        offset = body
    return packets


def read(data):
    """(OpusHead, packets) of a packet file."""
    if not data.startswith(MAGIC):
        raise ValueError("not an Opus packet file")
    offset, chunks = len(MAGIC), []
    while offset < len(data):
        (size,) = struct.unpack_from(">H", data, offset)
        chunks.append(data[offset + 2:offset + 2 + size])
        offset += 2 + size
    if offset != len(data):
        raise ValueError("truncated packet")
    return chunks[0], chunks[1:]


def check(data):
    try:
        head, packets = read(data)
    except ValueError as e:
        return [str(e)]
    problems = []
    if len(head) != 19 or not head.startswith(b"OpusHead") or head[9] != 2:
        problems.append("the config is not a 19-byte stereo OpusHead")
    if struct.unpack_from("<I", head, 12)[0] != 48000:
        problems.append("not 48 kHz")
    if len(packets) < SECONDS * 1000 // FRAME_MS:
        problems.append(f"{len(packets)} packets, fewer than {SECONDS * 1000 // FRAME_MS}")
    # TOC byte: config 31 (CELT fullband, 20 ms) or 15 (hybrid fullband, 20 ms), one frame.
    if any((p[0] >> 3) not in (15, 31) or p[0] & 3 for p in packets):
        problems.append("a packet is not one 20 ms fullband frame")
    return problems


def main(argv):
    if len(argv) == 3 and argv[1] == "--check":
        with open(argv[2], "rb") as f:
            problems = check(f.read())
        print("\n".join(problems) or "ok")
        return 1 if problems else 0
    args = argv[1:]
    bit_rate = 128000
    if args[:1] == ["--bit-rate"] and len(args) >= 2:
        bit_rate = int(args[1])
        args = args[2:]
    out = args[0] if args else os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                            f"opus_{bit_rate // 1000}k.packets")
    with tempfile.TemporaryDirectory() as tmp:
        ogg = os.path.join(tmp, "audio.ogg")
        subprocess.run(ffmpeg_command(bit_rate) + [ogg], check=True)
        with open(ogg, "rb") as f:
            packets = ogg_packets(f.read())
    head, tags, frames = packets[0], packets[1], packets[2:]
    if not tags.startswith(b"OpusTags"):
        sys.exit("unexpected Ogg stream")
    data = MAGIC + b"".join(struct.pack(">H", len(p)) + p for p in [head] + frames)
    problems = check(data)
    if problems:
        sys.exit("\n".join(problems))
    with open(out, "wb") as f:
        f.write(data)
    print(f"{out}: {len(data)} bytes, {len(frames)} packets at {bit_rate} bit/s")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
