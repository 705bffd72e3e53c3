"""The scrcpy 2.4 server stand-in: what `app_process ... com.genymobile.scrcpy.Server
2.4 ...` does on the simulated phone. Its options are read as Options.parse
reads them; it connects video, audio and control through the reverse tunnel
(DesktopConnection), streams H.264 as SurfaceEncoder and MediaCodec give it
(or a clip as it is), Opus as AudioEncoder does, and acts on control messages
as Controller does, answering with device messages."""

import asyncio
import math
import posixpath
import re
import struct
import time

from h264 import picture_packets
from phone import Notifier
from transport import StreamClosed

SCRCPY_VERSION = "2.4"
SCRCPY_CLASS = "com.genymobile.scrcpy.Server"


CONTROL_TYPES = ["INJECT_KEYCODE", "INJECT_TEXT", "INJECT_TOUCH_EVENT", "INJECT_SCROLL_EVENT",
                 "BACK_OR_SCREEN_ON", "EXPAND_NOTIFICATION_PANEL", "EXPAND_SETTINGS_PANEL",
                 "COLLAPSE_PANELS", "GET_CLIPBOARD", "SET_CLIPBOARD", "SET_SCREEN_POWER_MODE",
                 "ROTATE_DEVICE", "UHID_CREATE", "UHID_INPUT", "OPEN_HARD_KEYBOARD_SETTINGS"]


class UnknownControlType(ValueError):
    pass


def parse_control_message(data):
    """(size, fields) of the scrcpy 2.4 control message at the start of data, as
    its ControlMessageReader reads it; None while it is incomplete. An unknown
    type byte raises UnknownControlType: the real server then reads no message
    after it, and ends once its 256 KiB buffer is full."""
    if not data:
        return None
    kind = data[0]
    if kind >= len(CONTROL_TYPES):
        raise UnknownControlType(f"unknown control message type {kind}")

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
AUDIO_CODECS = {"opus": 0x6F707573, "aac": 0x00616163, "flac": 0x666C6163, "raw": 0x00726177}
INT_OPTIONS = {"lock_video_orientation", "display_id", "camera_fps"}
BOOL_OPTIONS = {"video", "audio", "control", "tunnel_forward", "send_device_meta", "send_frame_meta",
                "send_dummy_byte", "send_codec_meta", "clipboard_autosync", "cleanup", "power_on",
                "stay_awake", "show_touches", "power_off_on_close"}
JAVA_FLOAT = re.compile(r"[+-]?(NaN|Infinity|((\d+\.?\d*|\.\d+)([eE][+-]?\d+)?)[fFdD]?)")


def java_long(value):
    if re.fullmatch(r"[+-]?[0-9]+", value) and -2**63 <= int(value) < 2**63:
        return int(value)
    raise LaunchError("bad_arguments", f'[server] ERROR: For input string: "{value}"',
                      f'java.lang.NumberFormatException: For input string: "{value}"')


def java_float(value):
    text = value.strip()
    if not JAVA_FLOAT.fullmatch(text):
        message = "empty String" if not text else f'For input string: "{value}"'
        raise LaunchError("bad_arguments", f"[server] ERROR: {message}",
                          f"java.lang.NumberFormatException: {message}")
    return float(text.rstrip("fFdD").replace("Infinity", "inf"))


def parse_codec_options(value):
    """CodecOption.parse: `key[:type]=value` items separated by commas (a
    backslash escapes a comma or itself); type int (the default), long, float
    or string. None for an empty value, as the server keeps no list then."""
    if not value:
        return None
    items, buf, escape = [], "", False
    for c in value:
        if c == "\\":
            if escape:
                buf += c
            escape = not escape
        elif c == ",":
            if escape:
                buf += c
                escape = False
            else:
                items.append(buf)
                buf = ""
        else:
            buf += c
    if buf:
        items.append(buf)
    options = []
    for item in items:
        key_type, eq, text = item.partition("=")
        if not eq:
            raise illegal_argument("bad_arguments", "'=' expected")
        if not key_type:
            raise illegal_argument("bad_arguments", "Key may not be null")
        key, colon, kind = key_type.partition(":")
        kind = kind if colon else "int"
        if kind == "int":
            parsed = java_int(text)
        elif kind == "long":
            parsed = java_long(text)
        elif kind == "float":
            parsed = java_float(text)
        elif kind == "string":
            parsed = text
        else:
            raise illegal_argument("bad_arguments",
                                   f"Invalid codec option type (int, long, float, str): {kind}")
        options.append((key, kind, parsed))
    return options


class ServerOptions:
    """What scrcpy 2.4's Options.parse makes of the server's arguments: word
    by word, a later word overriding an earlier one, and raw_stream=true
    clearing the send_* flags set before it."""

    def __init__(self):
        self.scid = -1
        self.log_level = "DEBUG"
        self.video = self.audio = self.control = True
        self.video_codec = "h264"
        self.audio_codec = "opus"
        self.max_size = 0
        self.max_fps = 0
        self.video_bit_rate = 8_000_000
        self.audio_bit_rate = 128_000
        self.video_codec_options = self.audio_codec_options = None
        self.audio_encoder = None
        self.tunnel_forward = False
        self.clipboard_autosync = self.cleanup = self.power_on = True
        self.stay_awake = self.show_touches = self.power_off_on_close = False
        self.send_device_meta = self.send_frame_meta = True
        self.send_dummy_byte = self.send_codec_meta = True
        self.values = {}  # key -> last value given, as text
        self.warnings = []  # Ln.w lines printed while parsing

    def settings(self):
        """The values the simulator acts on, for the launch event."""
        return {k: getattr(self, k) for k in (
            "scid", "log_level", "video", "audio", "control", "video_codec", "audio_codec",
            "max_size", "max_fps", "video_bit_rate", "audio_bit_rate", "video_codec_options",
            "audio_codec_options", "audio_encoder", "i_frame_interval", "tunnel_forward",
            "clipboard_autosync", "cleanup", "power_on", "stay_awake", "show_touches",
            "power_off_on_close", "send_device_meta", "send_frame_meta", "send_dummy_byte",
            "send_codec_meta")}

    @property
    def i_frame_interval(self):
        """KEY_I_FRAME_INTERVAL in seconds: 10 unless a video codec option sets
        it (0: every picture a key picture; below 0: only the first); a string
        value is not a number to the encoder, which keeps its default."""
        interval = 10
        for key, kind, value in self.video_codec_options or ():
            if key == "i-frame-interval" and kind != "string":
                interval = value
        return interval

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
        elif key in BOOL_OPTIONS:
            setattr(self, key, java_bool(value))
        elif key == "video_codec":
            if value not in VIDEO_CODECS:
                raise illegal_argument("bad_arguments", f"Video codec {value} not supported")
            self.video_codec = value
        elif key == "audio_codec":
            if value not in AUDIO_CODECS:
                raise illegal_argument("bad_arguments", f"Audio codec {value} not supported")
            self.audio_codec = value
        elif key in ("video_codec_options", "audio_codec_options"):
            setattr(self, key, parse_codec_options(value))
        elif key == "audio_encoder":
            if value:
                self.audio_encoder = value
            # scrcpy 2.4 has no break here: the value falls through to power_off_on_close.
            self.power_off_on_close = java_bool(value)
        elif key == "max_size":
            self.max_size = java_int(value) & ~7  # the server keeps a multiple of 8
        elif key == "max_fps":
            self.max_fps = java_int(value)
        elif key == "video_bit_rate":
            self.video_bit_rate = java_int(value)
        elif key == "audio_bit_rate":
            self.audio_bit_rate = java_int(value)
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


CONTROL_BUFFER_SIZE = 1 << 18  # ControlMessageReader.MESSAGE_MAX_SIZE
CLIPBOARD_TEXT_MAX = (1 << 18) - 5  # DeviceMessageWriter.CLIPBOARD_TEXT_MAX_LENGTH
SENDER_QUEUE = 16  # DeviceMessageSender's queue
DEVICE_MESSAGE_CLIPBOARD, DEVICE_MESSAGE_ACK_CLIPBOARD, DEVICE_MESSAGE_UHID_OUTPUT = 0, 1, 2
SEQUENCE_INVALID = 0
COPY_KEY_NONE, COPY_KEY_COPY, COPY_KEY_CUT = 0, 1, 2
ACTION_DOWN, ACTION_UP = 0, 1
ACTION_POINTER_DOWN, ACTION_POINTER_UP, ACTION_POINTER_INDEX_SHIFT = 5, 6, 8
MOTION_ACTIONS = {0: "down", 1: "up", 2: "move", 3: "cancel", 4: "outside", 5: "pointer_down",
                  6: "pointer_up", 7: "hover_move", 8: "scroll", 9: "hover_enter", 10: "hover_exit",
                  11: "button_press", 12: "button_release"}
POINTER_ID_MOUSE, POINTER_ID_VIRTUAL_MOUSE = -1, -3
MAX_POINTERS = 10
KEYCODE_BACK, KEYCODE_POWER = 4, 26
KEYCODE_CUT, KEYCODE_COPY, KEYCODE_PASTE = 277, 278, 279

# KeyComposition: the accented letters the virtual keyboard types as a dead
# key (a combining accent) and the letter.
_ACCENTS = {
    "\u0300": ("ÀÈÌÒÙàèìòùǸǹẀẁỲỳ", "AEIOUaeiouNnWwYy"),
    "\u0301": ("ÁÉÍÓÚÝáéíóúýĆćĹĺŃńŔŕŚśŹźǴǵḰḱḾḿṔṕẂẃ", "AEIOUYaeiouyCcLlNnRrSsZzGgKkMmPpWw"),
    "\u0302": ("ÂÊÎÔÛâêîôûĈĉĜĝĤĥĴĵŜŝŴŵŶŷẐẑ", "AEIOUaeiouCcGgHhJjSsWwYyZz"),
    "\u0303": ("ÃÑÕãñõĨĩŨũẼẽỸỹ", "ANOanoIiUuEeYy"),
    "\u0308": ("ÄËÏÖÜäëïöüÿŸḦḧẄẅẌẍẗ", "AEIOUaeiouyYHhWwXxt"),
}
DECOMPOSED = {c: accent + base for accent, (chars, bases) in _ACCENTS.items()
              for c, base in zip(chars, bases)}
# What KeyCharacterMap.VIRTUAL_KEYBOARD (a US layout) can type: printable ASCII,
# Enter, Tab, and the dead keys for the accents above.
TYPEABLE = set(chr(c) for c in range(0x20, 0x7F)) | {"\n", "\t"} | set(_ACCENTS)


def utf16_units(text):
    """The Java chars of a string: a character beyond U+FFFF is two surrogates."""
    data = text.encode("utf-16-be", "surrogatepass")
    return [int.from_bytes(data[i:i + 2], "big") for i in range(0, len(data), 2)]


def utf8_truncation_index(data, limit):
    """StringUtils.getUtf8TruncationIndex: never cut a character in two."""
    if len(data) <= limit:
        return len(data)
    cut = limit
    while data[cut] & 0x80 and data[cut] & 0xC0 != 0xC0:
        cut -= 1
    return cut


def clipboard_message(text):
    raw = text.encode("utf-8", "surrogatepass")
    raw = raw[:utf8_truncation_index(raw, CLIPBOARD_TEXT_MAX)]
    return struct.pack(">BI", DEVICE_MESSAGE_CLIPBOARD, len(raw)) + raw


INJECT_TRACE = (
    "java.lang.reflect.InvocationTargetException",
    "\tat java.lang.reflect.Method.invoke(Native Method)",
    "\tat com.genymobile.scrcpy.wrappers.InputManager.injectInputEvent(InputManager.java:59)",
    "\tat com.genymobile.scrcpy.Device.injectEvent(Device.java:232)",
    "\tat com.genymobile.scrcpy.Device.injectEvent(Device.java:236)",
    "\tat com.genymobile.scrcpy.Controller.handleEvent(Controller.java:151)",
    "\tat com.genymobile.scrcpy.Controller.control(Controller.java:97)",
    "\tat com.genymobile.scrcpy.Controller.lambda$start$0$com-genymobile-scrcpy-Controller(Controller.java:105)",
    "\tat java.lang.Thread.run(Thread.java:1012)",
    "Caused by: java.lang.SecurityException: Injecting input events requires the caller (or the "
    "source of the instrumentation, if any) to have the INJECT_EVENTS permission.",
    "\tat android.os.Parcel.createExceptionOrNull(Parcel.java:3069)",
    "\tat android.os.Parcel.createException(Parcel.java:3053)",
    "\tat android.os.Parcel.readException(Parcel.java:3036)",
    "\tat android.hardware.input.IInputManager$Stub$Proxy.injectInputEvent(IInputManager.java:1085)",
    "\tat android.hardware.input.InputManagerGlobal.injectInputEvent(InputManagerGlobal.java:1069)",
    "\t... 9 more",
)
BUFFER_FULL_TRACE = (
    "java.lang.IllegalStateException: Buffer full, call next() to consume",
    "\tat com.genymobile.scrcpy.ControlMessageReader.readFrom(ControlMessageReader.java:39)",
    "\tat com.genymobile.scrcpy.ControlChannel.recv(ControlChannel.java:25)",
    "\tat com.genymobile.scrcpy.Controller.handleEvent(Controller.java:144)",
    "\tat com.genymobile.scrcpy.Controller.control(Controller.java:97)",
    "\tat com.genymobile.scrcpy.Controller.lambda$start$0$com-genymobile-scrcpy-Controller(Controller.java:105)",
    "\tat java.lang.Thread.run(Thread.java:1012)",
)


class Controller:
    """scrcpy 2.4's Controller with its ControlMessageReader and
    DeviceMessageSender: control messages read from a 256 KiB buffer and
    acted on (input goes to the simulated phone), device messages written back."""

    def __init__(self, session, st, opts):
        self.session = session
        self.dev = session.dev
        self.st = st
        self.opts = opts
        self.buffer = bytearray()
        self.arrived = Notifier()
        self.stalled = False  # an unknown type byte is at the front of the buffer
        self.dead = False
        self.pointers = []  # PointersState: [{"id", "local_id", "up"}] in order
        self.queue = asyncio.Queue(SENDER_QUEUE)
        self.uhid_ids = set()
        self.autosync = opts.clipboard_autosync

    def start(self):
        if self.autosync:
            self.dev.clipboard_listeners.add(self)
        self.session.spawn(self.run())
        self.session.spawn(self.send_loop())

    def feed(self, data):
        self.dev.log("control", size=len(data), hex=data.hex())
        if self.dead:
            return
        self.buffer += data
        self.arrived.notify()

    # control-recv ----------------------------------------------------------

    async def run(self):
        dev = self.dev
        try:
            if self.opts.power_on and not dev.screen.on:
                # On start the server presses POWER, then waits for the screen.
                await self.press_release(KEYCODE_POWER)
                await dev.clock.sleep_until(dev.clock.now() + 0.5)
            while True:
                found = await self.next_message()
                if found is None:
                    if len(self.buffer) >= CONTROL_BUFFER_SIZE:
                        # readFrom() on a full buffer throws, and the thread dies.
                        self.dead = True
                        dev.log("control_buffer_full", size=len(self.buffer))
                        self.session.finish(
                            "control_buffer_full",
                            "[server] ERROR: Exception on thread Thread[control-recv,5,main]",
                            *BUFFER_FULL_TRACE)
                        return
                    await self.arrived.wait(dev.clock)
                    continue
                await self.handle(*found)
        finally:
            dev.clipboard_listeners.discard(self)

    async def next_message(self):
        """ControlMessageReader.next(): a whole message, or None for more bytes."""
        try:
            found = parse_control_message(self.buffer)
        except UnknownControlType as e:
            signed = self.buffer[0] - 256 if self.buffer[0] > 127 else self.buffer[0]
            if not self.stalled:
                self.stalled = True
                self.dev.log("control_invalid", detail=str(e), hex=bytes(self.buffer).hex())
            # Warned at each read: the reader stops there and waits for more.
            await self.session.say("WARN", f"Unknown event type: {signed}")
            return None
        if found is None:
            return None
        size, fields = found
        message = bytes(self.buffer[:size])
        del self.buffer[:size]
        kind = CONTROL_TYPES[message[0]]
        self.dev.log("control_message", type=kind, size=size, hex=message.hex(), **fields)
        return kind, fields

    async def handle(self, kind, f):
        dev, session = self.dev, self.session
        if kind == "INJECT_KEYCODE":
            await self.inject_key(f["action"], f["keycode"], f["repeat"], f["meta_state"])
        elif kind == "INJECT_TEXT":
            await self.inject_text(f["text"])
        elif kind == "INJECT_TOUCH_EVENT":
            await self.inject_touch(f)
        elif kind == "INJECT_SCROLL_EVENT":
            await self.inject_scroll(f)
        elif kind == "BACK_OR_SCREEN_ON":
            if dev.screen.on:
                await self.inject_key(f["action"], KEYCODE_BACK)
            elif f["action"] == ACTION_DOWN:
                await self.press_release(KEYCODE_POWER)
        elif kind in ("EXPAND_NOTIFICATION_PANEL", "EXPAND_SETTINGS_PANEL", "COLLAPSE_PANELS",
                      "OPEN_HARD_KEYBOARD_SETTINGS"):
            dev.log("panel", action=kind.lower())
        elif kind == "GET_CLIPBOARD":
            await self.get_clipboard(f["copy_key"])
        elif kind == "SET_CLIPBOARD":
            await self.set_clipboard(f["text"], f["paste"], f["sequence"])
        elif kind == "SET_SCREEN_POWER_MODE":
            mode = f["mode"] - 256 if f["mode"] > 127 else f["mode"]
            dev.log("screen_power_mode", mode=mode, by="server")
            await session.say("INFO", "Device screen turned " + ("off" if mode == POWER_MODE_OFF else "on"))
            if session.cleanup is not None:
                session.cleanup["restore_normal_power_mode"] = mode != POWER_MODE_NORMAL
        elif kind == "ROTATE_DEVICE":
            turned = (dev.rotation + 1) % 2  # Device.rotateDevice: 0 and 1 only
            await session.say("INFO", "Device rotation requested: "
                                      + ("portrait" if turned == 0 else "landscape"))
            dev.rotate()
        elif kind == "UHID_CREATE":
            self.uhid_ids.add(f["id"])
            dev.log("uhid_create", id=f["id"], size=len(f["data"]) // 2)
        elif kind == "UHID_INPUT":
            dev.log("uhid_input", id=f["id"], data=f["data"])

    # input -----------------------------------------------------------------

    async def inject_event(self, what, **fields):
        """InputManager.injectInputEvent through reflection: refused (and logged
        as the server does) on a phone that forbids injection, as MIUI without
        "USB debugging (Security settings)"."""
        if self.dev.faults["inject_fails"]:
            self.dev.log("inject_failed", what=what, **fields)
            await self.session.say("ERROR", "Could not invoke method", *INJECT_TRACE)
            return False
        return True

    async def inject_key(self, action, keycode, repeat=0, meta_state=0):
        if not await self.inject_event("key", action=action, keycode=keycode):
            return False
        self.dev.key_event(action, keycode, repeat, meta_state)
        return True

    async def press_release(self, keycode):
        return (await self.inject_key(ACTION_DOWN, keycode)
                and await self.inject_key(ACTION_UP, keycode))

    async def inject_text(self, text):
        typed, dropped = [], []
        for unit in utf16_units(text):
            c = chr(unit)
            chars = DECOMPOSED.get(c, c)
            if all(ch in TYPEABLE for ch in chars) and await self.inject_event("text", char=c):
                typed.append(c)
                continue
            dropped.append(f"u+{unit:04x}")
            await self.session.say("WARN", f"Could not inject char u+{unit:04x}")
        if typed:
            self.dev.text_typed("".join(typed))
        self.dev.log("text_typed", text="".join(typed), dropped=dropped)

    def pointer_index(self, pointer_id):
        """PointersState.getPointerIndex: a new pointer takes the lowest free local id."""
        for n, p in enumerate(self.pointers):
            if p["id"] == pointer_id:
                return n
        if len(self.pointers) >= MAX_POINTERS:
            return -1
        used = {p["local_id"] for p in self.pointers}
        local = next(i for i in range(MAX_POINTERS) if i not in used)
        self.pointers.append({"id": pointer_id, "local_id": local, "up": False})
        return len(self.pointers) - 1

    def size_matches(self, f):
        return (f["width"], f["height"]) == tuple(self.dev.video_size())

    async def inject_touch(self, f):
        dev = self.dev
        if not self.size_matches(f):
            dev.log("touch_dropped", pointer_id=f["pointer_id"], action=f["action"],
                    width=f["width"], height=f["height"], video=list(dev.video_size()))
            await self.session.say("WARN", "Ignore touch event, it was generated for a different device size")
            return
        index = self.pointer_index(f["pointer_id"])
        if index == -1:
            dev.log("touch_dropped", pointer_id=f["pointer_id"], action=f["action"], reason="too_many_pointers")
            await self.session.say("WARN", "Too many pointers for touch event")
            return
        pointer = self.pointers[index]
        mouse = f["pointer_id"] in (POINTER_ID_MOUSE, POINTER_ID_VIRTUAL_MOUSE)
        pointer["up"] = f["buttons"] == 0 if mouse else f["action"] == ACTION_UP
        count = len(self.pointers)
        action = f["action"]
        if count > 1 and action in (ACTION_DOWN, ACTION_UP):
            action = ((ACTION_POINTER_UP if action == ACTION_UP else ACTION_POINTER_DOWN)
                      | index << ACTION_POINTER_INDEX_SHIFT)
        down_before = [p["id"] for p in self.pointers]
        self.pointers = [p for p in self.pointers if not p["up"]]
        pressure = 1.0 if f["pressure"] == 0xFFFF else f["pressure"] / 65536
        point = dev.physical_point(f["x"], f["y"])
        if not await self.inject_event("touch", pointer_id=f["pointer_id"], action=f["action"]):
            return
        delivered = dev.screen.on  # a touch does not wake a screen that is off
        if delivered:
            dev.screen.input(dev.clock.now())
        dev.log("touch", action=f["action"], action_name=MOTION_ACTIONS.get(f["action"], "?"),
                pointer_id=f["pointer_id"], local_id=pointer["local_id"], x=f["x"], y=f["y"],
                physical=point, pressure=round(pressure, 4), source="mouse" if mouse else "touchscreen",
                motion_action=action, pointer_count=count, pointers_before=down_before,
                pointers_down=[p["id"] for p in self.pointers], delivered=delivered)

    async def inject_scroll(self, f):
        dev = self.dev
        if not self.size_matches(f):
            dev.log("scroll_dropped", width=f["width"], height=f["height"], video=list(dev.video_size()))
            return
        if not await self.inject_event("scroll"):
            return
        delivered = dev.screen.on
        if delivered:
            dev.screen.input(dev.clock.now())
        dev.log("scroll", x=f["x"], y=f["y"], physical=dev.physical_point(f["x"], f["y"]),
                hscroll=f["hscroll"] / 32768, vscroll=f["vscroll"] / 32768, delivered=delivered)

    # clipboard -------------------------------------------------------------

    async def get_clipboard(self, copy_key):
        dev = self.dev
        if copy_key != COPY_KEY_NONE and dev.sdk >= 24:
            await self.press_release(KEYCODE_COPY if copy_key == COPY_KEY_COPY else KEYCODE_CUT)
        # With autosync the listener already sent any change the key made.
        if not self.autosync and dev.clipboard is not None:
            self.send(clipboard_message(dev.clipboard), text=dev.clipboard)

    async def set_clipboard(self, text, paste, sequence):
        dev = self.dev
        # Device.setClipboardText: not set again when it holds the text already;
        # its own listener ignores the change it makes, other servers' do not.
        if dev.set_clipboard(text, by=self):
            await self.session.say("INFO", "Device clipboard set")
        if paste and dev.sdk >= 24:
            await self.press_release(KEYCODE_PASTE)
        if sequence != SEQUENCE_INVALID:
            self.send(struct.pack(">BQ", DEVICE_MESSAGE_ACK_CLIPBOARD, sequence), sequence=sequence)

    def clipboard_changed(self, text):
        """The clipboard listener: every change of the phone's clipboard."""
        if text is not None:
            self.send(clipboard_message(text), text=text)

    # control-send ----------------------------------------------------------

    def send(self, message, **fields):
        try:
            self.queue.put_nowait((message, fields))
        except asyncio.QueueFull:
            self.dev.log("device_message_dropped", type=message[0])
            self.session.spawn(self.session.say("WARN", f"Device message dropped: {message[0]}"))

    async def send_loop(self):
        names = {0: "CLIPBOARD", 1: "ACK_CLIPBOARD", 2: "UHID_OUTPUT"}
        while True:
            message, fields = await self.queue.get()
            try:
                await self.st.write(message)
            except StreamClosed:
                return
            self.dev.log("device_message", type=names[message[0]], size=len(message),
                         **({"hex": message.hex()} if len(message) <= 64 else {}), **fields)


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
        self.opts = None
        self.controller = None
        self.cleanup = None  # what the cleanup process restores once the server is gone

    def finish(self, reason, *lines):
        if self.reason is None:
            self.reason = reason
            self.final_lines = lines
            self.done.set()

    def enabled(self, level):
        return LOG_LEVELS.index(level) >= self.threshold

    async def say(self, level, message, *trace):
        """A line as Ln prints it, with the stack trace lines of its exception."""
        if self.enabled(level):
            await self.print_lines(f"[server] {level}: {message}", *trace)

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

    def spawn(self, coro):
        task = asyncio.create_task(coro)

        def ended(t):
            if not t.cancelled() and t.exception() is not None:
                self.finish("internal_error", f"[server] ERROR: adbsim: {t.exception()!r}")
        task.add_done_callback(ended)
        self.tasks.append(task)
        return task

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
            self.dev.sessions.discard(self)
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
            if self.cleanup is not None:
                self.clean_up()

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
        opts = self.opts = ServerOptions.parse(words)
        await self.print_lines(*opts.warnings)
        self.threshold = LOG_LEVELS.index(opts.log_level)
        name = socket_name(opts.scid)
        self.dev.log("launch", command=command, classpath=classpath, words=words,
                     scid=opts.values.get("scid"), socket_name=name, options=opts.values,
                     settings=opts.settings())
        args = self.dev.args
        await self.say("INFO", f"Device: [{args.manufacturer}] {args.brand} {args.model} "
                               f"(Android {args.android_release})")
        if opts.cleanup:
            self.start_cleanup(classpath, opts)
        if opts.tunnel_forward:
            raise LaunchError("unsupported", "[server] ERROR: adbsim supports reverse tunnels only")
        if opts.video and opts.video_codec != "h264":
            raise LaunchError("unsupported", "[server] ERROR: adbsim streams H.264 only")
        if opts.audio and opts.audio_codec != "opus":
            raise LaunchError("unsupported", "[server] ERROR: adbsim streams Opus audio only")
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
                self.controller = Controller(self, st, opts)
                st.set_sink(self.controller.feed)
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
        if self.controller is not None:
            self.controller.start()
        if "audio" in self.streams:
            self.spawn(self.audio_pump(self.streams["audio"], opts))
        if "video" in self.streams:
            pump = self.phone_pump if self.dev.phone_mode else self.pump
            self.spawn(pump(self.streams["video"], opts))

    # Clean up ------------------------------------------------------------

    def start_cleanup(self, classpath, opts):
        """CleanUp.configure: a second app_process, which unlinks the server
        file at once and restores what the server changed once it is gone;
        then the init thread changes the settings asked for."""
        dev = self.dev
        self.cleanup = {"restore_stay_on": None, "disable_show_touches": False,
                        "restore_normal_power_mode": False, "power_off_screen": False}
        if dev.fs.files.pop(dev.fs.norm(classpath), None) is not None:
            dev.log("file_removed", path=dev.fs.norm(classpath), by="cleanup")
        settings = dev.settings
        if opts.show_touches:
            old = settings.get("system", "show_touches")
            if old != "1":
                settings.put("system", "show_touches", "1", "server")
                self.cleanup["disable_show_touches"] = True
        if opts.stay_awake:
            stay_on = 7  # BATTERY_PLUGGED_AC | USB | WIRELESS
            old = settings.get("global", "stay_on_while_plugged_in")
            if old != str(stay_on):
                settings.put("global", "stay_on_while_plugged_in", str(stay_on), "server")
            try:  # `settings get` prints "null" for a missing key: not restored then
                restore = int(old if old is not None else "null")
                if restore != stay_on and 0 <= restore <= 7:
                    self.cleanup["restore_stay_on"] = restore
            except ValueError:
                pass
        if opts.power_off_on_close:
            self.cleanup["power_off_screen"] = True

    def clean_up(self):
        dev, todo = self.dev, self.cleanup
        done = []
        if todo["disable_show_touches"]:
            dev.settings.put("system", "show_touches", "0", "cleanup")
            done.append("show_touches")
        if todo["restore_stay_on"] is not None:
            dev.settings.put("global", "stay_on_while_plugged_in",
                             str(todo["restore_stay_on"]), "cleanup")
            done.append("stay_on_while_plugged_in")
        if dev.screen.on:
            if todo["power_off_screen"]:
                dev.screen.power(False, "cleanup")
                done.append("power_off_screen")
            elif todo["restore_normal_power_mode"]:
                dev.log("screen_power_mode", mode=POWER_MODE_NORMAL, by="cleanup")
                done.append("normal_power_mode")
        dev.log("cleanup", restored=done)

    # Video -----------------------------------------------------------------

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

    async def write_codec_meta(self, video, opts):
        if not opts.send_codec_meta:
            return True
        width, height = self.dev.video_size()
        meta = struct.pack(">III", VIDEO_CODECS[opts.video_codec], width, height)
        return await self.write_video(video, meta, "codec_meta", codec=opts.video_codec,
                                      width=width, height=height)

    async def pump(self, video, opts):
        """The clip mode: the file's access units as they are, at --fps."""
        dev = self.dev
        loop = asyncio.get_running_loop()
        try:
            if not await self.write_codec_meta(video, opts):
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
                if not dev.screen.on:
                    await dev.screen.changed.wait(dev.clock)
                    due = loop.time()
                    continue
                unit = units[index]
                index += 1
                interval = dev.clock.host_seconds(frame_interval(dev.fps, opts.max_fps))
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
                pts = last_pts = max(last_pts + 1, dev.clock.us())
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

    async def phone_pump(self, video, opts):
        """The phone mode: MediaCodec fed by the display. A config packet and a
        key picture when the encoder starts (and restarts, after a turn);
        pictures at the pace while the screen moves; one repeat of the last
        picture 100 ms after it stopped; nothing while it is still or off; a
        key picture every i-frame-interval seconds of moving screen."""
        dev = self.dev
        key_interval = opts.i_frame_interval
        enc = {"frame": 0, "last_pts": 0}
        try:
            if not await self.write_codec_meta(video, opts):
                return
            while True:
                rotation = dev.rotation
                if not await self.encode(video, opts, dev.phone_clips[rotation % 2], rotation,
                                         key_interval, enc):
                    return
                dev.log("encoder_restart", rotation=dev.rotation % 2)
        except StreamClosed:
            pass  # the watcher reports who closed it

    async def encode(self, video, opts, clip, rotation, key_interval, enc):
        """One run of the encoder, until the device turns (True) or the
        server stops (False)."""
        dev, clock, screen = self.dev, self.dev.clock, self.dev.screen
        pace = frame_interval(dev.fps, opts.max_fps)
        started = clock.now()
        state = {"index": 0, "since_key": 0, "ref_frame_num": 0, "idr": 0}
        last_picture = None
        repeated_for = -math.inf  # the change the last repeat showed

        async def emit(kind, at):
            """One picture; `at` is its capture time on the device's clock, the PTS."""
            nonlocal last_picture
            if kind == "idr":
                data = clip.idr_picture(state["idr"])
                state.update(idr=state["idr"] + 1, index=0, since_key=0, ref_frame_num=0)
            elif kind == "p":
                data = clip.p_picture(state["index"])
                state["ref_frame_num"] = clip.frame_num(state["index"])
                state["index"] += 1
                state["since_key"] += 1
            else:
                data = clip.repeat_picture(state["ref_frame_num"])
            pts = enc["last_pts"] = max(enc["last_pts"] + 1, int(at * 1_000_000))
            key = kind == "idr"
            if opts.send_frame_meta:
                data = frame_header(data, pts, False, key) + data
            fields = dict(frame=enc["frame"], key=key, config=False, picture=kind)
            if opts.send_frame_meta:
                fields["pts"] = pts
            enc["frame"] += 1
            if kind != "repeat":
                last_picture = at
            return await self.write_video(video, data, "video", **fields)

        def next_kind():
            if key_interval is not None and key_interval >= 0 and (
                    key_interval == 0 or (state["since_key"] + 1) * pace >= key_interval - 1e-9):
                return "idr"
            if state["index"] >= len(clip.pictures):
                dev.log("clip_exhausted", pictures=len(clip.pictures))
                return "idr"  # the run is used up: a key picture early
            return "p"

        # The codec's config (SPS, PPS) comes out first, then the first picture:
        # the new virtual display shows the screen at once.
        config = clip.config
        if opts.send_frame_meta:
            config = frame_header(config, 0, True, False) + config
        if not await self.write_video(video, config, "video", frame=enc["frame"], key=False,
                                      config=True):
            return False
        if not await emit("idr", started):
            return False
        while True:
            if self.done.is_set():
                return False
            if dev.rotation != rotation:
                return True
            now = clock.now()
            if not screen.on:
                await screen.changed.wait(clock)
                continue
            if screen.moving(now):
                # On the pace's grid from the last picture (a frame late by more
                # than the pace is dropped: the newest one goes instead).
                due = last_picture + pace
                if due > now:
                    await screen.changed.wait(clock, due)
                    continue
                if not await emit(next_kind(), due if now - due < pace else now):
                    return False
                continue
            # Still: the last frame again, once, 100 ms after the last change
            # (KEY_REPEAT_PREVIOUS_FRAME_AFTER); then nothing until it moves.
            change = max(screen.last_change(now), started)
            if change > repeated_for:
                due = change + REPEAT_FRAME_DELAY
                if due > now:
                    await screen.changed.wait(clock, due)
                    continue
                repeated_for = change
                kind = "idr" if key_interval == 0 else "repeat"
                if not await emit(kind, due):
                    return False
                continue
            await screen.changed.wait(clock, screen.next_transition(now))

    # Audio -----------------------------------------------------------------

    async def audio_pump(self, audio, opts):
        """AudioEncoder: the codec id (with codec meta), the config packet (the
        OpusHead), then an Opus packet every 20 ms of the device's clock; or
        the 4-byte code of a disabled stream."""
        dev, clock = self.dev, self.dev.clock
        fault = dev.faults["audio_fault"]
        try:
            if dev.sdk < 30:
                await self.say("WARN", "Audio disabled: it is not supported before Android 11")
                await self.write_audio(audio, b"\0\0\0\0", "audio_disabled", code=0)
                return
            if fault == "config" or (opts.audio_encoder is not None
                                     and opts.audio_encoder not in AUDIO_ENCODERS.values()):
                name = opts.audio_encoder or AUDIO_ENCODERS["opus"]
                await self.say("ERROR", f"Audio encoder '{name}' for opus not found\n"
                                        + audio_encoder_list())
                await self.write_audio(audio, b"\0\0\0\1", "audio_disabled", code=1)
                self.finish("audio_configuration_error")
                return
            if fault == "capture" or (dev.sdk == 30 and not dev.screen.on):
                await self.say("ERROR", "Failed to start audio capture")
                await self.say("ERROR", "On Android 11, audio capture must be started in the "
                                        "foreground, make sure that the device is unlocked when "
                                        "starting scrcpy.")
                await self.write_audio(audio, b"\0\0\0\0", "audio_disabled", code=0)
                return
            head, packets, path = dev.audio_clip(opts.audio_bit_rate)
            dev.log("audio_start", clip=path, bit_rate=opts.audio_bit_rate)
            if opts.send_codec_meta:
                await self.write_audio(audio, struct.pack(">I", AUDIO_CODECS["opus"]), "audio_meta")
            data = head
            if opts.send_frame_meta:
                data = frame_header(head, 0, True, False) + head
            await self.write_audio(audio, data, "audio", config=True)
            pts = start = clock.us()
            n = 0
            while True:
                await clock.sleep_until(pts / 1_000_000)
                packet = packets[n % len(packets)]
                data = frame_header(packet, pts, False, False) + packet if opts.send_frame_meta else packet
                await self.write_audio(audio, data, "audio", config=False, packet=n, pts=pts)
                n += 1
                pts = start + n * OPUS_FRAME_US
        except StreamClosed:
            pass

    async def write_audio(self, audio, data, event, **fields):
        ts = time.time()
        await audio.write(data)
        self.dev.log(event, ts=round(ts, 6), **fields, bytes=len(data))


PACING_SLACK = 0.02
REPEAT_FRAME_DELAY = 0.1  # REPEAT_FRAME_DELAY_US in SurfaceEncoder
OPUS_FRAME_US = 20_000
POWER_MODE_OFF, POWER_MODE_NORMAL = 0, 2
AUDIO_ENCODERS = {"opus": "c2.android.opus.encoder", "aac": "c2.android.aac.encoder",
                  "flac": "c2.android.flac.encoder"}


def audio_encoder_list():
    return "List of audio encoders:" + "".join(
        f"\n    --audio-codec={codec} --audio-encoder='{name}'" for codec, name in AUDIO_ENCODERS.items())


def utf8_prefix(text, limit):
    """At most `limit` bytes of text in UTF-8, never cutting a character."""
    data = text.encode()
    if len(data) <= limit:
        return data
    return data[:limit].decode("utf-8", "ignore").encode()


def frame_interval(fps, max_fps):
    """Seconds between pictures: the screen's rate, capped by max_fps when set."""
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
