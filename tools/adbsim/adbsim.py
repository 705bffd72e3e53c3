#!/usr/bin/env python3
"""Simulated Android device for a real ADB server.

Listens on a loopback TCP port and speaks the device side of the ADB transport
(what adbd does over TCP), so `adb connect 127.0.0.1:PORT` attaches it. Serves
`shell:` (raw), `exec:`, `sync:` and `reverse:`, and stands in for the scrcpy 2.4
server when the shell command launches it. Faults can be set by flags or by
commands on stdin. See README.md next to this file.
"""

import argparse
import asyncio
import hashlib
import itertools
import json
import os
import posixpath
import re
import shlex
import signal
import stat
import struct
import sys
import threading
import time

A_SYNC = 0x434E5953
A_CNXN = 0x4E584E43
A_OPEN = 0x4E45504F
A_OKAY = 0x59414B4F
A_CLSE = 0x45534C43
A_WRTE = 0x45545257
A_AUTH = 0x48545541
ADB_AUTH_TOKEN = 1
ADB_AUTH_SIGNATURE = 2
ADB_AUTH_RSAPUBLICKEY = 3
ADB_AUTH_TOKEN_SIZE = 20
A_VERSION_MIN = 0x01000000
A_VERSION_SKIP_CHECKSUM = 0x01000001
MAX_PAYLOAD_V1 = 4 * 1024
MAX_PAYLOAD = 1024 * 1024
SYNC_DATA_MAX = 64 * 1024
SCRCPY_VERSION = "2.4"
SCRCPY_CLASS = "com.genymobile.scrcpy.Server"
DEFAULT_VIDEO = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                             "..", "..", "tests", "data", "video.h264")
DEFAULT_ROTATED_VIDEO = os.path.join(os.path.dirname(DEFAULT_VIDEO), "video_portrait.h264")

COMMANDS_HELP = """stdin commands (one per line):
  vanish                     drop the ADB connection and refuse new ones
  reappear                   listen again (adb's reconnect attaches the device)
  exit-after-bytes N|off     scrcpy server exits after N video bytes
  vanish-after-bytes N|off   device vanishes after N video bytes
  no-connect on|off          scrcpy server runs but opens no stream
  video-only on|off          scrcpy server opens video, then hangs before control
  refuse-push [MESSAGE]|off  sync SEND answers FAIL with MESSAGE
  stall SERVICE|off          requests for SERVICE (sync, reverse, shell...) are taken, never answered
  fast on|off                video as fast as flow control allows
  loop on|off                loop the video file
  rotate                     turn the device: streams go on with the other clip
  stop-server                running scrcpy servers exit now
  connect SOCKET [TEXT]      open a stream through the reverse forward of SOCKET,
                             send TEXT, then echo what arrives
  quit                       exit the simulator"""


class ProtocolError(Exception):
    pass


class StreamClosed(Exception):
    pass


class EventLog:
    """JSON lines, flushed per line, so a test can read it while we run."""

    def __init__(self, path):
        self.file = open(path, "a", encoding="utf-8") if path else None

    def __call__(self, event, **fields):
        if self.file is None:
            return
        record = {"ts": round(time.time(), 6), "event": event}
        record.update(fields)
        self.file.write(json.dumps(record) + "\n")
        self.file.flush()


# --- in-memory file system ------------------------------------------------

class FileSystem:
    BASE_DIRS = ("/", "/data", "/data/local", "/data/local/tmp", "/sdcard",
                 "/storage", "/storage/emulated", "/storage/emulated/0",
                 "/system", "/system/bin")

    def __init__(self):
        now = int(time.time())
        self.dirs = {d: (0o40771 if d == "/data/local/tmp" else 0o40755, now)
                     for d in self.BASE_DIRS}
        self.files = {}  # path -> [data, st_mode, mtime]

    @staticmethod
    def norm(path, cwd="/"):
        path = posixpath.normpath(posixpath.join(cwd, path))
        return "/" + path.lstrip("/")

    def stat(self, path):
        """(st_mode, size, mtime) or None."""
        path = self.norm(path)
        if path in self.dirs:
            mode, mtime = self.dirs[path]
            return mode, 4096, mtime
        if path in self.files:
            data, mode, mtime = self.files[path]
            return mode, len(data), mtime
        return None

    def mkdirs(self, path):
        parts = [p for p in self.norm(path).split("/") if p]
        cur = ""
        for part in parts:
            cur += "/" + part
            if cur in self.files:
                return False
            self.dirs.setdefault(cur, (0o40775, int(time.time())))
        return True

    def listdir(self, path):
        path = self.norm(path)
        prefix = path.rstrip("/") + "/"
        names = {p[len(prefix):] for p in itertools.chain(self.dirs, self.files)
                 if p.startswith(prefix) and p != path and "/" not in p[len(prefix):]}
        return sorted(names)


# --- transport --------------------------------------------------------------

class Stream:
    """One ADB stream. Writes wait for the peer's OKAY; received data goes to
    `sink` when set, else to an inbox read by the service."""

    def __init__(self, transport, local_id, name, remote_id=0, ready=False):
        self.transport = transport
        self.local_id = local_id
        self.remote_id = remote_id
        self.name = name
        self.ready = ready
        self.inbox = bytearray()
        self.sink = None
        self.closed_by = None  # "host", "device" or "transport"
        self.closed = asyncio.Event()
        self._changed = asyncio.Event()

    def _notify(self):
        self._changed.set()

    async def _wait(self, predicate):
        while not predicate():
            self._changed.clear()
            await self._changed.wait()

    @property
    def is_closed(self):
        return self.closed_by is not None

    def set_sink(self, sink):
        """From now on received data goes to sink, beginning with what the
        host sent before it was set (it may write as soon as it accepts)."""
        self.sink = sink
        if self.inbox:
            data = bytes(self.inbox)
            self.inbox.clear()
            sink(data)

    def deliver(self, data):
        if self.sink is not None:
            self.sink(data)
        else:
            self.inbox += data
            self._notify()

    async def write(self, data):
        view = memoryview(bytes(data))
        while len(view):
            await self._wait(lambda: self.ready or self.is_closed)
            if self.is_closed:
                raise StreamClosed(self.name)
            chunk = bytes(view[:self.transport.max_payload])
            view = view[len(chunk):]
            self.ready = False
            self.transport.send(A_WRTE, self.local_id, self.remote_id, chunk)
            await self.transport.drain()

    async def readexactly(self, n):
        await self._wait(lambda: len(self.inbox) >= n or self.is_closed)
        if len(self.inbox) < n:
            raise StreamClosed(self.name)
        data = bytes(self.inbox[:n])
        del self.inbox[:n]
        return data

    async def read_some(self):
        """Whatever is buffered, or b"" once closed and drained."""
        await self._wait(lambda: self.inbox or self.is_closed)
        data = bytes(self.inbox)
        self.inbox.clear()
        return data

    def mark_closed(self, by):
        if self.closed_by is None:
            self.closed_by = by
            self.transport.dev.log("stream_closed", id=self.local_id, service=self.name, by=by)
            self.closed.set()
            self._notify()

    def close(self):
        """Device-side close: CLSE to the host."""
        if self.is_closed:
            return
        self.transport.streams.pop(self.local_id, None)
        if self.remote_id:
            self.transport.send(A_CLSE, self.local_id, self.remote_id)
        self.mark_closed("device")


class Transport:
    """One TCP connection from the ADB server."""

    _ids = itertools.count(1)

    def __init__(self, dev, reader, writer):
        self.dev = dev
        self.reader = reader
        self.writer = writer
        self.streams = {}
        self.forwards = {}  # device socket -> host socket, in insertion order
        self.online = False
        self.gone = False
        # Until the host's CNXN: what adbd assumes before negotiating.
        self.version = A_VERSION_MIN
        self.max_payload = MAX_PAYLOAD_V1
        self.serial = f"host-{next(self._ids)}"  # how adbd names a TCP transport
        self._stream_ids = itertools.count(1)

    def send(self, command, arg0, arg1, data=b""):
        if self.gone:
            return
        # Always a correct checksum, though adb 29 never checks what it receives.
        header = struct.pack("<6I", command, arg0, arg1, len(data),
                             sum(data) & 0xFFFFFFFF, command ^ 0xFFFFFFFF)
        self.writer.write(header + data)

    async def drain(self):
        try:
            await self.writer.drain()
        except ConnectionError:
            pass

    async def run(self):
        peer = self.writer.get_extra_info("peername")
        self.dev.log("transport_connected", peer=f"{peer[0]}:{peer[1]}")
        reason = "eof"
        try:
            while True:
                header = await self.reader.readexactly(24)
                command, arg0, arg1, length, check, magic = struct.unpack("<6I", header)
                if magic != command ^ 0xFFFFFFFF:
                    raise ProtocolError(f"bad magic for command {command:#010x}")
                limit = self.max_payload if self.online else MAX_PAYLOAD
                if length > limit:
                    raise ProtocolError(f"payload of {length} bytes over {limit}")
                data = await self.reader.readexactly(length) if length else b""
                # Checked only once negotiated: on reconnection adb 29 reuses the
                # old transport's version, so its CNXN may carry no checksum.
                if (self.online and self.version < A_VERSION_SKIP_CHECKSUM
                        and check != sum(data) & 0xFFFFFFFF):
                    raise ProtocolError(f"bad checksum for command {command:#010x}")
                self.dispatch(command, arg0, arg1, data)
        except asyncio.IncompleteReadError:
            reason = "eof"
        except (ConnectionError, OSError) as e:
            reason = f"error: {e}"
        except ProtocolError as e:
            reason = f"protocol error: {e}"
            self.dev.log("protocol_error", detail=str(e))
        except asyncio.CancelledError:
            reason = "cancelled"
        finally:
            self.teardown(reason)

    def teardown(self, reason):
        if self.gone:
            return
        self.gone = True
        self.online = False
        for st in list(self.streams.values()):
            st.mark_closed("transport")
        self.streams.clear()
        if self.forwards:
            # adbd drops a transport's reverse forwards with the transport.
            self.dev.log("forwards_cleared", devices=list(self.forwards))
            self.forwards.clear()
        self.writer.close()
        self.dev.transports.pop(self, None)
        self.dev.log("transport_closed", reason=reason)

    def abort(self, reason):
        self.writer.transport.abort()
        self.teardown(reason)

    def dispatch(self, command, arg0, arg1, data):
        if command == A_CNXN:
            self.on_connect(arg0, arg1, data)
        elif command == A_AUTH:
            self.on_auth(arg0, data)
        elif not self.online or command == A_SYNC:
            return  # ignored before CNXN (or while unauthorised); SYNC is obsolete
        elif command == A_OPEN:
            self.on_open(arg0, arg1, data)
        elif command == A_OKAY:
            self.on_okay(arg0, arg1)
        elif command == A_WRTE:
            self.on_write(arg0, arg1, data)
        elif command == A_CLSE:
            self.on_close(arg0, arg1)
        else:
            raise ProtocolError(f"unknown command {command:#010x}")

    def on_connect(self, version, max_payload, banner):
        if version < A_VERSION_MIN or max_payload < MAX_PAYLOAD_V1:
            raise ProtocolError(f"unusable CNXN version={version:#x} maxdata={max_payload}")
        if self.online:  # a new CNXN resets the connection, as adbd does
            for st in list(self.streams.values()):
                st.mark_closed("transport")
            self.streams.clear()
        args = self.dev.args
        self.version = min(version, args.protocol_version)
        self.max_payload = min(max_payload, args.max_payload)
        self.dev.log("cnxn", host_banner=banner.decode("utf-8", "replace"),
                     host_version=version, host_max_payload=max_payload,
                     version=self.version, max_payload=self.max_payload)
        if args.unauthorized:
            # adbd with no key accepted yet: a challenge instead of its CNXN.
            self.online = False
            self.send_auth_token()
            return
        self.online = True
        # adbd answers with its own version and the negotiated max payload.
        self.send(A_CNXN, args.protocol_version, self.max_payload, self.dev.banner().encode())

    def send_auth_token(self):
        self.send(A_AUTH, ADB_AUTH_TOKEN, 0, os.urandom(ADB_AUTH_TOKEN_SIZE))

    def on_auth(self, kind, data):
        if self.online or not self.dev.args.unauthorized:
            return  # adbd has nothing to verify once connected
        if kind == ADB_AUTH_SIGNATURE:
            # No signature ever verifies: adbd then sends a fresh token, and the
            # host, out of private keys, offers its public key.
            self.dev.log("auth", type="signature", size=len(data))
            self.send_auth_token()
        elif kind == ADB_AUTH_RSAPUBLICKEY:
            # adbd asks the user, who never answers: nothing goes back.
            self.dev.log("auth", type="public_key", size=len(data))
        else:
            raise ProtocolError(f"unexpected AUTH type {kind}")

    def on_open(self, remote_id, zero, data):
        if remote_id == 0 or zero != 0:
            return
        name = data.rstrip(b"\0").decode("utf-8", "replace")
        handler = self.dev.service_for(name)
        if handler is None:
            self.dev.log("open_refused", service=name)
            self.send(A_CLSE, 0, remote_id)
            return
        stall = self.dev.faults["stall"]
        if stall and name.startswith(stall):
            # A hung adbd: the request is taken and never answered, not even
            # with CLSE, so the ADB server's client waits for its OKAY.
            self.dev.log("fault_applied", name="stall", service=name)
            return
        # The host's OPEN counts as its first READY: we may write at once.
        st = Stream(self, next(self._stream_ids), name, remote_id=remote_id, ready=True)
        self.streams[st.local_id] = st
        self.dev.log("open", id=st.local_id, service=name)
        self.send(A_OKAY, st.local_id, remote_id)
        self.dev.spawn(self.dev.run_service(handler, self, st))

    def on_okay(self, remote_id, local_id):
        if remote_id == 0 or local_id == 0:
            return
        st = self.streams.get(local_id)
        if st is None:
            # As adbd: the stream is gone on our side, so close the host's.
            self.send(A_CLSE, local_id, remote_id)
        elif st.remote_id == 0:
            st.remote_id = remote_id  # answer to our OPEN
            st.ready = True
            st._notify()
        elif st.remote_id == remote_id:
            st.ready = True
            st._notify()

    def on_write(self, remote_id, local_id, data):
        st = self.streams.get(local_id)
        if st is None or remote_id == 0 or st.remote_id != remote_id:
            return
        st.deliver(data)
        if not st.is_closed:
            self.send(A_OKAY, st.local_id, st.remote_id)

    def on_close(self, remote_id, local_id):
        st = self.streams.get(local_id)
        if st is None or (remote_id and st.remote_id and remote_id != st.remote_id):
            return
        del self.streams[local_id]
        if st.remote_id:
            # adbd answers a CLSE with its own (local socket shutdown).
            self.send(A_CLSE, st.local_id, st.remote_id)
        st.mark_closed("host")

    async def open_stream(self, destination, purpose):
        """Device-initiated stream, as adbd opens one for a reverse forward.
        Returns the stream, or None when the host refuses it."""
        st = Stream(self, next(self._stream_ids), destination)
        self.streams[st.local_id] = st
        self.dev.log("reverse_open", id=st.local_id, host=destination, purpose=purpose)
        self.send(A_OPEN, st.local_id, 0, destination.encode() + b"\0")
        try:
            async with asyncio.timeout(10):
                await st._wait(lambda: st.remote_id or st.is_closed)
        except TimeoutError:
            st.close()
        if st.is_closed:
            self.dev.log("reverse_refused", id=st.local_id, host=destination, purpose=purpose)
            return None
        self.dev.log("reverse_opened", id=st.local_id, host=destination, purpose=purpose)
        return st


# --- video ------------------------------------------------------------------

def split_access_units(data):
    """Exact slices of an H.264 Annex B byte stream, one access unit each, so
    that their concatenation is the file."""
    cuts = [0]
    has_vcl = False
    i = data.find(b"\x00\x00\x01")
    while i != -1 and i + 4 < len(data):
        start = i - 1 if i > 0 and data[i - 1] == 0 else i
        nal_type = data[i + 3] & 0x1F
        is_vcl = nal_type in (1, 5)
        # A slice with first_mb_in_slice == 0 (leading bit 1) or a non-VCL
        # prefix NAL after a picture begins the next access unit.
        if has_vcl and ((is_vcl and data[i + 4] & 0x80) or nal_type in (6, 7, 8, 9, 14, 15)):
            if start > cuts[-1]:
                cuts.append(start)
            has_vcl = False
        has_vcl = has_vcl or is_vcl
        i = data.find(b"\x00\x00\x01", i + 3)
    cuts.append(len(data))
    return [data[a:b] for a, b in zip(cuts, cuts[1:]) if b > a]


def nal_units(data):
    """(start, nal_type) of each NAL unit in Annex B bytes, start being
    where its start code begins (the leading zero of a 4-byte one included)."""
    found = []
    i = data.find(b"\x00\x00\x01")
    while i != -1 and i + 3 < len(data):
        found.append((i - 1 if i > 0 and data[i - 1] == 0 else i, data[i + 3] & 0x1F))
        i = data.find(b"\x00\x00\x01", i + 3)
    return found


def picture_packets(unit, frame_meta):
    """The packets MediaCodec hands out for one access unit, as
    (bytes, config, key): with frame meta, the SPS and PPS in front of an IDR
    picture are a config packet of their own; the rest is the picture."""
    nals = nal_units(unit)
    key = any(kind == 5 for _, kind in nals)
    if frame_meta and key:
        cut = next((start for start, kind in nals if kind not in (7, 8)), len(unit))
        if 0 < cut < len(unit):
            return [(unit[:cut], True, False), (unit[cut:], False, True)]
    return [(unit, False, key)]


class BitReader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def bits(self, n):
        value = 0
        for _ in range(n):
            byte = self.data[self.pos >> 3] if self.pos >> 3 < len(self.data) else 0
            value = value << 1 | (byte >> (7 - (self.pos & 7))) & 1
            self.pos += 1
        return value

    def ue(self):
        zeros = 0
        while self.bits(1) == 0:
            zeros += 1
            if zeros > 31:
                raise ValueError("bad Exp-Golomb code")
        return (1 << zeros) - 1 + self.bits(zeros)

    def se(self):
        value = self.ue()
        return (value + 1) // 2 if value & 1 else -(value // 2)


def sps_size(nal):
    """(width, height) of the pictures an H.264 SPS NAL unit describes."""
    r = BitReader(nal[1:].replace(b"\x00\x00\x03", b"\x00\x00"))
    profile = r.bits(8)
    r.bits(16)  # constraint flags, level
    r.ue()  # seq_parameter_set_id
    chroma, separate_planes = 1, 0
    if profile in (100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135):
        chroma = r.ue()
        if chroma == 3:
            separate_planes = r.bits(1)
        r.ue(), r.ue(), r.bits(1)  # bit depths, lossless bypass
        if r.bits(1):  # scaling matrices
            for n in range(8 if chroma != 3 else 12):
                if r.bits(1):
                    last = following = 8
                    for _ in range(16 if n < 6 else 64):
                        if following:
                            following = (last + r.se() + 256) % 256
                        last = following or last
    r.ue()  # log2_max_frame_num_minus4
    poc_type = r.ue()
    if poc_type == 0:
        r.ue()
    elif poc_type == 1:
        r.bits(1), r.se(), r.se()
        for _ in range(r.ue()):
            r.se()
    r.ue(), r.bits(1)  # max_num_ref_frames, gaps allowed
    width_mbs, height_units = r.ue() + 1, r.ue() + 1
    frame_mbs_only = r.bits(1)
    if not frame_mbs_only:
        r.bits(1)
    r.bits(1)  # direct_8x8_inference
    left = right = top = bottom = 0
    if r.bits(1):
        left, right, top, bottom = r.ue(), r.ue(), r.ue(), r.ue()
    if separate_planes or chroma == 0:
        unit_x, unit_y = 1, 2 - frame_mbs_only
    else:
        unit_x, unit_y = (2 if chroma in (1, 2) else 1), (2 if chroma == 1 else 1) * (2 - frame_mbs_only)
    return (width_mbs * 16 - unit_x * (left + right),
            (2 - frame_mbs_only) * height_units * 16 - unit_y * (top + bottom))


def clip_size(units):
    """The picture size given by the clip's first SPS."""
    for unit in units:
        for start, kind in nal_units(unit):
            if kind == 7:
                body = unit[unit.index(b"\x00\x00\x01", start) + 3:]
                return sps_size(body)
    raise ValueError("no SPS in the clip")


# --- control messages -------------------------------------------------------

CONTROL_TYPES = ["INJECT_KEYCODE", "INJECT_TEXT", "INJECT_TOUCH_EVENT", "INJECT_SCROLL_EVENT",
                 "BACK_OR_SCREEN_ON", "EXPAND_NOTIFICATION_PANEL", "EXPAND_SETTINGS_PANEL",
                 "COLLAPSE_PANELS", "GET_CLIPBOARD", "SET_CLIPBOARD", "SET_SCREEN_POWER_MODE",
                 "ROTATE_DEVICE", "UHID_CREATE", "UHID_INPUT", "OPEN_HARD_KEYBOARD_SETTINGS"]


class UnknownControlType(ValueError):
    pass


def parse_control_message(data):
    """(size, fields) of the scrcpy 2.4 control message at the start of data, as
    its ControlMessageReader reads it; None while it is incomplete. An unknown
    type byte raises UnknownControlType: the real server then never reads again."""
    if not data:
        return None
    kind = data[0]
    if kind >= len(CONTROL_TYPES):
        raise UnknownControlType(f"unknown control message type {kind}")
    name = CONTROL_TYPES[kind]

    def fixed(size, fmt, *keys):
        if len(data) < size:
            return None
        return size, dict(zip(keys, struct.unpack_from(fmt, data, 1)))

    def text_at(offset, length_format=">I"):
        head = offset + struct.calcsize(length_format)
        if len(data) < head:
            return None
        (length,) = struct.unpack_from(length_format, data, offset)
        if len(data) < head + length:
            return None
        return head + length, data[head:head + length]

    if kind == 0:
        return fixed(14, ">BIII", "action", "keycode", "repeat", "meta_state")
    if kind == 1:
        found = text_at(1)
        return found and (found[0], {"text": found[1].decode("utf-8", "replace")})
    if kind == 2:
        return fixed(32, ">BqiiHHHII", "action", "pointer_id", "x", "y", "width", "height",
                     "pressure", "action_button", "buttons")
    if kind == 3:
        return fixed(21, ">iiHHhhI", "x", "y", "width", "height", "hscroll", "vscroll", "buttons")
    if kind in (4, 8, 10):
        return fixed(2, ">B", {4: "action", 8: "copy_key", 10: "mode"}[kind])
    if kind == 9:
        if len(data) < 10:
            return None
        sequence, paste = struct.unpack_from(">QB", data, 1)
        found = text_at(10)
        return found and (found[0], {"sequence": sequence, "paste": paste,
                                     "text": found[1].decode("utf-8", "replace")})
    if kind in (12, 13):
        if len(data) < 3:
            return None
        (uhid_id,) = struct.unpack_from(">H", data, 1)
        found = text_at(3, ">H")
        return found and (found[0], {"id": uhid_id, "data": found[1].hex()})
    return 1, {}  # EXPAND_*, COLLAPSE_PANELS, ROTATE_DEVICE, OPEN_HARD_KEYBOARD_SETTINGS


class ControlReader:
    """Cuts the control stream into messages and logs each one, with its type
    name, its bytes and its fields."""

    def __init__(self, dev):
        self.dev = dev
        self.buffer = bytearray()
        self.stalled = False

    def feed(self, data):
        self.dev.log("control", size=len(data), hex=data.hex())
        if self.stalled:
            return
        self.buffer += data
        while True:
            try:
                found = parse_control_message(self.buffer)
            except UnknownControlType as e:
                self.stalled = True
                self.dev.log("control_invalid", detail=str(e), hex=bytes(self.buffer).hex())
                return
            if found is None:
                return
            size, fields = found
            message = bytes(self.buffer[:size])
            del self.buffer[:size]
            kind = CONTROL_TYPES[message[0]]
            self.dev.log("control_message", type=kind, size=size, hex=message.hex(), **fields)
            if kind == "ROTATE_DEVICE":
                self.dev.rotate()


# --- scrcpy server stand-in -----------------------------------------------

SCRCPY_OPTIONS = {
    "scid", "log_level", "video", "audio", "video_codec", "audio_codec", "video_source",
    "audio_source", "max_size", "video_bit_rate", "audio_bit_rate", "max_fps",
    "lock_video_orientation", "tunnel_forward", "crop", "control", "display_id",
    "show_touches", "stay_awake", "video_codec_options", "audio_codec_options",
    "video_encoder", "audio_encoder", "power_off_on_close", "clipboard_autosync",
    "downsize_on_error", "cleanup", "power_on", "list_encoders", "list_displays",
    "list_cameras", "list_camera_sizes", "camera_id", "camera_size", "camera_facing",
    "camera_ar", "camera_fps", "camera_high_speed", "send_device_meta", "send_frame_meta",
    "send_dummy_byte", "send_codec_meta", "raw_stream"}
LOG_LEVELS = ["VERBOSE", "DEBUG", "INFO", "WARN", "ERROR"]


class LaunchError(Exception):
    def __init__(self, reason, *lines):
        super().__init__(reason)
        self.reason = reason
        self.lines = lines


def java_bool(value):
    return value.lower() == "true"


def java_int(value, radix=10, reason="bad_arguments"):
    """Integer.parseInt as the server calls it: an optional sign, digits of the
    radix, 32 bits; anything else ends the server with its exception."""
    if re.fullmatch(r"[+-]?[0-9a-fA-F]+" if radix == 16 else r"[+-]?[0-9]+", value):
        number = int(value, radix)
        if -2**31 <= number < 2**31:
            return number
    message = f'For input string: "{value}"' + ("" if radix == 10 else f" under radix {radix}")
    raise LaunchError(reason, f"[server] ERROR: {message}",
                      f"java.lang.NumberFormatException: {message}")


def illegal_argument(reason, text):
    return LaunchError(reason, f"[server] ERROR: {text}",
                       f"java.lang.IllegalArgumentException: {text}")


def parse_scid(value):
    """Integer.parseInt(value, 16) as the server does; -1 means no scid."""
    scid = java_int(value, 16, "bad_scid")
    if scid < -1:
        raise illegal_argument("bad_scid", f"scid may not be negative (except -1 for 'none'): {scid}")
    return scid


VIDEO_CODECS = {"h264": 0x68323634, "h265": 0x68323635, "av1": 0x00617631}
INT_OPTIONS = {"video_bit_rate", "audio_bit_rate", "lock_video_orientation", "display_id",
               "camera_fps"}


class ServerOptions:
    """What scrcpy 2.4's Options.parse makes of the server's arguments: word
    by word, a later word overriding an earlier one, and raw_stream=true
    clearing the send_* flags set before it."""

    def __init__(self):
        self.scid = -1
        self.log_level = "DEBUG"
        self.video = self.audio = self.control = True
        self.video_codec = "h264"
        self.max_size = 0
        self.max_fps = 0
        self.video_bit_rate = 8_000_000
        self.tunnel_forward = False
        self.send_device_meta = self.send_frame_meta = True
        self.send_dummy_byte = self.send_codec_meta = True
        self.values = {}  # key -> last value given, as text
        self.warnings = []  # Ln.w lines printed while parsing

    def settings(self):
        """The values the simulator acts on, for the launch event."""
        return {k: getattr(self, k) for k in (
            "scid", "log_level", "video", "audio", "control", "video_codec", "max_size",
            "max_fps", "video_bit_rate", "tunnel_forward", "send_device_meta",
            "send_frame_meta", "send_dummy_byte", "send_codec_meta")}

    @classmethod
    def parse(cls, args):
        if not args:
            raise LaunchError("bad_arguments", "[server] ERROR: Missing client version")
        if args[0] != SCRCPY_VERSION:
            text = f"The server version ({SCRCPY_VERSION}) does not match the client ({args[0]})"
            raise illegal_argument("version_mismatch", text)
        options = cls()
        try:
            for arg in args[1:]:
                options.apply(arg)
        except LaunchError as e:
            # What was warned before the failing word is printed too.
            e.lines = tuple(options.warnings) + tuple(e.lines)
            raise
        return options

    def apply(self, arg):
        key, eq, value = arg.partition("=")
        if not eq:
            raise illegal_argument("bad_arguments", f'Invalid key=value pair: "{arg}"')
        if key not in SCRCPY_OPTIONS:
            # Printed at once: the log level is not set yet, so always shown.
            self.warnings.append(f"[server] WARN: Unknown server option: {key}")
            return
        self.values[key] = value
        if key == "scid":
            self.scid = parse_scid(value)
        elif key == "log_level":
            level = value.upper()
            if level not in LOG_LEVELS:
                raise illegal_argument(
                    "bad_arguments", f"No enum constant com.genymobile.scrcpy.Ln.Level.{level}")
            self.log_level = level
        elif key in ("video", "audio", "control", "tunnel_forward", "send_device_meta",
                     "send_frame_meta", "send_dummy_byte", "send_codec_meta"):
            setattr(self, key, java_bool(value))
        elif key == "video_codec":
            if value not in VIDEO_CODECS:
                raise illegal_argument("bad_arguments", f"Video codec {value} not supported")
            self.video_codec = value
        elif key == "max_size":
            self.max_size = java_int(value) & ~7  # the server keeps a multiple of 8
        elif key == "max_fps":
            self.max_fps = java_int(value)
        elif key == "video_bit_rate":
            self.video_bit_rate = java_int(value)
        elif key in INT_OPTIONS:
            java_int(value)
        elif key == "crop" and value:
            tokens = value.split(":")
            while tokens and not tokens[-1]:
                tokens.pop()  # as Java's split drops trailing empty strings
            if len(tokens) != 4:
                raise illegal_argument(
                    "bad_arguments", f'Crop must contains 4 values separated by colons: "{value}"')
            for token in tokens:
                java_int(token)
        elif key == "raw_stream" and java_bool(value):
            self.send_device_meta = self.send_frame_meta = False
            self.send_dummy_byte = self.send_codec_meta = False


def socket_name(scid):
    return "scrcpy" if scid == -1 else f"scrcpy_{scid:08x}"


def parse_launch(command):
    """(env, argv) if the shell command runs app_process, else None."""
    words = command.split()
    env = {}
    while words and re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*=\S*", words[0]):
        key, _, value = words.pop(0).partition("=")
        env[key] = value
    if words and words[0] == "exec":
        words.pop(0)
    if not words or posixpath.basename(words[0]) != "app_process":
        return None
    return env, words


class ScrcpySession:
    """What the scrcpy server does on the device, seen through ADB."""

    def __init__(self, dev, transport, shell):
        self.dev = dev
        self.transport = transport
        self.shell = shell
        self.streams = {}  # "video" / "audio" / "control" -> Stream
        self.done = asyncio.Event()
        self.reason = None
        self.final_lines = ()
        self.tasks = []
        self.threshold = LOG_LEVELS.index("INFO")
        self.video_total = 0  # bytes written on the video stream

    def finish(self, reason, *lines):
        if self.reason is None:
            self.reason = reason
            self.final_lines = lines
            self.done.set()

    async def say(self, level, message):
        if LOG_LEVELS.index(level) >= self.threshold:
            await self.print_lines(f"[server] {level}: {message}")

    async def print_lines(self, *lines):
        for line in lines:
            self.dev.log("server_output", line=line)
            if not self.shell.is_closed:
                try:
                    await self.shell.write(line.encode() + b"\n")
                except StreamClosed:
                    pass

    def watch(self, st, label):
        async def watcher():
            await st.closed.wait()
            if st.closed_by == "host":
                self.finish(f"host_closed_{label}")
            elif st.closed_by == "transport":
                self.finish("transport_lost")
        self.tasks.append(asyncio.create_task(watcher()))

    async def run(self, env, argv, command):
        self.dev.sessions.add(self)
        self.shell.sink = lambda data: None  # the server never reads stdin
        self.watch(self.shell, "shell")
        try:
            await self.start(env, argv, command)
            await self.done.wait()
        except LaunchError as e:
            self.finish(e.reason, *e.lines)
        except Exception as e:
            self.finish("internal_error", f"[server] ERROR: adbsim: {e!r}")
            raise
        finally:
            for task in self.tasks:
                task.cancel()
            if not self.shell.is_closed and self.final_lines:
                try:
                    async with asyncio.timeout(2):
                        await self.print_lines(*self.final_lines)
                except TimeoutError:
                    pass
            self.dev.log("server_exit", reason=self.reason)
            for st in self.streams.values():
                st.close()
            self.shell.close()
            self.dev.sessions.discard(self)

    def check_class(self, env, argv):
        classpath = env.get("CLASSPATH", "").split(":")[0]
        if len(argv) < 3 or argv[2] != SCRCPY_CLASS:
            cls = argv[2] if len(argv) > 2 else ""
            raise LaunchError("bad_class", f"Error: Could not find class '{cls}'")
        if self.dev.fs.norm(classpath) not in self.dev.fs.files:
            raise LaunchError(
                "missing_server_file",
                f"Error: Could not find class '{SCRCPY_CLASS}': "
                f"CLASSPATH '{classpath}': No such file or directory")
        return classpath

    async def start(self, env, argv, command):
        classpath = self.check_class(env, argv)
        words = argv[3:]
        opts = ServerOptions.parse(words)
        await self.print_lines(*opts.warnings)
        self.threshold = LOG_LEVELS.index(opts.log_level)
        name = socket_name(opts.scid)
        self.dev.log("launch", command=command, classpath=classpath, words=words,
                     scid=opts.values.get("scid"), socket_name=name, options=opts.values,
                     settings=opts.settings())
        args = self.dev.args
        await self.say("INFO", f"Device: [{args.manufacturer}] {args.brand} {args.model} "
                               f"(Android {args.android_release})")
        if opts.tunnel_forward:
            raise LaunchError("unsupported", "[server] ERROR: adbsim supports reverse tunnels only")
        if opts.video and opts.video_codec != "h264":
            raise LaunchError("unsupported", "[server] ERROR: adbsim streams H.264 only")
        faults = self.dev.faults
        if faults["no_connect"]:
            self.dev.log("fault_applied", name="no_connect")
            return
        for label in ("video", "audio", "control"):
            if not getattr(opts, label):
                continue
            if self.done.is_set():
                return
            if label != "video" and faults["video_only"] and "video" in self.streams:
                self.dev.log("fault_applied", name="video_only")
                return
            # Each connect() looks the socket up again, as LocalSocket does.
            host = self.transport.forwards.get("localabstract:" + name)
            if host is None:
                raise LaunchError("no_forward", "[server] ERROR: Connection refused",
                                  "java.io.IOException: Connection refused")
            st = await self.transport.open_stream(host, label)
            if st is None:
                raise LaunchError(f"{label}_refused", "[server] ERROR: Broken pipe",
                                  "java.io.IOException: Broken pipe")
            self.streams[label] = st
            if label == "control":
                st.set_sink(ControlReader(self.dev).feed)
            else:
                st.set_sink(lambda data, label=label: self.dev.log(
                    "unexpected_input", stream=label, hex=data.hex()))
            self.watch(st, label)
        if self.done.is_set() or not self.streams:
            return
        # A dummy byte goes out only through forward tunnels, which are not served.
        if opts.send_device_meta:
            # The model name, in 64 bytes, on the first socket opened.
            label, first = next(iter(self.streams.items()))
            meta = utf8_prefix(args.model, 63).ljust(64, b"\0")
            try:
                if label == "video":
                    if not await self.write_video(first, meta, "device_meta", name=args.model):
                        return
                else:
                    await first.write(meta)
                    self.dev.log("device_meta", ts=round(time.time(), 6), stream=label,
                                 name=args.model, bytes=len(meta))
            except StreamClosed:
                return  # the watcher reports who closed it
        if "video" in self.streams:
            self.tasks.append(asyncio.create_task(self.pump(self.streams["video"], opts)))

    async def write_video(self, video, data, event, **fields):
        """One write on the video stream, cut short by a byte-limit fault, and
        its event with the time taken just before it. False once the server
        is to stop."""
        dev = self.dev
        limits = [(dev.faults[k], k) for k in ("exit_after_bytes", "vanish_after_bytes")
                  if dev.faults[k] is not None]
        limit, which = min(limits) if limits else (None, None)
        if limit is not None and self.video_total + len(data) >= limit:
            data = data[:max(0, limit - self.video_total)]
        else:
            which = None
        if data:
            ts = time.time()
            await video.write(data)
            self.video_total += len(data)
            dev.log(event, ts=round(ts, 6), **fields, bytes=len(data), total=self.video_total)
        if which == "exit_after_bytes":
            self.finish("exit_after_bytes",
                        f"[server] ERROR: simulated exit after {self.video_total} video bytes")
            return False
        if which == "vanish_after_bytes":
            dev.vanish()
            return False
        return True

    async def pump(self, video, opts):
        dev = self.dev
        loop = asyncio.get_running_loop()
        try:
            if opts.send_codec_meta:
                width, height = dev.clip_sizes[dev.rotation % 2]
                meta = struct.pack(">III", VIDEO_CODECS[opts.video_codec], width, height)
                if not await self.write_video(video, meta, "codec_meta", codec=opts.video_codec,
                                              width=width, height=height):
                    return
            frame = 0
            due = loop.time()
            last_pts = 0
            rotation = dev.rotation
            units, index = dev.clips[rotation % 2], 0
            while True:
                if dev.rotation != rotation:
                    # A phone's encoder restarts on rotation: the other clip
                    # from its start (SPS, PPS, IDR), at an access unit boundary.
                    rotation = dev.rotation
                    units, index = dev.clips[rotation % 2], 0
                if index == len(units):
                    if dev.faults["loop"]:
                        index = 0
                        continue
                    dev.log("video_end", total=self.video_total, frames=frame)
                    if dev.args.exit_at_end:
                        self.finish("video_end")
                        return
                    # A still screen: the encoder sends nothing until the
                    # picture changes, as when the device is turned.
                    await dev.turned(rotation)
                    due = loop.time()
                    continue
                unit = units[index]
                index += 1
                interval = frame_interval(dev.args.fps, opts.max_fps)
                if dev.faults["fast"]:
                    due = loop.time()  # pacing resumes from now when fast ends
                else:
                    delay = due - loop.time()
                    if delay > 0:
                        await asyncio.sleep(delay)
                    # Keep to the grid, but never closer than the interval
                    # (less a little for sleep jitter), even after a late picture.
                    now = loop.time()
                    due = max(due + interval, now + interval * (1 - PACING_SLACK))
                # The encoder's timestamps: the device's monotonic clock, in µs.
                pts = last_pts = max(last_pts + 1, int(time.monotonic() * 1_000_000))
                for packet, config, key in picture_packets(unit, opts.send_frame_meta):
                    data = packet
                    if opts.send_frame_meta:
                        data = frame_header(packet, pts, config, key) + packet
                    fields = dict(frame=frame, key=key, config=config)
                    if opts.send_frame_meta and not config:
                        fields["pts"] = pts
                    if not await self.write_video(video, data, "video", **fields):
                        return
                frame += 1
        except StreamClosed:
            pass  # the watcher reports who closed it


PACING_SLACK = 0.02


def utf8_prefix(text, limit):
    """At most `limit` bytes of text in UTF-8, never cutting a character."""
    data = text.encode()
    if len(data) <= limit:
        return data
    return data[:limit].decode("utf-8", "ignore").encode()


def frame_interval(fps, max_fps):
    """Seconds between pictures: the clip's rate, capped by max_fps when set."""
    return 1 / (min(fps, max_fps) if max_fps > 0 else fps)


def frame_header(packet, pts, config, key):
    """The 12 bytes scrcpy 2.4's Streamer writes before a packet."""
    if config:
        flags = PACKET_FLAG_CONFIG
    else:
        flags = pts | (PACKET_FLAG_KEY_FRAME if key else 0)
    return struct.pack(">QI", flags, len(packet))


PACKET_FLAG_CONFIG = 1 << 63
PACKET_FLAG_KEY_FRAME = 1 << 62


# --- device -----------------------------------------------------------------

class Device:
    def __init__(self, args):
        self.args = args
        self.log = EventLog(args.log)
        self.fs = FileSystem()
        self.transports = {}  # insertion-ordered set
        self.sessions = set()
        self.tasks = set()
        self.server = None
        self.port = args.port
        self.stopped = asyncio.Event()
        self.faults = {
            "exit_after_bytes": args.exit_after_bytes,
            "vanish_after_bytes": args.vanish_after_bytes,
            "no_connect": args.no_connect,
            "video_only": args.video_only,
            "refuse_push": args.refuse_push,
            "stall": args.stall,
            "fast": args.fast,
            "loop": args.loop,
        }
        # The clip for each orientation; "rotate" switches between them.
        self.clips = []
        for path in (args.video, args.rotated_video):
            with open(path, "rb") as f:
                self.clips.append(split_access_units(f.read()))
        self.clip_sizes = [clip_size(units) for units in self.clips]
        self.rotation = 0
        self.rotated = asyncio.Event()  # replaced at each turn, once set
        self.props = {
            "ro.product.name": args.product,
            "ro.product.model": args.model,
            "ro.product.device": args.device,
            "ro.product.manufacturer": args.manufacturer,
            "ro.product.brand": args.brand,
            "ro.build.version.release": args.android_release,
            "ro.build.version.sdk": str(args.sdk),
        }

    def banner(self):
        # No features: none of shell_v2, stat_v2, ls_v2, cmd, abb... is served.
        return ("device::ro.product.name={};ro.product.model={};ro.product.device={};features="
                .format(self.args.product, self.args.model, self.args.device))

    def spawn(self, coro):
        task = asyncio.create_task(coro)
        self.tasks.add(task)
        task.add_done_callback(self.tasks.discard)
        return task

    async def listen(self):
        self.server = await asyncio.start_server(self.on_client, "127.0.0.1", self.port)
        self.port = self.server.sockets[0].getsockname()[1]
        self.log("listening", port=self.port)

    async def on_client(self, reader, writer):
        if self.server is None or not self.server.is_serving():
            writer.transport.abort()
            return
        transport = Transport(self, reader, writer)
        self.transports[transport] = None
        await transport.run()

    def vanish(self, reason="vanished"):
        """Drop every ADB connection and stop listening: adb 29 marks the
        device offline and retries (refused) until it gives up."""
        if self.server is None:
            return
        self.log("vanish" if reason == "vanished" else "shutdown", port=self.port)
        for session in list(self.sessions):
            session.finish(reason)
        self.server.close()
        self.server = None
        for transport in list(self.transports):
            transport.abort(reason)

    def rotate(self):
        self.rotation += 1
        clip = (self.args.video, self.args.rotated_video)[self.rotation % 2]
        self.log("rotate", rotation=self.rotation % 2, clip=clip)
        self.rotated.set()
        self.rotated = asyncio.Event()

    async def turned(self, rotation):
        """Returns once the device is no longer in the given rotation."""
        while self.rotation == rotation:
            await self.rotated.wait()

    async def reappear(self):
        if self.server is None:
            await self.listen()
            self.log("reappear", port=self.port)

    def current_transport(self):
        online = [t for t in self.transports if t.online]
        return online[-1] if online else None

    # Services -------------------------------------------------------------

    def service_for(self, name):
        if name.startswith("shell"):
            rest = name[len("shell"):]
            if rest.startswith(","):
                opts, sep, command = rest[1:].partition(":")
                if not sep or "v2" in opts.split(","):
                    return None  # shell_v2 is not advertised, so not served
            elif rest.startswith(":"):
                command = rest[1:]
            else:
                return None
            return lambda tr, st: self.shell_service(tr, st, command)
        if name.startswith("exec:"):
            return lambda tr, st: self.shell_service(tr, st, name[len("exec:"):])
        if name.startswith("sync:"):
            return self.sync_service
        if name.startswith("reverse:"):
            return lambda tr, st: self.reverse_service(tr, st, name[len("reverse:"):])
        return None

    async def run_service(self, handler, transport, st):
        try:
            await handler(transport, st)
        except StreamClosed:
            pass
        finally:
            st.close()

    async def shell_service(self, transport, st, command):
        self.log("shell", command=command)
        launch = parse_launch(command)
        if launch is not None:
            await ScrcpySession(self, transport, st).run(*launch, command)
            return
        if command.strip() == "":
            await self.interactive_shell(st)
            return
        output, _ = self.run_command_line(command)
        await st.write(output.encode())

    async def interactive_shell(self, st):
        prompt = b"adbsim:/ $ "
        await st.write(prompt)
        buffered = b""
        while True:
            data = await st.read_some()
            if not data:
                return
            buffered += data.replace(b"\r\n", b"\n").replace(b"\r", b"\n")
            while b"\n" in buffered:
                line, buffered = buffered.split(b"\n", 1)
                text = line.decode("utf-8", "replace").strip()
                if text == "exit":
                    return
                if text:
                    output, _ = self.run_command_line(text)
                    await st.write(output.replace("\n", "\r\n").encode())
                await st.write(prompt)

    def run_command_line(self, line):
        """A few toybox/mksh commands: enough for what adb and the relay send."""
        try:
            lexer = shlex.shlex(line, posix=True, punctuation_chars=";&|")
            lexer.whitespace_split = True
            tokens = list(lexer)
        except ValueError as e:
            return f"/system/bin/sh: syntax error: {e}\n", 1
        output = []
        status = 0
        argv, op = [], ";"
        for token in tokens + [";"]:
            if token in (";", "&&", "||"):
                if argv and (op == ";" or (op == "&&") == (status == 0)):
                    text, status = self.run_command(argv)
                    output.append(text)
                argv, op = [], token
            else:
                argv.append(token)
        return "".join(output), status

    def run_command(self, argv):
        fs = self.fs
        name, args = argv[0], argv[1:]
        if name == "echo":
            newline = "\n"
            if args[:1] == ["-n"]:
                args, newline = args[1:], ""
            return " ".join(args) + newline, 0
        if name in ("true", ":"):
            return "", 0
        if name == "false":
            return "", 1
        if name == "getprop":
            if args:
                return self.props.get(args[0], "") + "\n", 0
            return "".join(f"[{k}]: [{v}]\n" for k, v in sorted(self.props.items())), 0
        if name == "mkdir":
            parents = "-p" in args
            out, status = [], 0
            for path in (a for a in args if not a.startswith("-")):
                full = fs.norm(path)
                if fs.stat(full) is not None:
                    if not parents or full in fs.files:
                        out.append(f"mkdir: '{path}': File exists\n")
                        status = 1
                elif not parents and fs.norm(posixpath.dirname(full)) not in fs.dirs:
                    out.append(f"mkdir: '{path}': No such file or directory\n")
                    status = 1
                elif not fs.mkdirs(full):
                    out.append(f"mkdir: '{path}': Not a directory\n")
                    status = 1
            return "".join(out), status
        if name == "rm":
            force = any(a.startswith("-") and "f" in a for a in args)
            out, status = [], 0
            for path in (a for a in args if not a.startswith("-")):
                if fs.files.pop(fs.norm(path), None) is None and not force:
                    out.append(f"rm: {path}: No such file or directory\n")
                    status = 1
                else:
                    self.log("file_removed", path=fs.norm(path))
            return "".join(out), status
        if name == "cat":
            out, status = [], 0
            for path in args:
                entry = fs.files.get(fs.norm(path))
                if entry is None:
                    out.append(f"cat: {path}: No such file or directory\n")
                    status = 1
                else:
                    out.append(entry[0].decode("utf-8", "replace"))
            return "".join(out), status
        if name == "ls":
            out, status = [], 0
            for path in [a for a in args if not a.startswith("-")] or ["/"]:
                st = fs.stat(path)
                if st is None:
                    out.append(f"ls: {path}: No such file or directory\n")
                    status = 1
                elif stat.S_ISDIR(st[0]):
                    out.extend(n + "\n" for n in fs.listdir(path))
                else:
                    out.append(path + "\n")
            return "".join(out), status
        return f"/system/bin/sh: {name}: inaccessible or not found\n", 127

    async def sync_service(self, transport, st):
        fs = self.fs
        while True:
            try:
                request_id, length = struct.unpack("<4sI", await st.readexactly(8))
            except StreamClosed:
                return
            if length > 1024:
                await self.sync_fail(st, "path too long")
                return
            path = (await st.readexactly(length)).decode("utf-8", "replace")
            request = request_id.decode("latin-1")
            if request != "SEND":
                self.log("sync", request=request, path=path)
            if request == "STAT":
                mode, size, mtime = fs.stat(path) or (0, 0, 0)
                await st.write(struct.pack("<4sIII", b"STAT", mode, size & 0xFFFFFFFF, mtime))
            elif request == "LIST":
                await self.sync_list(st, path)
            elif request == "SEND":
                if not await self.sync_send(st, path):
                    return
            elif request == "RECV":
                entry = fs.files.get(fs.norm(path))
                if entry is None:
                    await self.sync_fail(st, "open failed: No such file or directory")
                    return
                data = entry[0]
                step = SYNC_DATA_MAX - 8
                for offset in range(0, len(data), step):
                    piece = data[offset:offset + step]
                    await st.write(struct.pack("<4sI", b"DATA", len(piece)) + piece)
                await st.write(struct.pack("<4sI", b"DONE", 0))
            elif request == "QUIT":
                return
            else:
                await self.sync_fail(st, f"unknown command {struct.unpack('<I', request_id)[0]:08x}")
                return

    async def sync_fail(self, st, message):
        data = message.encode()
        await st.write(struct.pack("<4sI", b"FAIL", len(data)) + data)

    async def sync_list(self, st, path):
        fs = self.fs
        if fs.norm(path) in fs.dirs:
            for name in [".", ".."] + fs.listdir(path):
                mode, size, mtime = fs.stat(posixpath.join(fs.norm(path), name)) or (0, 0, 0)
                encoded = name.encode()
                await st.write(struct.pack("<4sIIII", b"DENT", mode, size, mtime, len(encoded))
                               + encoded)
        await st.write(struct.pack("<4sIIII", b"DONE", 0, 0, 0, 0))

    async def sync_send(self, st, target):
        """One SEND: "path,mode", DATA records, DONE with the mtime. True to
        go on serving the sync stream."""
        fs = self.fs
        path, comma, mode_text = target.rpartition(",")
        if not comma:
            await self.sync_fail(st, "missing , in ID_SEND")
            return False
        try:  # strtoul(..., 0) as adbd: 0x hex, leading 0 octal, else decimal
            mode = int(mode_text, 8 if re.fullmatch(r"0[0-7]+", mode_text) else 0)
        except ValueError:
            await self.sync_fail(st, "bad mode")
            return False
        full = fs.norm(path)
        refusal = self.faults["refuse_push"]
        if refusal is None and full in fs.dirs:
            refusal = "couldn't create file: Is a directory"
        if refusal is None and not fs.mkdirs(posixpath.dirname(full)):
            refusal = "secure_mkdirs failed: Not a directory"
        if refusal is not None:
            # As adbd: FAIL at once, then drain the upload up to its DONE.
            await self.sync_fail(st, refusal)
            self.log("push_refused", path=full, mode=mode, message=refusal)
            while True:
                kind, size = struct.unpack("<4sI", await st.readexactly(8))
                if kind != b"DATA" or size > SYNC_DATA_MAX:
                    break
                await st.readexactly(size)
            return False
        chunks = []
        while True:
            kind, size = struct.unpack("<4sI", await st.readexactly(8))
            if kind == b"DONE":
                mtime = size
                break
            if kind != b"DATA":
                await self.sync_fail(st, "invalid data message")
                return False
            if size > SYNC_DATA_MAX:
                await self.sync_fail(st, "oversize data message")
                return False
            chunks.append(await st.readexactly(size))
        data = b"".join(chunks)
        # adbd copies the owner's permission bits to group and other.
        perms = mode & 0o777
        perms |= (perms >> 3) & 0o070
        perms |= (perms >> 3) & 0o007
        stored = (stat.S_IFLNK if stat.S_ISLNK(mode) else stat.S_IFREG) | perms
        fs.files[full] = [data, stored, mtime]
        self.log("push", path=full, mode=mode, stored_mode=stored, mtime=mtime,
                 size=len(data), sha256=hashlib.sha256(data).hexdigest())
        await st.write(struct.pack("<4sI", b"OKAY", 0))
        return True

    async def reverse_service(self, transport, st, command):
        self.log("reverse", command=command)
        reply = self.handle_reverse(transport, command)
        await st.write(reply)

    def handle_reverse(self, transport, command):
        def protocol_string(text):
            data = text.encode()
            return b"%04x" % len(data) + data

        def fail(text):
            return b"FAIL" + protocol_string(text)

        forwards = transport.forwards
        if command == "list-forward":
            return protocol_string("".join(f"{transport.serial} {d} {h}\n"
                                           for d, h in forwards.items()))
        if command == "killforward-all":
            removed = list(forwards)
            forwards.clear()
            self.log("forward_removed_all", devices=removed)
            return b"OKAY"
        if command.startswith("killforward:"):
            device = command[len("killforward:"):]
            if not device or ";" in device:
                return fail(f"bad killforward: {device}")
            if forwards.pop(device, None) is None:
                return fail(f"listener '{device}' not found")
            self.log("forward_removed", device=device)
            return b"OKAY"
        if command.startswith("forward:"):
            rest = command[len("forward:"):]
            no_rebind = rest.startswith("norebind:")
            if no_rebind:
                rest = rest[len("norebind:"):]
            pieces = rest.split(";")
            if len(pieces) != 2 or not pieces[0] or not pieces[1] or pieces[1][0] == "*":
                return fail(f"bad forward: {rest}")
            device, host = pieces
            error = self.check_device_socket(device)
            if error:
                return fail(f"cannot bind listener: {error}")
            if device in forwards and no_rebind:
                return fail("cannot rebind existing socket")
            extra = b""
            if device == "tcp:0":  # adbd binds a free port and reports it
                port = 40000 + next(self._device_ports)
                device = f"tcp:{port}"
                extra = protocol_string(str(port))
            replaced = forwards.get(device)
            forwards[device] = host
            self.log("forward_set", device=device, host=host, replaced=replaced)
            return b"OKAY" + extra
        return fail("not a reverse forwarding command")

    _device_ports = itertools.count(1)

    @staticmethod
    def check_device_socket(name):
        kind, sep, value = name.partition(":")
        if not sep or kind not in ("tcp", "localabstract", "localreserved",
                                   "localfilesystem", "local"):
            return f"unknown socket type in '{name}'"
        if kind == "tcp" and not (value.isdigit() and int(value) < 65536):
            return f"could not parse port in '{name}'"
        if not value:
            return f"empty name in '{name}'"
        return None

    # Runtime commands -------------------------------------------------------

    async def command(self, line):
        try:
            await self.run_runtime_command(line)
        except Exception as e:  # a typo on stdin must not stop the device
            self.log("command_error", line=line.strip(), error=repr(e))

    async def run_runtime_command(self, line):
        words = line.split(None, 1)
        if not words:
            return
        verb, rest = words[0], (words[1].strip() if len(words) > 1 else "")
        self.log("command", line=line.strip())
        switch = verb.replace("-", "_")
        if verb == "vanish":
            self.vanish()
        elif verb == "reappear":
            await self.reappear()
        elif switch in ("exit_after_bytes", "vanish_after_bytes"):
            self.set_fault(switch, None if rest in ("", "off") else int(rest))
        elif switch in ("no_connect", "video_only", "fast", "loop"):
            self.set_fault(switch, rest != "off")
        elif switch == "refuse_push":
            self.set_fault(switch, None if rest == "off" else (rest or DEFAULT_REFUSAL))
        elif verb == "rotate":
            self.rotate()
        elif switch == "stall":
            self.set_fault(switch, None if rest in ("", "off") else rest)
        elif verb == "stop-server":
            for session in list(self.sessions):
                session.finish("stopped", "[server] INFO: stopped")
        elif verb == "connect":
            device, _, text = rest.partition(" ")
            self.spawn(self.connect_through_forward(device, text or "hello from adbsim\n"))
        elif verb == "quit":
            self.stopped.set()
        else:
            self.log("command_unknown", line=line.strip())

    def set_fault(self, name, value):
        self.faults[name] = value
        self.log("fault", name=name, value=value)

    async def connect_through_forward(self, device, text):
        transport = self.current_transport()
        host = transport.forwards.get(device) if transport else None
        if host is None:
            self.log("connect_failed", device=device, reason="no forward")
            return
        st = await transport.open_stream(host, "connect")
        if st is None:
            return
        try:
            await st.write(text.encode())
            while True:
                data = await st.read_some()
                if not data:
                    break
                self.log("reverse_data", device=device, hex=data.hex())
                await st.write(data)
        except StreamClosed:
            pass
        finally:
            st.close()


DEFAULT_REFUSAL = "couldn't create file: Permission denied"


def parse_args(argv):
    p = argparse.ArgumentParser(
        description=__doc__, epilog=COMMANDS_HELP,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--port", type=int, default=0,
                   help="loopback TCP port (0: any free port; printed on stdout)")
    p.add_argument("--log", help="JSON-lines event log")
    p.add_argument("--video", default=DEFAULT_VIDEO, help="H.264 Annex B file to stream")
    p.add_argument("--rotated-video", default=DEFAULT_ROTATED_VIDEO,
                   help="the file streamed while the device is turned (rotate)")
    p.add_argument("--fps", type=float, default=30.0,
                   help="pictures per second of the video file (capped by the launch's max_fps)")
    p.add_argument("--fast", action="store_true",
                   help="send video as fast as flow control allows, whatever max_fps says")
    p.add_argument("--loop", action="store_true", help="loop the video file")
    p.add_argument("--exit-at-end", action="store_true",
                   help="scrcpy server exits at the end of the file (else streams stay open)")
    p.add_argument("--exit-after-bytes", type=int, metavar="N",
                   help="scrcpy server exits after N video bytes")
    p.add_argument("--vanish-after-bytes", type=int, metavar="N",
                   help="device vanishes after N video bytes")
    p.add_argument("--no-connect", action="store_true",
                   help="scrcpy server runs but never connects")
    p.add_argument("--video-only", action="store_true",
                   help="scrcpy server connects video, then hangs before control")
    p.add_argument("--refuse-push", nargs="?", const=DEFAULT_REFUSAL, metavar="MESSAGE",
                   help="answer every sync SEND with FAIL and MESSAGE")
    p.add_argument("--stall", metavar="SERVICE",
                   help="take every request for SERVICE (a service name prefix: sync, reverse, shell...) "
                        "and never answer it")
    p.add_argument("--max-payload", type=lambda s: int(s, 0), default=MAX_PAYLOAD,
                   help="largest message payload accepted (as adbd: 1 MiB)")
    p.add_argument("--protocol-version", type=lambda s: int(s, 0), default=A_VERSION_SKIP_CHECKSUM,
                   help="0x01000000 makes the host send (and us check) data checksums")
    p.add_argument("--model", default="SimPhone", help="ro.product.model (adb devices -l: model:)")
    p.add_argument("--product", default="adbsim", help="ro.product.name (adb devices -l: product:)")
    p.add_argument("--device", default="adbsim", help="ro.product.device (adb devices -l: device:)")
    p.add_argument("--unauthorized", action="store_true",
                   help="answer the host's CNXN with an AUTH challenge and accept no key, "
                        "so the ADB server lists the device as unauthorized")
    p.add_argument("--manufacturer", default="adbsim")
    p.add_argument("--brand", default="adbsim")
    p.add_argument("--android-release", default="14")
    p.add_argument("--sdk", type=int, default=34)
    p.add_argument("--no-stdin", action="store_true", help="ignore stdin")
    args = p.parse_args(argv)
    if not A_VERSION_MIN <= args.protocol_version <= A_VERSION_SKIP_CHECKSUM:
        p.error("--protocol-version must be 0x01000000 or 0x01000001")
    if args.fps <= 0:
        p.error("--fps must be above 0")
    if args.max_payload < MAX_PAYLOAD_V1:
        p.error(f"--max-payload must be at least {MAX_PAYLOAD_V1}")
    if args.port in range(5554, 5586) or args.port == 5037:
        p.error("ports 5037 and 5554-5585 belong to the ADB server and emulators")
    return args


def read_stdin(loop, dev):
    for line in sys.stdin:
        asyncio.run_coroutine_threadsafe(dev.command(line), loop)


async def main(argv):
    args = parse_args(argv)
    dev = Device(args)
    await dev.listen()
    print(json.dumps({"event": "listening", "port": dev.port,
                      "serial": f"127.0.0.1:{dev.port}"}), flush=True)
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, dev.stopped.set)
    if not args.no_stdin:
        threading.Thread(target=read_stdin, args=(loop, dev), daemon=True).start()
    await dev.stopped.wait()
    dev.vanish("exit")


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1:]))
