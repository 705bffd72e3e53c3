#!/usr/bin/env python3
"""The simulated device against the real adb client and server (adb 29)."""

import atexit
import hashlib
import io
import itertools
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
SIMULATOR = os.path.join(HERE, "adbsim.py")
FIXTURE = os.path.join(HERE, "..", "..", "tests", "data", "video.h264")
ROTATED_FIXTURE = os.path.join(HERE, "..", "..", "tests", "data", "video_portrait.h264")
ADB = shutil.which("adb") or "/usr/bin/adb"
SERVER_FILE = "/data/local/tmp/scrcpy-server"
LAUNCH = "CLASSPATH=/data/local/tmp/scrcpy-server app_process / com.genymobile.scrcpy.Server "
# The relay's plain launch, word for word.
RELAY_WORDS = ("2.4 log_level=info max_size=480 video_bit_rate=4000000 max_fps=1 "
               "send_frame_meta=false control=true audio=false cleanup=false show_touches=false "
               "stay_awake=true raw_stream=true cleanup=false scid=00000032").split()


def server_words(scid="00000032", after_raw=(), **changes):
    """The relay's words with some values changed (max_fps="5"...) and more
    words placed right after raw_stream=true, as an option stream does."""
    words = []
    for word in RELAY_WORDS:
        key = word.partition("=")[0]
        value = scid if key == "scid" else changes.get(key)
        words.append(word if value is None else f"{key}={value}")
        if word == "raw_stream=true":
            words.extend(after_raw)
    return words

with open(FIXTURE, "rb") as f:
    VIDEO = f.read()
with open(ROTATED_FIXTURE, "rb") as f:
    ROTATED_VIDEO = f.read()

DATA = os.path.dirname(FIXTURE)
sys.path[:0] = [HERE, DATA]
import adbsim  # noqa: E402  (the pure parts: access units, control messages)
import h264  # noqa: E402
import make_audio  # noqa: E402  (the audio fixtures' checks)
import make_video  # noqa: E402  (the fixtures' own NAL splitter and checks)
del sys.path[:2]

PACKET_CONFIG, PACKET_KEY = 1 << 63, 1 << 62

A_CNXN, A_OPEN, A_OKAY, A_CLSE, A_WRTE = (
    int.from_bytes(c, "little") for c in (b"CNXN", b"OPEN", b"OKAY", b"CLSE", b"WRTE"))

ADB_SERVER = None
TMP = None
CHILDREN = []  # killed at exit even when the run is interrupted


@atexit.register
def _stop_children():
    for proc in CHILDREN:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def end_process(proc):
    """Stops a child we started: SIGTERM, then SIGKILL if it lingers."""
    if proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, timeout=5.0, interval=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(interval)


class AdbServer:
    """`adb -P PORT nodaemon server` as a child, with its own HOME for keys."""

    def __init__(self):
        self.port = free_port()
        self.home = tempfile.mkdtemp(prefix="adbsim-home-", dir=TMP)
        self.env = dict(os.environ, HOME=self.home)
        self.log = open(os.path.join(TMP, "adb-server.log"), "wb")
        self.proc = subprocess.Popen([ADB, "-P", str(self.port), "nodaemon", "server"],
                                     stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=subprocess.STDOUT, env=self.env)
        CHILDREN.append(self.proc)
        wait_for(self._answers, timeout=10, what="the adb server")

    def _answers(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                return True
        except OSError:
            return False

    def stop(self):
        end_process(self.proc)
        self.log.close()

    def run(self, *args, check=True):
        result = subprocess.run([ADB, "-P", str(self.port), *args], stdin=subprocess.DEVNULL,
                                capture_output=True, text=True, timeout=20, env=self.env)
        if check and result.returncode != 0:
            raise AssertionError(f"adb {' '.join(args)} failed: {result.stderr}{result.stdout}")
        return result

    def devices(self):
        lines = self.run("devices").stdout.splitlines()[1:]
        return dict(line.split("\t") for line in lines if "\t" in line)


class AdbFail(Exception):
    pass


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError(f"EOF after {len(data)} of {n} bytes")
        data += chunk
    return data


def smart_open(service, serial=None, timeout=5):
    """A smart-socket connection to the ADB server: hex4 length + request, OKAY."""
    sock = socket.create_connection(("127.0.0.1", ADB_SERVER.port), timeout=timeout)
    try:
        for request in ([f"host:transport:{serial}"] if serial else []) + [service]:
            data = request.encode()
            sock.sendall(b"%04x" % len(data) + data)
            status = recv_exact(sock, 4)
            if status != b"OKAY":
                raise AdbFail(recv_exact(sock, int(recv_exact(sock, 4), 16)).decode())
    except BaseException:
        sock.close()
        raise
    return sock


def read_to_eof(sock, timeout=5):
    sock.settimeout(timeout)
    data = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk


def read_for(sock, seconds):
    """(data, eof) after reading for a while without blocking past `seconds`."""
    deadline = time.monotonic() + seconds
    data = b""
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return data, False
        sock.settimeout(left)
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            return data, False
        if not chunk:
            return data, True
        data += chunk


def read_until(sock, predicate, timeout=5.0):
    """Reads (so that flow control never holds the sender back) until
    predicate(what was read) holds; returns what was read."""
    deadline = time.monotonic() + timeout
    data = b""
    while not predicate(data):
        if time.monotonic() > deadline:
            raise AssertionError("timed out reading")
        chunk, eof = read_for(sock, 0.05)
        data += chunk
        if eof:
            raise EOFError(f"EOF after {len(data)} bytes")
    return data


def frame_meta_packets(data):
    """(pts_and_flags, packet) of each whole packet of a frame-meta stream."""
    packets, offset = [], 0
    while offset + 12 <= len(data):
        flags, size = struct.unpack_from(">QI", data, offset)
        if offset + 12 + size > len(data):
            break
        packets.append((flags, data[offset + 12:offset + 12 + size]))
        offset += 12 + size
    return packets


def fixture_packets(video):
    """(config, key, bytes) of each packet an encoder gives for a fixture (one
    slice per picture): the SPS and PPS before an IDR slice make a config packet."""
    packets, config = [], b""
    for nal in make_video.split_nal_units(video):
        unit = b"\0\0\0\1" + nal
        kind = nal[0] & 0x1F
        if kind in (7, 8):
            config += unit
            continue
        if config:
            packets.append((True, False, config))
            config = b""
        packets.append((False, kind == 5, unit))
    return packets


class Sim:
    """One simulated device process, attached with `adb connect`; in the clip
    mode (the fixture as it is) unless told otherwise."""

    def __init__(self, test, *flags, attach=True, screen="clip"):
        self.log = tempfile.mktemp(suffix=".jsonl", prefix="adbsim-", dir=TMP)
        with open(self.log + ".stderr", "wb") as stderr:
            self.proc = subprocess.Popen([sys.executable, SIMULATOR, "--log", self.log,
                                          "--screen", screen, *flags],
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=stderr)
        CHILDREN.append(self.proc)
        test.addCleanup(self.stop)
        self.port = json.loads(self.proc.stdout.readline())["port"]
        self.serial = f"127.0.0.1:{self.port}"
        if attach:
            out = ADB_SERVER.run("connect", self.serial).stdout
            test.assertIn(f"connected to {self.serial}", out)
            wait_for(lambda: self.state() == "device", what=f"{self.serial} to be a device")

    def state(self):
        return ADB_SERVER.devices().get(self.serial)

    def adb(self, *args, check=True):
        return ADB_SERVER.run("-s", self.serial, *args, check=check)

    def command(self, line):
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()

    def events(self, name):
        with open(self.log, encoding="utf-8") as f:
            # A line without its newline is still being written.
            lines = [line for line in f if line.endswith("\n")]
        return [e for e in map(json.loads, lines) if e["event"] == name]

    def wait_event(self, event, /, timeout=5, **fields):
        def find():
            found = [e for e in self.events(event)
                     if all(e.get(k) == v for k, v in fields.items())]
            return found[-1] if found else None
        return wait_for(find, timeout, what=f"event {event} {fields}")

    def stop(self):
        ADB_SERVER.run("disconnect", self.serial, check=False)
        end_process(self.proc)
        self.proc.stdin.close()
        self.proc.stdout.close()


class Host:
    """What the relay service does around a scrcpy launch: push, reverse,
    shell through the smart socket, and a listener for video and control."""

    def __init__(self, test, sim):
        self.test = test
        self.sim = sim
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        test.addCleanup(self.listener.close)

    def push_server(self):
        path = os.path.join(TMP, "scrcpy-server")
        with open(path, "wb") as f:
            f.write(b"placeholder: the simulator does not read it\n")
        self.sim.adb("push", path, SERVER_FILE)

    def reverse(self, name="scrcpy_00000032", port=None):
        self.sim.adb("reverse", f"localabstract:{name}", f"tcp:{port or self.port}")

    def launch(self, scid="00000032", words=None):
        words = server_words(scid) if words is None else words
        shell = smart_open("shell:" + LAUNCH + " ".join(words), self.sim.serial)
        self.test.addCleanup(shell.close)
        return shell

    def accept(self, timeout=3):
        self.listener.settimeout(timeout)
        conn, _ = self.listener.accept()
        conn.settimeout(5)
        self.test.addCleanup(conn.close)
        return conn

    def assert_no_connection(self, wait=0.5):
        self.listener.settimeout(wait)
        with self.test.assertRaises(socket.timeout):
            self.listener.accept()[0].close()


class RawHost:
    """Speaks the transport to the simulator directly, checking every header."""

    def __init__(self, test, port):
        self.test = test
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        test.addCleanup(self.sock.close)

    def send(self, command, arg0, arg1, data=b"", check=None):
        check = sum(data) & 0xFFFFFFFF if check is None else check
        self.sock.sendall(struct.pack("<6I", command, arg0, arg1, len(data), check,
                                      command ^ 0xFFFFFFFF) + data)

    def recv(self):
        command, arg0, arg1, length, check, magic = struct.unpack("<6I", recv_exact(self.sock, 24))
        data = recv_exact(self.sock, length)
        self.test.assertEqual(magic, command ^ 0xFFFFFFFF)
        self.test.assertEqual(check, sum(data) & 0xFFFFFFFF)
        return command, arg0, arg1, data

    def assert_silent(self, seconds=0.2):
        self.sock.settimeout(seconds)
        with self.test.assertRaises(socket.timeout):
            self.sock.recv(1)
        self.sock.settimeout(5)


def setUpModule():
    global ADB_SERVER, TMP
    TMP = tempfile.mkdtemp(prefix="adbsim-test-")
    ADB_SERVER = AdbServer()


def tearDownModule():
    ADB_SERVER.stop()
    shutil.rmtree(TMP, ignore_errors=True)


class TransportTest(unittest.TestCase):
    def test_attached_as_device_without_unserved_features(self):
        sim = Sim(self)
        self.assertIn(f"{sim.serial}\tdevice", ADB_SERVER.run("devices").stdout.splitlines())
        features = set(sim.adb("features").stdout.split())
        self.assertFalse(features & {"shell_v2", "stat_v2", "ls_v2", "cmd", "abb", "abb_exec",
                                     "apex", "delayed_ack", "sendrecv_v2"}, features)

    def test_models_and_an_unauthorized_device(self):
        locked = Sim(self, "--unauthorized", attach=False)
        out = ADB_SERVER.run("connect", locked.serial, check=False)
        self.assertIn(f"failed to authenticate to {locked.serial}", out.stdout + out.stderr)
        # The host signed a token with its key, then, refused, offered the key itself.
        locked.wait_event("auth", type="public_key")
        self.assertEqual([e["type"] for e in locked.events("auth")], ["signature", "public_key"])
        # Attached after it, as the positive control: these are served at once.
        sims = [Sim(self), Sim(self, "--model", "Pixel 7", "--device", "panther",
                               "--product", "panther_x")]
        listed = {line.split()[0]: line.split()[1:] for line in
                  ADB_SERVER.run("devices", "-l").stdout.splitlines()[1:] if line.strip()}
        self.assertEqual(listed[sims[0].serial][:4],
                         ["device", "product:adbsim", "model:SimPhone", "device:adbsim"])
        self.assertEqual(listed[sims[1].serial][:4],
                         ["device", "product:panther_x", "model:Pixel_7", "device:panther"])
        self.assertEqual(listed[locked.serial][0], "unauthorized")
        self.assertFalse([w for w in listed[locked.serial] if w.startswith("model:")])
        self.assertEqual(sims[1].adb("shell", "getprop", "ro.product.model").stdout, "Pixel 7\n")
        refused = locked.adb("shell", "echo", "hi", check=False)
        self.assertIn("unauthorized", refused.stderr)
        self.assertEqual(locked.state(), "unauthorized")
        self.assertFalse(locked.events("open"))

    def test_shell_commands(self):
        sim = Sim(self)
        cases = [
            (["echo", "hello"], "hello\n"),
            (["echo 'a  b'; echo c"], "a  b\nc\n"),
            (["mkdir -p /data/local/tmp/d/e && ls /data/local/tmp/d"], "e\n"),
            (["getprop", "ro.product.model"], "SimPhone\n"),
            (["nosuchcommand"], "/system/bin/sh: nosuchcommand: inaccessible or not found\n"),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                self.assertEqual(sim.adb("shell", *args).stdout, expected)
        self.assertEqual(sim.events("shell")[0]["command"], "echo hello")

    def test_unknown_service_is_refused(self):
        sim = Sim(self)
        with self.assertRaises(AdbFail) as caught:
            smart_open("nosuchservice:", sim.serial)
        self.assertEqual(str(caught.exception), "closed")
        sim.wait_event("open_refused", service="nosuchservice:")

    def test_two_devices_at_once(self):
        # The second one negotiates checksums (verified on our side) and a
        # small payload, so sync records arrive split across messages.
        sims = [Sim(self), Sim(self, "--protocol-version", "0x01000000", "--max-payload", "4096")]
        devices = ADB_SERVER.devices()
        for n, sim in enumerate(sims):
            self.assertEqual(devices.get(sim.serial), "device")
            path = os.path.join(TMP, f"two-{n}.bin")
            with open(path, "wb") as f:
                f.write(os.urandom(100_000 + n))
            sim.adb("push", path, "/data/local/tmp/two.bin")
            sim.adb("pull", "/data/local/tmp/two.bin", path + ".pulled")
            with open(path, "rb") as a, open(path + ".pulled", "rb") as b:
                self.assertEqual(a.read(), b.read())
            self.assertEqual(sim.adb("shell", "echo", sim.serial).stdout, sim.serial + "\n")
        for n, sim in enumerate(sims):
            self.assertEqual([e["size"] for e in sim.events("push")], [100_000 + n])
            self.assertEqual(sim.events("cnxn")[0]["max_payload"], [1048576, 4096][n])
            self.assertFalse(sim.events("protocol_error"))

    def test_raw_transport_checksums_payload_limit_and_flow_control(self):
        sim = Sim(self, "--protocol-version", "0x01000000", attach=False)
        host = RawHost(self, sim.port)
        host.send(A_CNXN, 0x01000000, 4096, b"host::features=shell_v2,stat_v2")
        command, version, max_payload, banner = host.recv()
        self.assertEqual((command, version, max_payload), (A_CNXN, 0x01000000, 4096))
        self.assertRegex(banner, rb"^device::.*;features=$")
        host.send(A_OPEN, 7, 0, b"sync:\0")
        command, device_id, host_id, _ = host.recv()
        self.assertEqual((command, host_id), (A_OKAY, 7))

        content = os.urandom(10_000)
        path = b"/data/local/tmp/raw.bin"
        upload = (b"SEND" + struct.pack("<I", len(path) + 6) + path + b",33188"
                  + b"DATA" + struct.pack("<I", len(content)) + content
                  + b"DONE" + struct.pack("<I", 1234)
                  + b"RECV" + struct.pack("<I", len(path)) + path)
        cuts = [0, 1, 3, 7, 30] + list(range(41, len(upload), 4096)) + [len(upload)]
        for a, b in zip(cuts, cuts[1:]):  # records cut anywhere, one OKAY per WRTE
            host.send(A_WRTE, 7, device_id, upload[a:b])
            self.assertEqual(host.recv(), (A_OKAY, device_id, 7, b""))
        self.assertEqual(host.recv(), (A_WRTE, device_id, 7, b"OKAY\0\0\0\0"))
        host.assert_silent()  # nothing more until that write is acknowledged
        download = b""
        while not download.endswith(b"DONE\0\0\0\0"):
            host.send(A_OKAY, 7, device_id)
            command, _, _, data = host.recv()
            self.assertEqual(command, A_WRTE)
            self.assertLessEqual(len(data), 4096)
            download += data
            if not download.endswith(b"DONE\0\0\0\0"):
                host.assert_silent(0.05)
        self.assertEqual(download, b"DATA" + struct.pack("<I", len(content)) + content
                         + b"DONE\0\0\0\0")
        push = sim.events("push")[0]
        self.assertEqual((push["mode"], push["mtime"], push["sha256"]),
                         (33188, 1234, hashlib.sha256(content).hexdigest()))

        host.send(A_OKAY, 7, device_id)
        host.send(A_WRTE, 7, device_id, b"QUIT\0\0\0\0", check=0)  # wrong checksum
        with self.assertRaises(EOFError):
            host.recv()
        self.assertIn("checksum", sim.events("protocol_error")[0]["detail"])


    def test_stalled_requests_are_never_answered_until_switched_off(self):
        sim = Sim(self, "--stall", "reverse")
        with self.assertRaises(socket.timeout):
            smart_open("reverse:list-forward", sim.serial, timeout=0.5).close()
        sim.wait_event("fault_applied", name="stall", service="reverse:list-forward")
        self.assertEqual(sim.adb("shell", "echo", "hi").stdout, "hi\n")  # other services answer
        sim.command("stall off")
        sim.wait_event("fault", name="stall", value=None)
        smart_open("reverse:list-forward", sim.serial).close()


class PushTest(unittest.TestCase):
    def test_push_records_content_mode_and_mtime(self):
        sim = Sim(self)
        cases = [  # (size, mode, destination, stored path)
            (300_000, 0o640, "/data/local/tmp/big.bin", "/data/local/tmp/big.bin"),
            (1_000, 0o755, "/data/local/tmp/", "/data/local/tmp/small.bin"),
            (70_000, 0o600, "/data/local/tmp/new/dir/f", "/data/local/tmp/new/dir/f"),
        ]
        for size, mode, destination, stored in cases:
            with self.subTest(destination=destination):
                local = os.path.join(TMP, os.path.basename(stored))
                content = os.urandom(size)
                with open(local, "wb") as f:
                    f.write(content)
                os.chmod(local, mode)
                os.utime(local, (1_600_000_000, 1_600_000_123))
                sim.adb("push", local, destination)
                event = sim.events("push")[-1]
                st = os.stat(local)
                self.assertEqual(
                    (event["path"], event["size"], event["sha256"], event["mode"], event["mtime"]),
                    (stored, size, hashlib.sha256(content).hexdigest(), st.st_mode, 1_600_000_123))
                back = local + ".pulled"
                sim.adb("pull", stored, back)
                with open(back, "rb") as f:
                    self.assertEqual(f.read(), content)

    def test_refused_push_fails_the_client_until_switched_off(self):
        sim = Sim(self, "--refuse-push", "Read-only file system")
        local = os.path.join(TMP, "refused.bin")
        with open(local, "wb") as f:
            f.write(os.urandom(200_000))
        result = sim.adb("push", local, "/data/local/tmp/refused.bin", check=False)
        self.assertNotEqual(result.returncode, 0)
        # adb 29 prints sync errors on stdout when it is not a terminal.
        self.assertIn("remote Read-only file system", result.stdout + result.stderr)
        sim.wait_event("push_refused", path="/data/local/tmp/refused.bin")
        sim.command("refuse-push off")
        sim.wait_event("fault", name="refuse_push", value=None)
        sim.adb("push", local, "/data/local/tmp/refused.bin")
        sim.wait_event("push", path="/data/local/tmp/refused.bin")


class ReverseTest(unittest.TestCase):
    def reverse_list(self, sim):
        return sorted(tuple(line.split()[1:]) for line in
                      sim.adb("reverse", "--list").stdout.splitlines() if line.strip())

    def test_forwards_are_set_replaced_listed_and_removed(self):
        sim = Sim(self)
        sim.adb("reverse", "localabstract:foo", "tcp:1111")
        sim.adb("reverse", "tcp:7000", "tcp:2222")
        sim.adb("reverse", "localabstract:foo", "tcp:3333")
        self.assertEqual(self.reverse_list(sim),
                         [("localabstract:foo", "tcp:3333"), ("tcp:7000", "tcp:2222")])
        refused = sim.adb("reverse", "--no-rebind", "tcp:7000", "tcp:4444", check=False)
        self.assertIn("cannot rebind existing socket", refused.stdout + refused.stderr)
        sim.adb("reverse", "--remove", "tcp:7000")
        self.assertEqual(self.reverse_list(sim), [("localabstract:foo", "tcp:3333")])
        missing = sim.adb("reverse", "--remove", "tcp:7000", check=False)
        self.assertIn("listener 'tcp:7000' not found", missing.stdout + missing.stderr)
        sim.adb("reverse", "--remove-all")
        self.assertEqual(self.reverse_list(sim), [])
        self.assertEqual([e["host"] for e in sim.events("forward_set")],
                         ["tcp:1111", "tcp:2222", "tcp:3333"])

    def test_connection_through_forward_carries_bytes_both_ways(self):
        sim = Sim(self)
        for device in ("localabstract:foo", "tcp:7000"):
            with self.subTest(device=device):
                host = Host(self, sim)
                sim.adb("reverse", device, f"tcp:{host.port}")
                sim.command(f"connect {device} hi-from-device")
                conn = host.accept()
                self.assertEqual(recv_exact(conn, 14), b"hi-from-device")
                conn.sendall(b"ping")
                self.assertEqual(recv_exact(conn, 4), b"ping")
                sim.wait_event("reverse_data", device=device, hex=b"ping".hex())
                conn.close()


class ScrcpyTest(unittest.TestCase):
    def test_launch_streams_the_fixture_records_control_and_ends_on_any_close(self):
        for closed in ("video", "control", "shell"):
            with self.subTest(host_closes=closed):
                sim = Sim(self)
                host = Host(self, sim)
                host.push_server()
                host.reverse()
                streams = {"shell": host.launch()}
                streams["video"] = host.accept()
                streams["control"] = host.accept()
                # Within the first picture: the relay's launch plays one a second.
                self.assertEqual(recv_exact(streams["video"], 10_000), VIDEO[:10_000])
                streams["control"].sendall(b"\x00\x01scroll\xff")
                sim.wait_event("control", hex=b"\x00\x01scroll\xff".hex())
                launch = sim.events("launch")[0]
                self.assertEqual(launch["socket_name"], "scrcpy_00000032")
                streams.pop(closed).close()
                shell_output = read_to_eof(streams.pop("shell")) if closed != "shell" else b""
                for other in streams.values():
                    read_to_eof(other)
                sim.wait_event("server_exit", reason=f"host_closed_{closed}")
                if closed != "shell":
                    self.assertIn(b"[server] INFO: Device: [adbsim] adbsim SimPhone",
                                  shell_output)

    def test_video_pacing(self):
        # The clip plays at --fps (30 by default) capped by the launch's max_fps;
        # --fast floods whatever was asked. (flags, max_fps, pictures, least gap,
        # the most the shortest gap may be, or None). A busy machine makes some
        # pictures late, never all of them, so the shortest gap shows the pace.
        cases = [
            ([], "1", 2, 1.0, None),  # the relay's plain launch: one picture a second
            ([], "5", 4, 0.2, None),
            ([], "0", 31, 1 / 30, 1.25 / 30),  # 0: no cap
            (["--fps", "20"], "60", 11, 1 / 20, 1.25 / 20),  # a cap above the clip's rate
            (["--fast"], "1", 90, 0.0, 0.1),
        ]
        for flags, max_fps, count, gap, most in cases:
            with self.subTest(flags=flags, max_fps=max_fps):
                sim = Sim(self, *flags)
                host = Host(self, sim)
                host.push_server()
                host.reverse()
                host.launch(words=server_words(max_fps=max_fps))
                video = host.accept()
                host.accept()
                data = read_until(video, lambda _: len(sim.events("video")) >= count,
                                  timeout=count * gap + 5)
                self.assertEqual(data, VIDEO[:len(data)])
                sent = [e["ts"] for e in sim.events("video")][:count]
                self.assertEqual([e["frame"] for e in sim.events("video")][:count],
                                 list(range(count)))
                # Sleep jitter is allowed for (2 %), a burst after a late picture is not.
                gaps = [b - a for a, b in zip(sent, sent[1:])]
                self.assertGreaterEqual(min(gaps), gap * 0.95, gaps)
                if most is not None:
                    self.assertLessEqual(min(gaps), most, gaps)

    def test_frame_meta_packets(self):
        # A paced clip, looped and then turned: every packet as an encoder gives
        # it, behind scrcpy 2.4's header, and the event of each write.
        sim = Sim(self, "--fps", "120", "--loop")
        host = Host(self, sim)
        host.push_server()
        host.reverse()
        host.launch(words=server_words(max_fps="0", after_raw=["send_frame_meta=true"]))
        video = host.accept()
        host.accept()
        landscape, portrait = fixture_packets(VIDEO), fixture_packets(ROTATED_VIDEO)
        data = read_until(video, lambda d: len(frame_meta_packets(d)) >= len(landscape) + 10,
                          timeout=10)
        sim.command("rotate")
        sim.wait_event("rotate", rotation=1)

        def turned(more):
            packets = [p for _, p in frame_meta_packets(data + more)]
            return portrait[0][2] in packets[len(landscape):] and packets[-1] != portrait[0][2]
        data += read_until(video, turned, timeout=10)

        received = frame_meta_packets(data)
        got = [(bool(flags >> 63), bool(flags >> 62 & 1), packet) for flags, packet in received]
        self.assertTrue(all(flags == PACKET_CONFIG for flags, _ in received if flags >> 63))
        self.assertEqual(got[:len(landscape)], landscape)
        turn = next(i for i, p in enumerate(got) if i > len(landscape) and p == portrait[0])
        looped = got[len(landscape):turn]
        self.assertEqual(looped, landscape[:len(looped)])
        self.assertFalse(looped[-1][0])  # the encoder restarts between pictures
        self.assertEqual(got[turn:], portrait[:len(got) - turn])
        self.assertEqual(b"".join(p for _, _, p in got[:len(landscape)]), VIDEO)

        # PTS: the encoder's clock, through the loop and the turn, at 120 pictures a second.
        pts = [flags & (PACKET_KEY - 1) for flags, _ in received if not flags >> 63]
        gaps = [b - a for a, b in zip(pts, pts[1:])]
        self.assertGreaterEqual(min(gaps), 0.95 * 1_000_000 / 120, gaps)
        # The log line of a packet may come just after the packet itself.
        wait_for(lambda: len(sim.events("video")) >= len(received), 10, what="the log of every packet read")
        events = sim.events("video")[:len(received)]
        self.assertEqual([(e["config"], e["key"], e["bytes"]) for e in events],
                         [(c, k, 12 + len(p)) for c, k, p in got])
        self.assertEqual([e["pts"] for e in events if not e["config"]], pts)
        self.assertEqual([e["frame"] for e in events if not e["config"]], list(range(len(pts))))
        for n, event in enumerate(events):
            if event["config"]:  # a config packet goes with the picture after it
                self.assertEqual(event["frame"], events[n + 1]["frame"])

    def test_stream_head_follows_the_word_order(self):
        # (words, device name, codec meta, frame meta) at the start of the video stream
        codec_meta = struct.pack(">4sII", b"h264", 480, 272)
        cases = [
            (server_words(), None, None, False),
            (server_words(send_frame_meta="true"), None, None, False),  # raw_stream=true clears it
            (server_words(after_raw=["send_frame_meta=true"]), None, None, True),
            (server_words(raw_stream="false"), b"Pixel 7", codec_meta, False),
            (server_words(raw_stream="false", send_frame_meta="true"), b"Pixel 7", codec_meta, True),
        ]
        sim = Sim(self, "--model", "Pixel 7")
        host = Host(self, sim)
        host.push_server()
        host.reverse()
        for words, name, codec, frame_meta in cases:
            with self.subTest(words=" ".join(words)):
                shell = host.launch(words=words)
                video, _ = host.accept(), host.accept()
                head = read_until(video, lambda d: len(d) >= 64 + 12 + 12 + 100)
                if name:
                    self.assertEqual(head[:64], name.ljust(64, b"\0"))
                    head = head[64:]
                if codec:
                    self.assertEqual(head[:12], codec)
                    head = head[12:]
                if frame_meta:
                    config = fixture_packets(VIDEO)[0][2]
                    self.assertEqual(head[:12 + len(config)],
                                     struct.pack(">QI", PACKET_CONFIG, len(config)) + config)
                    flags, size = struct.unpack_from(">QI", head, 12 + len(config))
                    self.assertEqual((flags >> 62, size), (1, len(fixture_packets(VIDEO)[1][2])))
                else:
                    self.assertEqual(head, VIDEO[:len(head)])
                video.close()
                read_to_eof(shell)

    def test_each_picture_is_one_write(self):
        # Straight on the transport: one WRTE per picture (raw) or per packet
        # with its header (frame meta), and its event stamped before it.
        for after_raw, count in (((), 90), (("send_frame_meta=true",), 93)):
            with self.subTest(after_raw=after_raw):
                sim = Sim(self, "--fast")
                Host(self, sim).push_server()
                raw = RawHost(self, sim.port)
                raw.send(A_CNXN, 0x01000001, 1 << 20, b"host::\0")
                self.assertEqual(raw.recv()[0], A_CNXN)
                raw.send(A_OPEN, 1, 0, b"reverse:forward:localabstract:scrcpy_00000032;tcp:9\0")
                command = "shell:" + LAUNCH + " ".join(server_words(after_raw=after_raw))
                raw.send(A_OPEN, 2, 0, command.encode() + b"\0")
                opened = []  # streams the device opens: video, then control
                writes = []  # (arrival time, payload) on the video stream
                while len(writes) < count:
                    kind, device_id, host_id, data = raw.recv()
                    if kind == A_OPEN:
                        self.assertEqual(data, b"tcp:9\0")
                        opened.append(device_id)
                        raw.send(A_OKAY, 100 + len(opened), device_id)
                    elif kind == A_WRTE:
                        if opened and device_id == opened[0]:
                            writes.append((time.time(), data))
                        raw.send(A_OKAY, host_id, device_id)
                sim.wait_event("video_end")
                events = sim.events("video")
                self.assertEqual([e["bytes"] for e in events], [len(d) for _, d in writes])
                self.assertTrue(all(e["ts"] <= t for e, (t, _) in zip(events, writes)))
                if after_raw:
                    packets = [frame_meta_packets(d) for _, d in writes]
                    self.assertEqual([len(p) for p in packets], [1] * count)
                    self.assertEqual(b"".join(p[0][1] for p in packets), VIDEO)
                else:
                    self.assertEqual(b"".join(d for _, d in writes), VIDEO)
                    self.assertEqual([e["frame"] for e in events if e["key"]], [0, 30, 60])

    def test_server_arguments_are_read_word_by_word(self):
        sim = Sim(self)
        host = Host(self, sim)
        host.push_server()
        host.reverse()
        cases = [  # (words, settings the server acts on)
            (server_words(), {"max_fps": 1, "max_size": 480, "video_bit_rate": 4_000_000,
                              "log_level": "INFO", "send_frame_meta": False,
                              "send_device_meta": False, "send_codec_meta": False}),
            (server_words(max_size="1023", max_fps="15") + ["max_fps=24", "frobnicate=1"],
             {"max_size": 1016, "max_fps": 24}),
            (server_words(log_level="warn", send_codec_meta="true"),
             {"log_level": "WARN", "send_codec_meta": False}),
            (server_words(after_raw=["send_frame_meta=true"]),
             {"send_frame_meta": True, "send_codec_meta": False}),
        ]
        for words, settings in cases:
            with self.subTest(words=" ".join(words)):
                shell = host.launch(words=words)
                video, _ = host.accept(), host.accept()
                launch = sim.wait_event("launch", words=words)
                self.assertEqual({k: launch["settings"][k] for k in settings}, settings)
                video.close()
                output = read_to_eof(shell)
                device_line = b"[server] INFO: Device:"
                if "frobnicate=1" in words:  # warned while parsing, before anything else
                    self.assertTrue(output.startswith(
                        b"[server] WARN: Unknown server option: frobnicate\n" + device_line))
                elif launch["settings"]["log_level"] == "WARN":
                    self.assertNotIn(device_line, output)
                else:
                    self.assertTrue(output.startswith(device_line), output)
        failures = [  # a word the server cannot read ends it before it connects
            ("max_fps=abc", b'[server] ERROR: For input string: "abc"'),
            ("video_bit_rate=4M", b'[server] ERROR: For input string: "4M"'),
            ("max_size=2147483648", b'[server] ERROR: For input string: "2147483648"'),
            ("crop=1:2:3", b'Crop must contains 4 values separated by colons: "1:2:3"'),
            ("log_level=loud", b"No enum constant com.genymobile.scrcpy.Ln.Level.LOUD"),
            ("max_fps", b'Invalid key=value pair: "max_fps"'),
        ]
        for word, text in failures:
            with self.subTest(word=word):
                exits = len(sim.events("server_exit"))
                output = read_to_eof(host.launch(words=server_words() + [word]))
                self.assertIn(text, output)
                self.assertNotIn(b"Device:", output)
                wait_for(lambda: len(sim.events("server_exit")) > exits, what="server exit")
                self.assertEqual(sim.events("server_exit")[-1]["reason"], "bad_arguments")
                host.assert_no_connection(0.1)

    def test_scid_gives_the_socket_name(self):
        sim = Sim(self)
        host = Host(self, sim)
        host.push_server()
        for scid, name in (("32", "scrcpy_00000032"), ("00000032", "scrcpy_00000032"),
                           ("1A2b", "scrcpy_00001a2b"), ("-1", "scrcpy")):
            with self.subTest(scid=scid):
                sim.adb("reverse", "--remove-all")
                host.reverse(name)
                shell = host.launch(scid)
                video, _ = host.accept(), host.accept()
                video.close()  # ends the server
                read_to_eof(shell)
                self.assertEqual(sim.events("launch")[-1]["socket_name"], name)
        with self.subTest(scid="zz"):
            output = read_to_eof(host.launch("zz"))
            self.assertIn(b'For input string: "zz" under radix 16', output)
            host.assert_no_connection()
            sim.wait_event("server_exit", reason="bad_scid")

    def test_launch_failures_print_an_error_and_close_the_shell(self):
        cases = [  # (push, forward to: None / listener / closed port, reason, text)
            (False, "listener", "missing_server_file", b"Could not find class"),
            (True, None, "no_forward", b"[server] ERROR: Connection refused"),
            (True, "closed", "video_refused", b"[server] ERROR: Broken pipe"),
        ]
        for push, forward, reason, text in cases:
            with self.subTest(reason=reason):
                sim = Sim(self)
                host = Host(self, sim)
                if push:
                    host.push_server()
                if forward:
                    host.reverse(port=free_port() if forward == "closed" else None)
                self.assertIn(text, read_to_eof(host.launch()))
                sim.wait_event("server_exit", reason=reason)
                host.assert_no_connection(0.1)

    def test_exit_after_bytes(self):
        sim = Sim(self, "--exit-after-bytes", "5000")
        host = Host(self, sim)
        host.push_server()
        host.reverse()
        shell = host.launch()
        video, control = host.accept(), host.accept()
        self.assertEqual(read_to_eof(video), VIDEO[:5000])
        read_to_eof(control)
        self.assertIn(b"simulated exit after 5000 video bytes", read_to_eof(shell))
        sim.wait_event("server_exit", reason="exit_after_bytes")

    def test_server_hanging_before_its_connections(self):
        for flag, connections in (("--no-connect", 0), ("--video-only", 1)):
            with self.subTest(flag=flag):
                sim = Sim(self, flag)
                host = Host(self, sim)
                host.push_server()
                host.reverse()
                shell = host.launch()
                conns = [host.accept() for _ in range(connections)]
                host.assert_no_connection(0.3)
                self.assertEqual([read_for(c, 0.1) for c in conns], [(b"", False)] * connections)
                self.assertFalse(read_for(shell, 0.1)[1])  # no EOF: still running
                shell.close()
                sim.wait_event("server_exit", reason="host_closed_shell")
                for conn in conns:
                    read_to_eof(conn)

    def test_vanish_drops_the_device(self):
        for trigger in ("stdin", "video bytes"):
            with self.subTest(trigger=trigger):
                flags = ["--vanish-after-bytes", "3000"] if trigger == "video bytes" else []
                sim = Sim(self, *flags)
                host = Host(self, sim)
                host.push_server()
                host.reverse()
                shell = host.launch()
                video, control = host.accept(), host.accept()
                if trigger == "stdin":
                    recv_exact(video, 1000)
                    sim.command("vanish")
                    read_to_eof(video)
                else:
                    self.assertEqual(read_to_eof(video), VIDEO[:3000])
                read_to_eof(control)
                read_to_eof(shell)
                sim.wait_event("server_exit", reason="vanished")
                # adb 29 keeps a dropped `adb connect` device as offline while it
                # retries; the refused retries end with its removal (~60 s).
                wait_for(lambda: sim.state() == "offline", what="offline")
                with self.assertRaises(ConnectionRefusedError):
                    socket.create_connection(("127.0.0.1", sim.port), timeout=1).close()


    def test_rotation_switches_to_the_other_clip_at_a_picture_boundary(self):
        # Turned by ROTATE_DEVICE on the control socket, and back by the stdin command.
        sim = Sim(self, "--fast", "--loop")
        host = Host(self, sim)
        host.push_server()
        host.reverse()
        host.launch()
        video, control = host.accept(), host.accept()
        received = bytearray(recv_exact(video, 50_000))
        control.sendall(b"\x0b")
        sim.wait_event("control_message", type="ROTATE_DEVICE", hex="0b")
        sim.wait_event("rotate", rotation=1)
        portrait_sps = ROTATED_VIDEO[:ROTATED_VIDEO.index(b"\x00\x00\x00\x01", 4)]
        while portrait_sps not in received:
            received += video.recv(65536)
        switch = received.index(portrait_sps)
        # Before: whole access units of the landscape clip (looped); after: the portrait clip.
        ends = set(itertools.accumulate(len(u) for u in adbsim.split_access_units(VIDEO)))
        self.assertIn(switch % len(VIDEO), ends | {0})
        received += recv_exact(video, 100_000)
        self.assertEqual(bytes(received[switch:switch + 100_000]), ROTATED_VIDEO[:100_000])
        sim.command("rotate")
        sim.wait_event("rotate", rotation=0)
        landscape_sps = VIDEO[:VIDEO.index(b"\x00\x00\x00\x01", 4)]
        while landscape_sps not in received[switch:]:
            received += video.recv(65536)

    def test_after_its_clip_the_screen_is_still_until_the_device_turns(self):
        # Without --loop the streams stay open and silent after the clip, as a
        # phone's encoder sends nothing while its screen does not change;
        # turning the device plays the other clip, then it is still again.
        sim = Sim(self, "--fast")
        host = Host(self, sim)
        host.push_server()
        host.reverse()
        host.launch()
        video, control = host.accept(), host.accept()
        self.assertEqual(recv_exact(video, len(VIDEO)), VIDEO)
        sim.wait_event("video_end", total=len(VIDEO))
        self.assertEqual(read_for(video, 0.3), (b"", False))
        control.sendall(b"\x0b")
        self.assertEqual(recv_exact(video, len(ROTATED_VIDEO)), ROTATED_VIDEO)
        sim.wait_event("video_end", total=len(VIDEO) + len(ROTATED_VIDEO))
        self.assertEqual(read_for(video, 0.3), (b"", False))

    def test_control_messages_are_logged_whole_and_an_unknown_type_stalls(self):
        sim = Sim(self)
        host = Host(self, sim)
        host.push_server()
        host.reverse()
        host.launch()
        host.accept()
        control = host.accept()
        touch = bytes.fromhex("0200fffffffffffffffe000000780000004401e00110ffff0000000100000001")
        text = b"\x01\x00\x00\x00\x02hi"
        # Split across writes, and two messages in one write.
        control.sendall(touch[:5])
        control.sendall(touch[5:] + text[:3])
        control.sendall(text[3:] + b"\x04\x01")
        sim.wait_event("control_message", type="BACK_OR_SCREEN_ON")
        messages = sim.events("control_message")
        self.assertEqual([m["hex"] for m in messages], [touch.hex(), text.hex(), "0401"])
        self.assertEqual((messages[0]["pointer_id"], messages[0]["x"], messages[0]["y"],
                          messages[0]["width"], messages[0]["height"]), (-2, 120, 68, 480, 272))
        self.assertEqual(messages[1]["text"], "hi")
        control.sendall(b"hello\x0b")  # a text WebSocket message would look like this
        sim.wait_event("control_invalid", hex=b"hello\x0b".hex())
        control.sendall(b"\x0b")
        sim.wait_event("control", hex="0b")
        self.assertEqual(len(sim.events("control_message")), 3)
        self.assertEqual(sim.events("rotate"), [])


def phone(test, *flags, audio=False, after_raw=("send_frame_meta=true",), **changes):
    """A phone-mode device launched as an option stream: (sim, shell, streams)
    with streams video, [audio,] control in the order the server opened them."""
    sim = Sim(test, *flags, screen="phone")
    host = Host(test, sim)
    host.push_server()
    host.reverse()
    if audio:
        changes["audio"] = "true"
    known = {w.partition("=")[0] for w in RELAY_WORDS}
    extra = [f"{k}={v}" for k, v in changes.items() if k not in known]
    shell = host.launch(words=server_words(after_raw=list(after_raw) + extra,
                                           **{k: v for k, v in changes.items() if k in known}))
    labels = ["video"] + (["audio"] if audio else []) + ["control"]
    streams = {label: host.accept() for label in labels}
    return sim, shell, streams


class PacketReader:
    """Reads scrcpy packets (12-byte header, payload) off a socket."""

    def __init__(self, sock):
        self.sock = sock
        self.data = b""
        self.packets = []  # (config, key, pts, payload)

    def until(self, predicate, timeout=10):
        deadline = time.monotonic() + timeout
        while not predicate(self.packets):
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out after {len(self.packets)} packets")
            chunk, eof = read_for(self.sock, 0.05)
            self.data += chunk
            for flags, payload in frame_meta_packets(self.data):
                self.packets.append((bool(flags >> 63), bool(flags >> 62 & 1),
                                     flags & (PACKET_KEY - 1), payload))
                self.data = self.data[12 + len(payload):]
            if eof:
                raise EOFError(f"EOF after {len(self.packets)} packets")
        return self.packets


def picture_kinds(sim):
    return [e["picture"] for e in sim.events("video") if not e["config"]]


class PhoneVideoTest(unittest.TestCase):
    """The phone mode's encoder, read through PTS, never through wall-clock waits."""

    def test_key_interval_from_the_launch(self):
        # 5 pictures a second of moving screen, the device's clock 10 times as fast.
        cases = [(None, 10), ("i-frame-interval=2", 2), ("i-frame-interval:float=0.6", 0.6)]
        for options, seconds in cases:
            with self.subTest(options=options):
                changes = {"max_fps": "5"}
                after = ["send_frame_meta=true"] + ([f"video_codec_options={options}"] if options else [])
                sim, _, streams = phone(self, "--activity", "moving", "--clock-scale", "10",
                                        after_raw=after, **changes)
                reader = PacketReader(streams["video"])
                per_key = round(seconds * 5)
                packets = reader.until(lambda p: len(p) >= 2 * per_key + 2)
                self.assertEqual([c for c, *_ in packets].count(True), 1)  # config once, first
                self.assertTrue(packets[0][0])
                pictures = packets[1:]
                keys = [n for n, (_, key, _, _) in enumerate(pictures) if key]
                self.assertEqual(keys[:3], [0, per_key, 2 * per_key])
                pts = [p for _, _, p, _ in pictures]
                # The PTS is each picture's time on the pace's grid; only a host too
                # busy to keep up (a picture dropped) could stretch a gap.
                key_gaps = [(pts[b] - pts[a]) / 1e6 for a, b in zip(keys, keys[1:])]
                for gap in key_gaps:
                    self.assertGreaterEqual(gap, seconds - 1e-5)
                    self.assertLess(gap, seconds * 2)
                # SPS and PPS only in the config packet, never in front of a key picture.
                for _, _, _, payload in pictures:
                    self.assertEqual({n[0] & 0x1F for n in make_video.split_nal_units(payload)} & {7, 8}, set())

    def test_still_screen_repeats_once_then_nothing_until_it_changes_and_a_turn_restarts(self):
        sim, _, streams = phone(self, "--activity", "still", "--clock-scale", "5",
                                "--screen-off-timeout", "3")
        reader = PacketReader(streams["video"])
        (config, _, _, _), (_, key, first, _), (_, repeat_key, second, repeat) = reader.until(
            lambda p: len(p) >= 3)[:3]
        self.assertTrue(config and key and not repeat_key)
        self.assertEqual(second - first, 100_000)  # the repeat's PTS: 100 ms after the picture
        self.assertLess(len(repeat), 40)  # all skipped: a copy of the picture before
        # Then nothing for the 3 s until the screen times out, nor while it is off.
        sim.wait_event("screen_off", reason="timeout")
        self.assertEqual(picture_kinds(sim), ["idr", "repeat"])
        sim.command("screen on")  # it lights up: pictures while it animates, then one repeat
        wait_for(lambda: picture_kinds(sim)[-1:] == ["repeat"] and len(picture_kinds(sim)) > 3,
                 what="the repeat after the screen turned on")
        kinds = picture_kinds(sim)
        self.assertEqual(kinds[2:-1], ["p"] * (len(kinds) - 3))
        sim.command("rotate")
        packets = reader.until(lambda p: sum(c for c, *_ in p[1:]) and not p[-1][0])
        turn = next(n for n, p in enumerate(packets) if n and p[0])
        self.assertTrue(packets[turn + 1][1])  # the restarted encoder's first picture: a key
        configs = [payload for config, _, _, payload in packets if config]
        self.assertEqual([adbsim.sps_size(make_video.split_nal_units(c)[0]) for c in configs],
                         [(216, 480), (480, 216)])

    def test_the_raw_stream_decodes_whole(self):
        # Moving and still in turn, repeats, a turn: ffmpeg decodes every picture.
        sim, _, streams = phone(self, "--activity", "moving:0.5,still:0.5", "--clock-scale", "4",
                                after_raw=(), max_fps="10")
        data = read_until(streams["video"], lambda _: len(sim.events("video")) >= 20, timeout=15)
        sim.command("rotate")
        data += read_until(streams["video"], lambda _: len(sim.events("video")) >= 40, timeout=15)
        self.assertIn("repeat", picture_kinds(sim))
        with tempfile.NamedTemporaryFile(suffix=".h264", dir=TMP) as f:
            f.write(data)
            f.flush()
            out = subprocess.run(["ffmpeg", "-v", "error", "-err_detect", "explode", "-i", f.name,
                                  "-f", "null", "-"], capture_output=True, text=True)
        self.assertEqual((out.returncode, out.stderr), (0, ""))


def touch(action, pointer_id, x, y, width, height, pressure=0xFFFF, buttons=0):
    return struct.pack(">BBqiiHHHII", 2, action, pointer_id, x, y, width, height, pressure, 0, buttons)


def set_clipboard(sequence, text, paste=False):
    data = text.encode()
    return struct.pack(">BQBI", 9, sequence, paste, len(data)) + data


def device_messages(data):
    """Whole device messages (CLIPBOARD, ACK_CLIPBOARD, UHID_OUTPUT) in data."""
    found, offset = [], 0
    while offset < len(data):
        kind = data[offset]
        if kind == 0 and offset + 5 <= len(data):
            size = struct.unpack_from(">I", data, offset + 1)[0]
            end = offset + 5 + size
            item = ("CLIPBOARD", data[offset + 5:end].decode())
        elif kind == 1 and offset + 9 <= len(data):
            end, item = offset + 9, ("ACK_CLIPBOARD", struct.unpack_from(">Q", data, offset + 1)[0])
        elif kind == 2 and offset + 5 <= len(data):
            size = struct.unpack_from(">H", data, offset + 3)[0]
            end = offset + 5 + size
            item = ("UHID_OUTPUT", struct.unpack_from(">H", data, offset + 1)[0], data[offset + 5:end].hex())
        else:
            break
        if end > len(data):
            break
        found.append(item)
        offset = end
    return found


def output_lines(sim):
    return [e["line"] for e in sim.events("server_output")]


class PhoneControlTest(unittest.TestCase):
    def test_touches_follow_the_video_size_and_the_pointers_down(self):
        sim, _, streams = phone(self, "--activity", "still")
        control = streams["control"]
        cases = [  # (message, touch event: (pointer_id, pointers_down) or None when dropped)
            (touch(0, 1, 10, 20, 216, 480), (1, [1])),
            (touch(0, 2, 30, 40, 216, 480), (2, [1, 2])),
            (touch(0, 3, 30, 40, 480, 272), None),  # the size of another video
            (touch(1, 1, 10, 20, 216, 480), (1, [2])),  # the finger 2 is still down
            (touch(1, 7, 5, 5, 216, 480), (7, [2])),  # an UP for a pointer never down
            (touch(1, 2, 30, 40, 216, 480), (2, [])),
        ]
        for message, expected in cases:
            control.sendall(message)
        sim.wait_event("touch", pointer_id=2, pointers_down=[])
        touches = sim.events("touch")
        self.assertEqual([(t["pointer_id"], t["pointers_down"]) for t in touches],
                         [e for _, e in cases if e])
        self.assertEqual(touches[1]["motion_action"], 5 | 1 << 8)  # ACTION_POINTER_DOWN, index 1
        self.assertEqual(touches[0]["physical"], [50, 100])  # on the 1080x2400 screen
        dropped = sim.wait_event("touch_dropped")
        self.assertEqual((dropped["width"], dropped["height"], dropped["video"]), (480, 272, [216, 480]))
        self.assertIn("[server] WARN: Ignore touch event, it was generated for a different device size",
                      output_lines(sim))
        # The size changes the moment the device turns, before the new SPS is written.
        control.sendall(b"\x0b" + touch(0, 1, 1, 1, 480, 216) + touch(1, 1, 1, 1, 216, 480))
        sim.wait_event("touch_dropped", width=216)
        self.assertEqual(sim.events("touch")[-1]["pointer_id"], 1)
        self.assertIn("[server] INFO: Device rotation requested: landscape", output_lines(sim))

    def test_text_types_what_a_us_keyboard_can(self):
        sim, _, streams = phone(self)
        text = "Hi é\nж中😀"
        data = text.encode()
        streams["control"].sendall(struct.pack(">BI", 1, len(data)) + data)
        typed = sim.wait_event("text_typed")
        self.assertEqual(typed["text"], "Hi é\n")
        self.assertEqual(typed["dropped"], ["u+0436", "u+4e2d", "u+d83d", "u+de00"])
        warn = [line for line in output_lines(sim) if "inject char" in line]
        self.assertEqual(warn, [f"[server] WARN: Could not inject char {u}" for u in typed["dropped"]])

    def test_clipboard_messages(self):
        for autosync in ("true", "false"):
            with self.subTest(clipboard_autosync=autosync):
                sim, _, streams = phone(self, "--clipboard", "from the phone", clipboard_autosync=autosync)
                control = streams["control"]
                # Once the server reads control messages, its clipboard listener is set.
                control.sendall(b"\x05")
                sim.wait_event("control_message", type="EXPAND_NOTIFICATION_PANEL")
                sim.command("clipboard two\\nlines")
                sim.wait_event("clipboard", by="phone")
                control.sendall(set_clipboard(5, "from the page", paste=True) + set_clipboard(0, "again")
                                + set_clipboard(6, "again") + b"\x08\x00")
                sim.wait_event("control_message", type="GET_CLIPBOARD")
                expected = [("ACK_CLIPBOARD", 5), ("ACK_CLIPBOARD", 6)]
                if autosync == "true":
                    expected.insert(0, ("CLIPBOARD", "two\nlines"))  # the phone's change, sent at once
                else:
                    expected.append(("CLIPBOARD", "again"))  # asked for, with GET_CLIPBOARD
                data = read_until(control, lambda d: len(device_messages(d)) >= len(expected))
                self.assertEqual(device_messages(data), expected)
                # Set once each: "again" the second time was the text it held already.
                self.assertEqual([e["text"] for e in sim.events("clipboard")],
                                 ["two\nlines", "from the page", "again"])
                self.assertEqual(output_lines(sim).count("[server] INFO: Device clipboard set"), 2)
                self.assertEqual([e["keycode"] for e in sim.events("key")], [279, 279])  # PASTE
                sim.command("selection copied text")
                sim.wait_event("selection")
                control.sendall(b"\x08\x01")  # GET_CLIPBOARD with COPY: the phone copies its selection
                data = read_until(control, lambda d: ("CLIPBOARD", "copied text") in device_messages(data + d))

    def test_an_unknown_type_ends_the_server_once_its_buffer_is_full(self):
        sim, shell, streams = phone(self)
        control = streams["control"]
        control.sendall(b"\x04\x01" + b"h" + b"x" * (256 * 1024 - 2))
        sim.wait_event("control_invalid")
        wait_for(lambda: sum(e["size"] for e in sim.events("control")) >= 256 * 1024 + 1,
                 what="the bytes at the device")
        self.assertFalse(sim.events("server_exit"))  # one byte short of 256 KiB from the unknown type
        control.sendall(b"x")
        sim.wait_event("server_exit", reason="control_buffer_full")
        output = read_to_eof(shell).decode()
        self.assertIn("[server] WARN: Unknown event type: 104\n", output)
        self.assertIn("[server] ERROR: Exception on thread Thread[control-recv,5,main]\n"
                      "java.lang.IllegalStateException: Buffer full, call next() to consume\n", output)
        self.assertEqual([m["type"] for m in sim.events("control_message")], ["BACK_OR_SCREEN_ON"])
        read_to_eof(streams["video"])

    def test_injection_refused_as_on_miui(self):
        sim, _, streams = phone(self, "--inject-fails")
        streams["control"].sendall(touch(0, 1, 1, 1, 216, 480) + b"\x04\x00")
        wait_for(lambda: len(sim.events("inject_failed")) >= 2, what="two refused injections")
        self.assertEqual(sim.events("touch"), [])
        self.assertEqual(sim.events("key"), [])
        self.assertEqual(output_lines(sim).count("[server] ERROR: Could not invoke method"), 2)
        self.assertTrue(any("INJECT_EVENTS permission" in line for line in output_lines(sim)))
        sim.command("inject-fails off")
        sim.wait_event("fault", name="inject_fails", value=False)
        streams["control"].sendall(touch(0, 1, 1, 1, 216, 480))
        sim.wait_event("touch", pointer_id=1)


class PhonePowerTest(unittest.TestCase):
    def test_the_screen_times_out_unless_kept_on(self):
        # The device's clock 10 times as fast: 3 s of timeout are 0.3 s here.
        sim, _, streams = phone(self, "--screen-off-timeout", "3", "--clock-scale", "10",
                                "--activity", "moving")
        sim.wait_event("screen_off", reason="timeout")
        pictures = len(sim.events("video"))
        self.assertEqual(sim.adb("shell", "settings get global stay_on_while_plugged_in").stdout, "0\n")
        sim.adb("shell", "settings put global stay_on_while_plugged_in 3")
        streams["control"].sendall(b"\x04\x00\x04\x01")  # BACK_OR_SCREEN_ON: POWER, the screen is off
        sim.wait_event("screen_on", reason="power_key")
        self.assertIn("mStayOn=true", sim.adb("shell", "dumpsys power").stdout)
        # Kept on: 20 s of the device's clock go by with pictures and no timeout.
        wait_for(lambda: len(sim.events("video")) > pictures + 20 * 1, timeout=10,
                 what="pictures of the lit screen")
        self.assertEqual(len(sim.events("screen_off")), 1)
        sim.adb("shell", "settings put global stay_on_while_plugged_in 1")  # AC only: USB does not count
        wait_for(lambda: len(sim.events("screen_off")) == 2, what="the second timeout")

    def test_stay_awake_only_with_cleanup_and_restored_after(self):
        sim = Sim(self, "--stay-on", "1", screen="phone")
        host = Host(self, sim)
        host.reverse()
        for cleanup in ("false", "true"):
            with self.subTest(cleanup=cleanup):
                host.push_server()
                shell = host.launch(words=server_words(cleanup=cleanup, show_touches="true"))
                video, _ = host.accept(), host.accept()
                sim.wait_event("launch", words=server_words(cleanup=cleanup, show_touches="true"))
                get = lambda key: sim.adb("shell", f"settings get {key}").stdout.strip()
                if cleanup == "false":
                    self.assertEqual((get("global stay_on_while_plugged_in"), get("system show_touches")),
                                     ("1", "0"))
                    self.assertIn("scrcpy-server", sim.adb("shell", "ls /data/local/tmp").stdout)
                else:
                    sim.wait_event("settings_put", key="stay_on_while_plugged_in", value="7", by="server")
                    self.assertEqual((get("global stay_on_while_plugged_in"), get("system show_touches")),
                                     ("7", "1"))
                    # CleanUp unlinks the server file as soon as the server starts.
                    self.assertNotIn("scrcpy-server", sim.adb("shell", "ls /data/local/tmp").stdout)
                video.close()
                read_to_eof(shell)
                sim.wait_event("server_exit", reason="host_closed_video")
                if cleanup == "true":
                    sim.wait_event("cleanup")
                    self.assertEqual((get("global stay_on_while_plugged_in"), get("system show_touches")),
                                     ("1", "0"))
                    self.assertEqual([(e["key"], e["value"], e["by"]) for e in sim.events("settings_put")],
                                     [("show_touches", "1", "server"), ("stay_on_while_plugged_in", "7", "server"),
                                      ("show_touches", "0", "cleanup"), ("stay_on_while_plugged_in", "1", "cleanup")])


class PhoneAppsTest(unittest.TestCase):
    def test_streamed_installs_answer_as_the_package_manager(self):
        sim = Sim(self, screen="phone")
        apk = io.BytesIO()
        with zipfile.ZipFile(apk, "w") as z:
            z.writestr("adbsim-package.txt", "com.example.viewer\n")
            z.writestr("classes.dex", os.urandom(70_000))
        apk = apk.getvalue()
        cases = [  # (service prefix, bytes, the reply's start)
            ("exec:", apk, "Success\n"),
            ("shell:", b"not a zip" * 1000, "Failure [INSTALL_PARSE_FAILED_NOT_APK: Failed to parse /data/app/vmdl"),
        ]
        for prefix, data, reply in cases:
            with self.subTest(prefix=prefix):
                sock = smart_open(f"{prefix}cmd package install -S {len(data)}", sim.serial)
                self.addCleanup(sock.close)
                sock.sendall(data)
                self.assertTrue(read_to_eof(sock).decode().startswith(reply))
        self.assertEqual(sim.events("install")[0]["package"], "com.example.viewer")
        self.assertIn("package:com.example.viewer\n", sim.adb("shell", "pm list packages -3").stdout)
        sim.command("install-fails INSTALL_FAILED_VERSION_DOWNGRADE")
        sim.wait_event("fault", name="install_fails")
        path = os.path.join(TMP, "viewer.apk")
        with open(path, "wb") as f:
            f.write(apk)
        sim.adb("push", path, "/data/local/tmp/viewer.apk")
        self.assertEqual(sim.adb("shell", "pm install -r /data/local/tmp/viewer.apk", check=False).stdout,
                         "Failure [INSTALL_FAILED_VERSION_DOWNGRADE]\n")

    def test_a_push_that_ends_before_done_leaves_no_file(self):
        sim = Sim(self, screen="phone")
        path = "/sdcard/Download/clip.bin"
        local = os.path.join(TMP, "clip.bin")
        with open(local, "wb") as f:
            f.write(os.urandom(200_000))
        os.chmod(local, 0o644)
        sim.adb("push", local, path)
        self.assertEqual(sim.events("push")[-1]["mode"], 0o100644)
        sock = smart_open("sync:", sim.serial)
        target = f"{path},{0o100644}".encode()
        chunk = os.urandom(64 * 1024)  # the largest DATA record
        sock.sendall(b"SEND" + struct.pack("<I", len(target)) + target
                     + b"DATA" + struct.pack("<I", len(chunk)) + chunk + b"DATA" + struct.pack("<I", 100))
        sim.wait_event("file_removed", path=path, by="sync")  # the old file goes first, as adbd does
        sock.close()
        failed = sim.wait_event("push_failed", path=path)
        self.assertEqual((failed["received"], failed["reason"]), (64 * 1024, "closed"))
        self.assertIn("No such file", sim.adb("shell", f"ls {path}", check=False).stdout)
        sim.adb("push", local, path)
        sim.adb("shell", f"rm -f {path}")
        self.assertIn("No such file", sim.adb("shell", f"ls {path}", check=False).stdout)


class PhoneAudioTest(unittest.TestCase):
    def test_opus_on_the_second_socket_paced_by_its_pts(self):
        sim, _, streams = phone(self, audio=True, max_fps="0")
        wait_for(lambda: len(sim.events("reverse_opened")) == 3, what="three connections")
        self.assertEqual([e["purpose"] for e in sim.events("reverse_opened")], ["video", "audio", "control"])
        reader = PacketReader(streams["audio"])
        packets = reader.until(lambda p: len(p) >= 26)
        config, key, _, head = packets[0]
        self.assertTrue(config)
        self.assertEqual((len(head), head[:8], head[9]), (19, b"OpusHead", 2))
        pts = [p for _, _, p, _ in packets[1:]]
        self.assertEqual({b - a for a, b in zip(pts, pts[1:])}, {20_000})
        # Paced by PTS: 25 packets (half a second of audio) took half a second at least.
        audio = [e["ts"] for e in sim.events("audio") if not e["config"]]
        self.assertGreaterEqual(audio[24] - audio[0], 0.46)
        # One clock for both: the first audio packet comes within a second of the first picture.
        video = PacketReader(streams["video"]).until(lambda p: len(p) >= 2)
        self.assertLess(abs(pts[0] - video[1][2]), 1_000_000)

    def test_disabled_audio_streams(self):
        cases = [  # (flags, the 4 bytes, whether the server goes on)
            (["--sdk", "29"], b"\0\0\0\0", True),
            (["--audio-fault", "capture"], b"\0\0\0\0", True),
            (["--audio-fault", "config"], b"\0\0\0\1", False),
        ]
        for flags, code, goes_on in cases:
            with self.subTest(flags=flags):
                sim, shell, streams = phone(self, *flags, audio=True)
                self.assertEqual(recv_exact(streams["audio"], 4), code)
                if goes_on:
                    self.assertEqual(read_for(streams["audio"], 0.2), (b"", False))
                    read_until(streams["video"], lambda d: len(d) > 1000)
                else:
                    sim.wait_event("server_exit", reason="audio_configuration_error")
                    self.assertIn(b"[server] ERROR: Audio encoder", read_to_eof(shell))


class ControlMessageTest(unittest.TestCase):
    """The parser against the byte layouts of scrcpy 2.4's ControlMessageReader."""

    CASES = [  # hex, type, fields
        ("00000000004200000000000000c1", "INJECT_KEYCODE",
         {"action": 0, "keycode": 66, "repeat": 0, "meta_state": 0xc1}),
        ("0100000003e282ac", "INJECT_TEXT", {"text": "\u20ac"}),
        ("0201000000000000000700000001fffffffe01e0011000000000000000000000", "INJECT_TOUCH_EVENT",
         {"action": 1, "pointer_id": 7, "x": 1, "y": -2, "width": 480, "height": 272,
          "pressure": 0, "action_button": 0, "buttons": 0}),
        ("03000000050000000601e001107fff800000000000", "INJECT_SCROLL_EVENT",
         {"x": 5, "y": 6, "width": 480, "height": 272, "hscroll": 32767, "vscroll": -32768,
          "buttons": 0}),
        ("0401", "BACK_OR_SCREEN_ON", {"action": 1}),
        ("05", "EXPAND_NOTIFICATION_PANEL", {}),
        ("0802", "GET_CLIPBOARD", {"copy_key": 2}),
        ("09000000000000000101000000026f6b", "SET_CLIPBOARD",
         {"sequence": 1, "paste": 1, "text": "ok"}),
        ("0a02", "SET_SCREEN_POWER_MODE", {"mode": 2}),
        ("0b", "ROTATE_DEVICE", {}),
        ("0d00030002abcd", "UHID_INPUT", {"id": 3, "data": "abcd"}),
    ]

    def test_each_type_whole_and_cut_short(self):
        for hex_text, kind, fields in self.CASES:
            with self.subTest(kind=kind):
                data = bytes.fromhex(hex_text)
                self.assertEqual(adbsim.CONTROL_TYPES[data[0]], kind)
                self.assertEqual(adbsim.parse_control_message(data + b"\x0b"), (len(data), fields))
                for cut in range(len(data)):
                    self.assertIsNone(adbsim.parse_control_message(data[:cut]), cut)

    def test_unknown_type(self):
        for byte in (15, 0x68, 255):
            with self.assertRaises(adbsim.UnknownControlType):
                adbsim.parse_control_message(bytes([byte]))


class PictureSizeTest(unittest.TestCase):
    """The size in the codec meta comes from the clip's SPS."""

    # SPS made with ffmpeg 5.1 and libx264 (the viewer's SPS tests use the same
    # ones); the sizes are what ffprobe reports.
    CASES = [
        ("6764000bacd941013e4ac044000003000400000300083c50a658", (250, 142)),  # cropped
        ("67640028acd940780227e5c044000003000400000300f03c60c658", (1920, 1080)),
        ("67640028acd94078044fde0220000003002000000783e2c5b2c0", (1920, 1080)),  # fields
        ("67f4000b919b2869fc4c6e0220000003002000000781e28532c0", (200, 100)),  # 4:4:4
        ("677a000db6cd94171be589c044000003000400000300f03c50a658", (360, 200)),  # 4:2:2
        ("677a0015bcd9476f11086022000003000200000300043e28532c", (98, 66)),  # 4:2:2, fields
        ("6764000af3651c9e363f016c80000003008000001e078912cb", (100, 50)),  # monochrome
    ]

    def test_sps_of_x264(self):
        for hex_text, size in self.CASES:
            with self.subTest(size=size):
                self.assertEqual(adbsim.sps_size(bytes.fromhex(hex_text)), size)

    def test_fixtures(self):
        for video, size in ((VIDEO, (480, 272)), (ROTATED_VIDEO, (272, 480))):
            self.assertEqual(adbsim.clip_size(adbsim.split_access_units(video)), size)


class FixtureTest(unittest.TestCase):
    def test_fixtures_use_four_byte_start_codes_only(self):
        for video in (VIDEO, ROTATED_VIDEO):
            self.assertEqual(make_video.check(video), [])
            self.assertLess(len(video), 1_000_000)

    def test_phone_clips_and_audio_packets(self):
        # The repeat picture decodes as a copy of the picture before it (ffmpeg).
        for name, size in (("phone_216x480.h264", (216, 480)), ("phone_480x216.h264", (480, 216))):
            with open(os.path.join(DATA, name), "rb") as f:
                data = f.read()
            self.assertEqual(make_video.check_phone(data), [], name)
            self.assertEqual(h264.PhoneClip(data).size, size)
        for name in ("opus_128k.packets", "opus_64k.packets"):
            with open(os.path.join(DATA, name), "rb") as f:
                self.assertEqual(make_audio.check(f.read()), [], name)


def _terminated(*_):
    _stop_children()
    if TMP:
        shutil.rmtree(TMP, ignore_errors=True)
    os._exit(143)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, _terminated)
    unittest.main()
