#!/usr/bin/env python3
"""Simulated Android device for a real ADB server.

Listens on a loopback TCP port and speaks the device side of the ADB transport
(what adbd does over TCP), so `adb connect 127.0.0.1:PORT` attaches it. Serves
`shell:` (raw), `exec:`, `sync:` and `reverse:`, and stands in for the scrcpy 2.4
server when the shell command launches it. Faults can be set by flags or by
commands on stdin. See README.md next to this file.

What it leaves out, so what tests against it cannot see:
- Video is a pre-encoded clip per orientation, not the screen: its size is the
  clip's (216x480 portrait, 480x216 landscape in the phone mode) whatever
  max_size asks (scrcpy would scale the 1080x2400 screen), and video_bit_rate,
  video_encoder and every video codec option but i-frame-interval change nothing.
  The pictures' bytes do not follow the bit rate; a clip's 600 P pictures end a
  key interval early when more are needed (e.g. i-frame-interval over 10 s at 60 fps).
- The key interval counts pictures at the pace (moving time); real encoders
  count frames at their own nominal rate or by timestamps, and some ignore it.
- The repeated frame is one all-skip picture 100 ms after the screen stops; some
  encoders repeat several times or not at all. max_fps drops are exact.
- Video codecs other than H.264 and audio codecs other than Opus are not
  served; there is no camera source, no crop, no lock_video_orientation, no
  display other than 0, no fold, no virtual display failure, no encoder error
  (downsize_on_error never happens), no forward tunnel, no dummy byte.
- Audio is a looped 3 s Opus packet file (the nearest of 64 and 128 kbit/s to
  audio_bit_rate); no AudioRecord timing jitter, no audio codec options.
- Input goes nowhere: touches, keys and text are logged with the state Android
  would keep (pointers down, the screen's power); no app reacts, and a touch
  only makes the screen move for a moment. Key repeat, meta state and mouse
  buttons are logged, not acted on; UHID devices are only logged.
- The clipboard is one text; the COPY and CUT keys copy the text set by the
  `selection` command. Clipboard listeners fire at once.
- Settings are a table with a few keys; only stay_on_while_plugged_in,
  screen_off_timeout and show_touches mean anything. No Doze, no lock screen,
  no dimming before the screen goes off, no proximity or power button
  long-press, no battery.
- Packages: an install checks only that the bytes are a zip; names come from an
  `adbsim-package.txt` entry in it, else from its SHA-256. No signatures,
  versions, ABIs or storage limits (but --install-fails).
- No shell_v2, stat_v2, cmd or abb features; the shell knows a few commands.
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

import h264
from h264 import clip_size, sps_size, split_access_units  # noqa: F401  (sps_size: tested from here)
from phone import PLUGGED, Clock, EventLog, FileSystem, Packages, Screen, Settings, parse_activity
from scrcpy_server import (  # noqa: F401  (the parser is tested from here)
    CONTROL_TYPES, ScrcpySession, UnknownControlType, parse_control_message, parse_launch)
from transport import (A_VERSION_MIN, A_VERSION_SKIP_CHECKSUM, MAX_PAYLOAD, MAX_PAYLOAD_V1, SYNC_DATA_MAX,
                       StreamClosed, Transport)

DATA_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "data")
DEFAULT_VIDEO = os.path.join(DATA_DIR, "video.h264")
DEFAULT_ROTATED_VIDEO = os.path.join(DATA_DIR, "video_portrait.h264")
DEFAULT_PHONE_CLIP = os.path.join(DATA_DIR, "phone_216x480.h264")
DEFAULT_PHONE_ROTATED_CLIP = os.path.join(DATA_DIR, "phone_480x216.h264")
AUDIO_CLIPS = {64_000: os.path.join(DATA_DIR, "opus_64k.packets"),
               128_000: os.path.join(DATA_DIR, "opus_128k.packets")}
ANDROID_RELEASES = {26: "8.0.0", 27: "8.1.0", 28: "9", 29: "10", 30: "11", 31: "12", 32: "12",
                    33: "13", 34: "14"}
WAKE_ANIMATION = 0.5  # seconds of moving screen after the screen turns on
# Keys that wake a screen that is off (KeyEvent.isWakeKey; POWER on its own).
KEYCODE_POWER, KEYCODE_WAKEUP, KEYCODE_SLEEP = 26, 224, 223
WAKE_KEYS = {27, 82, 224, 225, 265, 266, 267}
KEYCODE_CUT, KEYCODE_COPY, KEYCODE_PASTE = 277, 278, 279
KEY_NAMES = {"HOME": 3, "BACK": 4, "POWER": 26, "CAMERA": 27, "MENU": 82, "SLEEP": 223,
             "WAKEUP": 224, "CUT": 277, "COPY": 278, "PASTE": 279, "ENTER": 66, "TAB": 61}

COMMANDS_HELP = """stdin commands (one per line):
  vanish                     drop the ADB connection and refuse new ones
  reappear                   listen again (adb's reconnect attaches the device)
  exit-after-bytes N|off     scrcpy server exits after N video bytes
  vanish-after-bytes N|off   device vanishes after N video bytes
  no-connect on|off          scrcpy server runs but opens no stream
  video-only on|off          scrcpy server opens video, then hangs before control
  refuse-push [MESSAGE]|off  sync SEND answers FAIL with MESSAGE
  stall SERVICE|off          requests for SERVICE (sync, reverse, shell...) are taken, never answered
  fast on|off                (clip mode) video as fast as flow control allows
  loop on|off                (clip mode) loop the video file
  rotate                     turn the device: streams go on with the other clip
  screen moving|still        the screen keeps changing / stops changing (until the next command)
  screen on|off              the power button: the screen turns on / off
  activity SPEC              the screen's schedule: moving, still, or e.g. moving:5,still:5
  plug usb|ac|wireless|none  what the phone is charging from (stay_on_while_plugged_in)
  clipboard TEXT             the phone's clipboard changes (\\n, \\t and \\\\ are escapes)
  selection TEXT|off         the text the COPY and CUT keys copy
  inject-fails on|off        injecting input fails, as on MIUI without its security setting
  audio-fault capture|config|off  the next audio capture fails / is a configuration error
  sdk N                      the Android API level (29 or below: no audio)
  install-fails CODE|off     every install answers Failure [CODE]
  uhid-output ID HEX         send UHID_OUTPUT to the servers that created UHID device ID
  stop-server                running scrcpy servers exit now
  connect SOCKET [TEXT]      open a stream through the reverse forward of SOCKET,
                             send TEXT, then echo what arrives
  quit                       exit the simulator"""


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
            "inject_fails": args.inject_fails,
            "audio_fault": args.audio_fault,
        }
        self.phone_mode = args.screen == "phone"
        self.fps = args.fps
        self.clock = Clock(args.clock_scale)
        self.screen = Screen(self.clock, self.log, args.activity, args.touch_activity)
        self.settings = Settings(self.log, args.stay_on, args.screen_off_timeout)
        self.settings.on_change = self.screen.changed.notify
        self.packages = Packages(self.log)
        self.packages.install_fails = args.install_fails
        self.plugged = PLUGGED[args.plugged]
        self.sdk = args.sdk
        self.clipboard = args.clipboard  # None: nothing copied yet
        self.selection = None
        self.clipboard_listeners = set()  # the Controllers with clipboard autosync
        self.power_woke = False  # the last POWER down turned the screen on
        # The clip for each orientation; "rotate" switches between them.
        self.clips = []
        self.phone_clips = []
        if self.phone_mode:
            for path in (args.phone_clip, args.phone_rotated_clip):
                with open(path, "rb") as f:
                    self.phone_clips.append(h264.PhoneClip(f.read(), path))
            self.clip_sizes = [clip.size for clip in self.phone_clips]
        else:
            for path in (args.video, args.rotated_video):
                with open(path, "rb") as f:
                    self.clips.append(split_access_units(f.read()))
            self.clip_sizes = [clip_size(units) for units in self.clips]
        self.audio_clips = {}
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
        """The device turns: the video size changes at once (ScreenInfo), the
        encoder restarts with the other orientation's clip."""
        self.rotation += 1
        if self.phone_mode:
            clip = (self.args.phone_clip, self.args.phone_rotated_clip)[self.rotation % 2]
        else:
            clip = (self.args.video, self.args.rotated_video)[self.rotation % 2]
        self.log("rotate", rotation=self.rotation % 2, clip=clip)
        self.rotated.set()
        self.rotated = asyncio.Event()
        self.screen.changed.notify()

    def video_size(self):
        return self.clip_sizes[self.rotation % 2]

    def physical_point(self, x, y):
        """Where a point of the video lands on the screen (ScreenInfo's content
        rectangle: the physical screen in the current orientation)."""
        width, height = self.video_size()
        screen_w, screen_h = self.args.screen_size
        if width > height:
            screen_w, screen_h = max(screen_w, screen_h), min(screen_w, screen_h)
        else:
            screen_w, screen_h = min(screen_w, screen_h), max(screen_w, screen_h)
        if not self.phone_mode:
            screen_w, screen_h = width, height
        return [x * screen_w // width, y * screen_h // height]

    # The phone ---------------------------------------------------------------

    def kept_on(self):
        """stay_on_while_plugged_in holds the bit of what the phone charges from."""
        return bool(self.settings.stay_on() & self.plugged)

    async def screen_timeout(self):
        """The screen goes off a timeout after the last user activity, unless
        the settings keep it on while plugged in."""
        screen, clock = self.screen, self.clock
        while True:
            timeout = self.settings.screen_timeout()
            if screen.on and timeout is not None and not self.kept_on():
                due = screen.last_activity + timeout
                if clock.now() >= due:
                    screen.power(False, "timeout")
                    continue
                await screen.changed.wait(clock, due)
            else:
                await screen.changed.wait(clock)

    def wake(self, reason):
        if self.screen.power(True, reason):
            now = self.clock.now()
            self.screen.burst_until = max(self.screen.burst_until, now + WAKE_ANIMATION)
            self.screen.changed.notify()

    def key_event(self, action, keycode, repeat=0, meta_state=0):
        """An injected key event as Android's input policy takes it: POWER
        turns the screen on at its press and off at its release, a few keys
        wake it, others reach an app only while the screen is on."""
        screen = self.screen
        delivered = screen.on
        if keycode == KEYCODE_POWER:
            if action == 0:
                self.power_woke = not screen.on
                if self.power_woke:
                    self.wake("power_key")
            elif action == 1 and not self.power_woke and screen.on:
                screen.power(False, "power_key")
            delivered = True
        elif keycode == KEYCODE_SLEEP:
            screen.power(False, "sleep_key")
            delivered = True
        elif not screen.on:
            if keycode in WAKE_KEYS and action == 0:
                self.wake("wake_key")
                delivered = True
        else:
            screen.input(self.clock.now())
            if action == 0 and keycode in (KEYCODE_COPY, KEYCODE_CUT) and self.selection is not None:
                text = self.selection
                if keycode == KEYCODE_CUT:
                    self.selection = None
                self.set_clipboard(text, by=None, always=True)
            elif action == 0 and keycode == KEYCODE_PASTE and self.clipboard is not None:
                self.log("paste", text=self.clipboard)
        self.log("key", action=action, keycode=keycode, repeat=repeat, meta_state=meta_state,
                 delivered=delivered, screen_on=screen.on)

    def text_typed(self, text):
        if self.screen.on:
            self.screen.input(self.clock.now())

    def set_clipboard(self, text, by, always=False):
        """The phone's clipboard gets text; every clipboard listener but the
        one of the server that set it hears of it. False when a server asked
        for the text it holds already (Device.setClipboardText sets nothing then)."""
        if not always and text == self.clipboard:
            return False
        self.clipboard = text
        self.log("clipboard", text=text, by="phone" if by is None else "server")
        for listener in list(self.clipboard_listeners):
            if listener is not by:
                listener.clipboard_changed(text)
        return True

    def audio_clip(self, bit_rate):
        """(OpusHead, packets, path) of the packet file nearest the bit rate."""
        path = self.args.audio_clip or AUDIO_CLIPS[min(AUDIO_CLIPS, key=lambda r: abs(r - bit_rate))]
        if path not in self.audio_clips:
            with open(path, "rb") as f:
                data = f.read()
            if not data.startswith(b"OPUSPKT1"):
                raise ValueError(f"{path} is not an Opus packet file")
            chunks, offset = [], 8
            while offset < len(data):
                (size,) = struct.unpack_from(">H", data, offset)
                chunks.append(data[offset + 2:offset + 2 + size])
                offset += 2 + size
            self.audio_clips[path] = (chunks[0], chunks[1:], path)
        return self.audio_clips[path]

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
        output, _ = await self.run_command_line(command, st)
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
                    output, _ = await self.run_command_line(text)
                    await st.write(output.replace("\n", "\r\n").encode())
                await st.write(prompt)

    async def run_command_line(self, line, st=None):
        """A few toybox/mksh commands: enough for what adb and the relay send.
        `st` is the stream whose input a command may read (pm install -S)."""
        try:
            lexer = shlex.shlex(line, posix=True, punctuation_chars=";&|")
            lexer.whitespace_split = True
            tokens = list(lexer)
        except ValueError as e:
            return f"/system/bin/sh: syntax error: {e}\n", 1
        output = []
        status = 0
        argv, op = [], ";"
        # Redirections (adb's own `rm FILE </dev/null`): input from nowhere,
        # output dropped; this shell has no files to redirect to.
        kept, skip = [], False
        for token in tokens:
            if skip:
                skip = False
            elif re.fullmatch(r"\d*[<>]{1,2}(&\d)?", token):
                skip = not token.endswith(("&1", "&2"))
            elif not re.match(r"\d*[<>]", token):
                kept.append(token)
        tokens = kept
        for token in tokens + [";"]:
            if token in (";", "&&", "||"):
                if argv and (op == ";" or (op == "&&") == (status == 0)):
                    text, status = await self.run_command(argv, st)
                    output.append(text)
                argv, op = [], token
            else:
                argv.append(token)
        return "".join(output), status

    async def run_command(self, argv, st=None):
        fs = self.fs
        name, args = argv[0], argv[1:]
        if name == "cat" and not args and st is not None:
            # cat of the stream's own input: until the host closes it, as a
            # shell's stdin ends when adbd closes the socket under it.
            try:
                while await st.read_some():
                    pass
            except StreamClosed:
                pass
            return "", 0
        if name == "settings":
            return self.settings.command(args)
        if name == "pm":
            return await self.package_command(args, st)
        if name == "cmd":
            if args[:1] == ["package"]:
                return await self.package_command(args[1:], st)
            if args[:1] == ["settings"]:
                return self.settings.command(args[1:])
            return f"Can't find service: {args[0] if args else ''}\n", 20
        if name == "wm" and args[:1] == ["size"]:
            width, height = self.args.screen_size
            return f"Physical size: {width}x{height}\n", 0
        if name == "input" and args[:1] == ["keyevent"]:
            for code in args[1:]:
                keycode = KEY_NAMES.get(code.upper().removeprefix("KEYCODE_"), None)
                if keycode is None:
                    keycode = int(code) if code.isdigit() else 0
                self.key_event(0, keycode)
                self.key_event(1, keycode)
            return "", 0
        if name == "dumpsys" and args[:1] == ["power"]:
            return (f"  mWakefulness={'Awake' if self.screen.on else 'Asleep'}\n"
                    f"  mStayOn={'true' if self.kept_on() else 'false'}\n"
                    f"  mScreenOffTimeoutSetting={self.settings.get('system', 'screen_off_timeout')}\n"), 0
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

    async def package_command(self, args, st):
        """pm / cmd package: install (a file, or -S SIZE bytes of the
        stream's input, as `adb install` streams an APK), list packages,
        uninstall, path."""
        packages = self.packages
        sub, rest = (args[0], args[1:]) if args else ("", [])
        if sub == "install":
            size, path, i = None, None, 0
            while i < len(rest):
                if rest[i] == "-S" and i + 1 < len(rest):
                    size, i = int(rest[i + 1]), i + 2
                elif rest[i] in ("-i", "--user", "--install-reason", "--originating-uri",
                                 "--referrer", "-p", "--pkg", "--abi"):
                    i += 2
                elif rest[i].startswith("-"):
                    i += 1
                else:
                    path, i = rest[i], i + 1
            if size is not None:
                if st is None:
                    return "Error: APK content must be streamed\n", 1
                try:
                    data = await st.readexactly(size)
                except StreamClosed:
                    self.log("install_aborted", expected=size)
                    raise
                reply = packages.install(data, "stdin")
            elif path is not None:
                entry = self.fs.files.get(self.fs.norm(path))
                if entry is None:
                    return (f"Error: Unable to open file: {path}\n"
                            "Consider using a file under /data/local/tmp/\n"
                            f"Error: Can't open file: {path}\n"
                            "Exception occurred while executing 'install':\n"
                            f"java.lang.IllegalArgumentException: Error: Can't open file: {path}\n"), 1
                reply = packages.install(entry[0], self.fs.norm(path))
            else:
                return "Error: must either specify a package size or an APK file\n", 1
            return reply, 0 if reply.startswith("Success") else 1
        if sub == "list" and rest[:1] == ["packages"]:
            return packages.list(rest[1:]), 0
        if sub == "uninstall" and rest:
            reply = packages.uninstall(rest[-1])
            return reply, 0 if reply.startswith("Success") else 1
        if sub == "path" and rest:
            if rest[-1] not in packages.installed:
                return "", 1
            return f"package:/data/app/~~adbsim/{rest[-1]}-1/base.apk\n", 0
        return f"Unknown command: {sub}\n", 1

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
        if full in fs.files:
            # adbd unlinks a regular file before writing it again: a failed
            # upload leaves nothing behind, not the old file.
            del fs.files[full]
            self.log("file_removed", path=full, by="sync")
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
        try:
            while True:
                kind, size = struct.unpack("<4sI", await st.readexactly(8))
                if kind == b"DONE":
                    mtime = size
                    break
                if kind != b"DATA":
                    await self.sync_fail(st, "invalid data message")
                    self.log("push_failed", path=full, received=sum(map(len, chunks)),
                             reason="invalid data message")
                    return False
                if size > SYNC_DATA_MAX:
                    await self.sync_fail(st, "oversize data message")
                    self.log("push_failed", path=full, received=sum(map(len, chunks)),
                             reason="oversize data message")
                    return False
                chunks.append(await st.readexactly(size))
        except StreamClosed:
            # The upload ended before DONE: adbd unlinks the partial file.
            self.log("push_failed", path=full, received=sum(map(len, chunks)), reason="closed")
            raise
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
        elif verb == "screen":
            if rest in ("moving", "still"):
                self.screen.set_activity(rest)
            elif rest == "on":
                self.wake("command")
            elif rest == "off":
                self.screen.power(False, "command")
            else:
                raise ValueError("screen moving|still|on|off")
        elif verb == "activity":
            self.screen.set_activity(rest)
        elif verb == "plug":
            self.plugged = PLUGGED[rest]
            self.log("plugged", source=rest)
            self.screen.changed.notify()
        elif verb == "clipboard":
            self.set_clipboard(unescape_text(rest), by=None, always=True)
        elif verb == "selection":
            self.selection = None if rest == "off" else unescape_text(rest)
            self.log("selection", text=self.selection)
        elif switch == "inject_fails":
            self.set_fault(switch, rest != "off")
        elif switch == "audio_fault":
            self.set_fault(switch, None if rest in ("", "off") else rest)
        elif verb == "sdk":
            self.sdk = int(rest)
            self.props["ro.build.version.sdk"] = rest
            if not self.args.release_given:
                self.args.android_release = ANDROID_RELEASES.get(self.sdk, self.args.android_release)
                self.props["ro.build.version.release"] = self.args.android_release
            self.log("sdk", sdk=self.sdk)
        elif switch == "install_fails":
            self.packages.install_fails = None if rest in ("", "off") else rest
            self.log("fault", name=switch, value=self.packages.install_fails)
        elif switch == "uhid_output":
            uhid_id, _, data = rest.partition(" ")
            payload = bytes.fromhex(data)
            message = struct.pack(">BHH", 2, int(uhid_id), len(payload)) + payload
            for session in list(self.sessions):
                controller = session.controller
                if controller is not None and int(uhid_id) in controller.uhid_ids:
                    controller.send(message, id=int(uhid_id))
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


def unescape_text(text):
    """A stdin argument: \\n, \\t and \\\\ stand for a newline, a tab and a backslash."""
    return re.sub(r"\\(.)", lambda m: {"n": "\n", "t": "\t"}.get(m.group(1), m.group(1)), text)


def parse_args(argv):
    p = argparse.ArgumentParser(
        description=__doc__, epilog=COMMANDS_HELP,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--port", type=int, default=0,
                   help="loopback TCP port (0: any free port; printed on stdout)")
    p.add_argument("--log", help="JSON-lines event log")
    p.add_argument("--screen", choices=("phone", "clip"),
                   help="phone: an encoder model (key interval, still screen, repeat); clip: the "
                        "--video file as it is (the default when --video is given, else phone)")
    p.add_argument("--video", help="(clip mode) H.264 Annex B file to stream "
                                   "(default tests/data/video.h264)")
    p.add_argument("--rotated-video", default=DEFAULT_ROTATED_VIDEO,
                   help="(clip mode) the file streamed while the device is turned (rotate)")
    p.add_argument("--phone-clip", default=DEFAULT_PHONE_CLIP,
                   help="(phone mode) the portrait clip: SPS, PPS, IDR, then P pictures")
    p.add_argument("--phone-rotated-clip", default=DEFAULT_PHONE_ROTATED_CLIP,
                   help="(phone mode) the clip while the device is turned")
    p.add_argument("--fps", type=float,
                   help="pictures per second: the screen's rate in the phone mode (default 60), "
                        "the file's in the clip mode (default 30); capped by the launch's max_fps")
    p.add_argument("--activity", default="moving:5,still:5",
                   help="(phone mode) when the screen changes: moving, still, or a cycle such as "
                        "moving:5,still:5 (seconds, the default)")
    p.add_argument("--touch-activity", type=float, default=0.5, metavar="SECONDS",
                   help="how long the screen moves after an input event (0: not at all)")
    p.add_argument("--screen-off-timeout", type=float, metavar="SECONDS",
                   help="the screen goes off this long after the last input (0: never; default 30 "
                        "in the phone mode, never in the clip mode)")
    p.add_argument("--stay-on", type=int, default=0, metavar="N",
                   help="global stay_on_while_plugged_in at start (a mask: 1 AC, 2 USB, 4 wireless)")
    p.add_argument("--plugged", choices=sorted(PLUGGED), default="usb",
                   help="what the phone charges from (usb: the ADB cable)")
    p.add_argument("--screen-size", default="1080x2400", metavar="WxH",
                   help="the physical screen in its natural (portrait) orientation")
    p.add_argument("--clock-scale", type=float, default=1.0, metavar="S",
                   help="the device's clock runs S times as fast as the host's (tests)")
    p.add_argument("--clipboard", help="the phone's clipboard text at start")
    p.add_argument("--inject-fails", action="store_true",
                   help="injecting input fails, as on MIUI without \"USB debugging (Security settings)\"")
    p.add_argument("--audio-fault", choices=("capture", "config"),
                   help="audio capture fails (00 00 00 00) / is a configuration error (00 00 00 01)")
    p.add_argument("--audio-clip", help="Opus packet file to stream (default: by audio_bit_rate)")
    p.add_argument("--install-fails", metavar="CODE",
                   help="every install answers Failure [CODE], e.g. INSTALL_FAILED_VERSION_DOWNGRADE")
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
    p.add_argument("--android-release", help="ro.build.version.release (default: the --sdk's)")
    p.add_argument("--sdk", type=int, default=34)
    p.add_argument("--no-stdin", action="store_true", help="ignore stdin")
    args = p.parse_args(argv)
    if args.screen is None:
        args.screen = "clip" if args.video else "phone"
    args.video = args.video or DEFAULT_VIDEO
    args.release_given = args.android_release is not None
    if not args.release_given:
        args.android_release = ANDROID_RELEASES.get(args.sdk, "14")
    if args.fps is None:
        args.fps = 60.0 if args.screen == "phone" else 30.0
    if args.screen_off_timeout is None:
        args.screen_off_timeout = 30.0 if args.screen == "phone" else 0.0
    try:
        parse_activity(args.activity)
        width, height = (int(n) for n in args.screen_size.split("x"))
        args.screen_size = (width, height)
    except ValueError as e:
        p.error(str(e))
    if args.clock_scale <= 0:
        p.error("--clock-scale must be above 0")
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
    dev.spawn(dev.screen_timeout())
    await dev.stopped.wait()
    dev.vanish("exit")


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1:]))
