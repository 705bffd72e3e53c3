"""The simulated phone's own state, apart from ADB and scrcpy: its event log,
files, clock, screen (moving or still, on or off, the timeout), settings table
and packages."""

import asyncio
import hashlib
import io
import itertools
import json
import math
import posixpath
import time
import zipfile

# BatteryManager.BATTERY_PLUGGED_*: stay_on_while_plugged_in is a mask of them.
PLUGGED = {"none": 0, "ac": 1, "usb": 2, "wireless": 4}
# Settings.System.SCREEN_OFF_TIMEOUT's "never".
TIMEOUT_NEVER_MS = 2147483647


class Clock:
    """The device's monotonic clock in seconds (its PTS source), running
    `scale` times as fast as the host's: every delay of the device (pacing,
    repeat, key interval, screen timeout, audio) is in this time."""

    def __init__(self, scale=1.0):
        self.scale = scale
        self.base = time.monotonic()

    def now(self):
        return self.base + (time.monotonic() - self.base) * self.scale

    def us(self):
        return int(self.now() * 1_000_000)

    def host_seconds(self, device_seconds):
        return max(0.0, device_seconds / self.scale)

    async def sleep_until(self, when):
        await asyncio.sleep(self.host_seconds(when - self.now()))


class Notifier:
    """Wakes every waiter once something changed."""

    def __init__(self):
        self.event = asyncio.Event()

    def notify(self):
        self.event.set()
        self.event = asyncio.Event()

    async def wait(self, clock, until=None):
        """Returns on the next change, or at device time `until`."""
        event = self.event
        if until is None:
            await event.wait()
            return
        try:
            await asyncio.wait_for(event.wait(), clock.host_seconds(until - clock.now()))
        except TimeoutError:
            pass


def parse_activity(spec):
    """`moving`, `still`, or a cycle such as `moving:5,still:5` (seconds)."""
    spec = spec.strip()
    if spec in ("moving", "still"):
        return spec, []
    steps = []
    for part in spec.split(","):
        kind, _, seconds = part.strip().partition(":")
        if kind not in ("moving", "still") or float(seconds) <= 0:
            raise ValueError(f"bad activity step {part!r}: moving:SECONDS or still:SECONDS")
        steps.append((kind == "moving", float(seconds)))
    if not any(m for m, _ in steps):
        return "still", []
    if all(m for m, _ in steps):
        return "moving", []
    return "schedule", steps


class Screen:
    """What the display shows, as an encoder sees it: pictures change while it
    moves (the activity schedule, or a moment after each input) and not while it
    is still; nothing at all while it is off."""

    def __init__(self, clock, log, activity, touch_activity):
        self.clock = clock
        self.log = log
        self.on = True
        self.touch_activity = touch_activity
        self.changed = Notifier()
        now = clock.now()
        self.last_activity = now  # user activity, for the screen timeout
        self.burst_until = -math.inf
        self.switched_still = -math.inf  # when a command stopped a moving screen
        self.instant = now  # the last one-off change (turned on)
        self.set_activity(activity, log_it=False)

    def set_activity(self, spec, log_it=True):
        mode, steps = parse_activity(spec)
        now = self.clock.now()
        if getattr(self, "mode", None) is not None and self._scheduled_moving(now):
            self.switched_still = now
        self.mode, self.steps, self.since = mode, steps, now
        self.cycle = sum(s for _, s in steps)
        if log_it:
            self.log("screen_activity", activity=spec)
        self.changed.notify()

    def _position(self, t):
        offset = (t - self.since) % self.cycle
        start = t - offset
        for moving, seconds in self.steps:
            if offset < seconds:
                return moving, start, start + seconds
            offset -= seconds
            start += seconds
        return self.steps[-1][0], start, start  # float rounding at the cycle's end

    def _scheduled_moving(self, t):
        if self.mode != "schedule":
            return self.mode == "moving"
        return self._position(t)[0]

    def moving(self, t=None):
        t = self.clock.now() if t is None else t
        return self.on and (t < self.burst_until or self._scheduled_moving(t))

    def next_transition(self, t):
        """The next device time at which moving() may change, or None."""
        times = [self.burst_until] if self.burst_until > t else []
        if self.mode == "schedule":
            times.append(self._position(t)[2])
        return min(times) if times else None

    def last_change(self, t):
        """The latest time at or before t when the picture changed."""
        if self.moving(t):
            return t
        found = [self.instant, self.switched_still]
        if self.burst_until <= t:
            found.append(self.burst_until)
        if self.mode == "schedule":
            # The end of the last moving step of the schedule before t.
            moving, start, _ = self._position(t)
            probe = start
            for _ in range(len(self.steps) + 1):
                if probe <= self.since:
                    break
                was, begin, end = self._position(probe - 1e-9)
                if was:
                    found.append(end)
                    break
                probe = begin
        elif self.mode == "moving":
            found.append(t)
        return max(x for x in found if x <= t)

    def input(self, t):
        """User activity (an injected input event): resets the timeout and
        makes the picture move for a moment (a ripple, a scroll...)."""
        self.last_activity = t
        if self.on and self.touch_activity > 0:
            self.burst_until = max(self.burst_until, t + self.touch_activity)
        self.changed.notify()

    def power(self, on, reason):
        if on == self.on:
            return False
        now = self.clock.now()
        self.on = on
        if on:
            self.last_activity = self.instant = now
        self.log("screen_on" if on else "screen_off", reason=reason)
        self.changed.notify()
        return True


class Settings:
    """The settings provider's three tables, values as text, as the `settings`
    command shows them."""

    def __init__(self, log, stay_on, timeout_s):
        self.log = log
        self.tables = {
            "global": {"stay_on_while_plugged_in": str(stay_on), "adb_enabled": "1",
                       "development_settings_enabled": "1"},
            "system": {"screen_off_timeout": str(TIMEOUT_NEVER_MS if timeout_s <= 0
                                                 else int(timeout_s * 1000)),
                       "show_touches": "0", "accelerometer_rotation": "1"},
            "secure": {"android_id": "a1b2c3d4e5f60718"},
        }
        self.on_change = lambda: None

    def get(self, table, key):
        return self.tables[table].get(key)

    def put(self, table, key, value, by):
        old = self.tables[table].get(key)
        self.tables[table][key] = value
        self.log("settings_put", table=table, key=key, value=value, old=old, by=by)
        self.on_change()
        return old

    def delete(self, table, key, by):
        old = self.tables[table].pop(key, None)
        self.log("settings_delete", table=table, key=key, old=old, by=by)
        self.on_change()
        return old is not None

    def screen_timeout(self):
        """Seconds, or None for never."""
        try:
            ms = int(self.get("system", "screen_off_timeout") or TIMEOUT_NEVER_MS)
        except ValueError:
            return None
        return None if ms <= 0 or ms >= TIMEOUT_NEVER_MS else ms / 1000

    def stay_on(self):
        try:
            return int(self.get("global", "stay_on_while_plugged_in") or 0)
        except ValueError:
            return 0

    def command(self, args):
        """`settings ...` as Android's settings command: (output, status)."""
        usage = ("usage:  settings [--user <USER_ID> | current] get namespace key\n"
                 "        settings [--user <USER_ID> | current] put namespace key value\n"
                 "        settings [--user <USER_ID> | current] delete namespace key\n"
                 "        settings [--user <USER_ID> | current] list namespace\n")
        if args[:1] == ["--user"]:
            args = args[2:]
        if len(args) < 2 or args[0] not in ("get", "put", "delete", "list"):
            return usage, 1
        verb, table = args[0], args[1]
        if table not in self.tables:
            return f"Invalid namespace '{table}'\n" + usage, 1
        if verb == "list":
            return "".join(f"{k}={v}\n" for k, v in sorted(self.tables[table].items())), 0
        if len(args) < 3:
            return usage, 1
        key = args[2]
        if verb == "get":
            value = self.get(table, key)
            return ("null" if value is None else value) + "\n", 0
        if verb == "delete":
            return f"Deleted {1 if self.delete(table, key, 'shell') else 0} rows\n", 0
        if len(args) < 4:
            return usage, 1
        self.put(table, key, " ".join(args[3:]), "shell")
        return "", 0


SYSTEM_PACKAGES = ("android", "com.android.shell", "com.android.settings",
                   "com.android.systemui", "com.android.phone", "com.google.android.gms")
# The entry of an APK (a zip) that names its package for the simulator: a
# real manifest is binary XML, this is one line of text.
PACKAGE_NAME_ENTRY = "adbsim-package.txt"


class Packages:
    """The package manager: installs record a name, the APK's SHA-256 and size."""

    def __init__(self, log):
        self.log = log
        self.installed = {}  # name -> {"sha256", "size"}
        self.sessions = 1_000_000_000
        self.install_fails = None  # a failure code (and message) every install answers

    @staticmethod
    def package_name(data):
        sha = hashlib.sha256(data).hexdigest()
        try:
            with zipfile.ZipFile(io.BytesIO(data)) as apk:
                name = apk.read(PACKAGE_NAME_ENTRY).decode().strip()
                if name:
                    return name
        except (zipfile.BadZipFile, KeyError, UnicodeDecodeError, OSError):
            pass
        return f"sim.sha256.{sha[:12]}"

    def install(self, data, source):
        """The line `pm install` prints: Success, or Failure [...]."""
        self.sessions += 1
        base = f"/data/app/vmdl{self.sessions}.tmp/base.apk"
        sha = hashlib.sha256(data).hexdigest()
        if not data.startswith(b"PK\x03\x04"):
            # What PackageManager answers for bytes that are not a zip.
            reason = (f"INSTALL_PARSE_FAILED_NOT_APK: Failed to parse {base}: "
                      f"Failed to load asset path {base}")
        elif self.install_fails:
            reason = self.install_fails
        else:
            # Replacing an installed package is the default since Android 7 (-r or not).
            name = self.package_name(data)
            self.installed[name] = {"sha256": sha, "size": len(data)}
            self.log("install", package=name, sha256=sha, size=len(data), source=source)
            return "Success\n"
        self.log("install_failed", reason=reason, sha256=sha, size=len(data), source=source)
        return f"Failure [{reason}]\n"

    def uninstall(self, name):
        if self.installed.pop(name, None) is None:
            return "Failure [DELETE_FAILED_INTERNAL_ERROR]\n"
        self.log("uninstall", package=name)
        return "Success\n"

    def list(self, args):
        third_party = "-3" in args
        filters = [a for a in args if not a.startswith("-")]
        names = sorted(self.installed) + ([] if third_party else list(SYSTEM_PACKAGES))
        return "".join(f"package:{n}\n" for n in sorted(names)
                       if not filters or filters[0] in n)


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


