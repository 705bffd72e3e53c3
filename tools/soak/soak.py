#!/usr/bin/env python3
"""Soak run of the relay: a few hundred stream cycles with mixed faults through a
real ADB server (Debian's adb, on a private port) and simulated devices
(tools/adbsim), printing the service's descriptors, threads and RSS before and
after. Not a CI test: it takes minutes.

    python3 tools/soak/soak.py                      # 300 cycles, build/scrcpy-relay
    python3 tools/soak/soak.py --cycles 600 --binary build-asan/scrcpy-relay

Exits with status 1 when descriptors or threads did not come back to where
they were, or a cycle went wrong.
"""

import argparse
import base64
import json
import os
import random
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
SIMULATOR = os.path.join(ROOT, "tools", "adbsim", "adbsim.py")
ENDED = "connect websocket error:"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise RuntimeError(f"timed out waiting for {what}")
        time.sleep(0.02)


def wait_port(port, timeout=20):
    def up():
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            return False
    wait_for(up, timeout, f"port {port}")


class Child:
    """A child process whose output is collected by a thread."""

    def __init__(self, argv, env=None, stdin=False):
        self.proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     stdin=subprocess.PIPE if stdin else subprocess.DEVNULL)
        self.lines = []
        self.lock = threading.Lock()
        threading.Thread(target=self._collect, daemon=True).start()

    def _collect(self):
        for line in self.proc.stdout:
            with self.lock:
                self.lines.append(line.decode("utf-8", "replace"))

    def count(self, prefix):
        with self.lock:
            return sum(1 for line in self.lines if line.startswith(prefix))

    def send(self, line):
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class AdbServer:
    def __init__(self, home):
        self.port = free_port()
        self.home = home
        os.makedirs(home, exist_ok=True)
        self.child = None
        self.start()

    def start(self):
        self.child = Child(["adb", "-P", str(self.port), "nodaemon", "server"], env=dict(os.environ, HOME=self.home))
        wait_port(self.port)

    def run(self, *args):
        return subprocess.run(["adb", "-P", str(self.port), *args], capture_output=True, text=True,
                              env=dict(os.environ, HOME=self.home), timeout=30).stdout

    def state(self, serial):
        for line in self.run("devices").splitlines():
            if line.startswith(serial + "\t"):
                return line.split("\t")[1]
        return None


class Device:
    def __init__(self, adb, tmp, index):
        self.adb = adb
        self.log = os.path.join(tmp, f"device-{index}.jsonl")
        self.child = Child([sys.executable, SIMULATOR, "--log", self.log, "--loop"], stdin=True)
        wait_for(lambda: any('"port"' in line for line in self.child.lines), 10, "the simulated device")
        port = json.loads(next(line for line in self.child.lines if '"port"' in line))["port"]
        self.serial = f"127.0.0.1:{port}"
        self.attach()

    def attach(self):
        self.adb.run("connect", self.serial)
        wait_for(lambda: self.adb.state(self.serial) == "device", 30, f"{self.serial} attached")

    def command(self, line):
        self.child.send(line)
        time.sleep(0.05)


class WebSocket:
    """A raw client: handshake, reading server frames, sending masked frames."""

    def __init__(self, port, path):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=15)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            self._fill()
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        self.status = int(head.split()[1])

    def _fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError("closed")
        self.buffer += data

    def _need(self, n):
        while len(self.buffer) < n:
            self._fill()

    def frame(self):
        self._need(2)
        length = self.buffer[1] & 0x7F
        header = 2
        if length >= 126:
            extra = 2 if length == 126 else 8
            self._need(2 + extra)
            length = int.from_bytes(self.buffer[2:2 + extra], "big")
            header += extra
        self._need(header + length)
        opcode = self.buffer[0] & 0x0F
        payload = self.buffer[header:header + length]
        self.buffer = self.buffer[header + length:]
        return opcode, payload

    def send(self, opcode, payload):
        mask = os.urandom(4)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(bytes([0x80 | opcode, 0x80 | len(payload)]) + mask + masked)

    def closed(self, timeout=15):
        self.sock.settimeout(timeout)
        try:
            while self.sock.recv(65536):
                pass
        except (socket.timeout, ConnectionResetError):
            return False
        return True

    def close(self):
        self.sock.close()

    def reset(self):
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()


def usage(pid):
    with open(f"/proc/{pid}/status") as f:
        status = dict(line.split(":", 1) for line in f if ":" in line)
    return {"descriptors": len(os.listdir(f"/proc/{pid}/fd")),
            "threads": int(status["Threads"]),
            "rss_kib": int(status["VmRSS"].split()[0])}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cycles", type=int, default=300)
    parser.add_argument("--binary", default=os.path.join(ROOT, "build", "scrcpy-relay"))
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--devices", type=int, default=2)
    args = parser.parse_args()

    random.seed(args.seed)
    tmp = tempfile.mkdtemp(prefix="relay-soak-")
    children = []
    try:
        adb = AdbServer(os.path.join(tmp, "home"))
        children.append(adb)
        devices = [Device(adb, tmp, i) for i in range(args.devices)]
        children.extend(d.child for d in devices)
        server_file = os.path.join(tmp, "scrcpy-server")
        with open(server_file, "wb") as f:
            f.write(os.urandom(60000))
        port = free_port()
        service = Child([args.binary], env=dict(os.environ, SERVER_ADDRESS=f"127.0.0.1:{port}",
                                                ADB_PORT=str(adb.port), SCRCPY_SERVER_SOURCE=server_file))
        children.append(service)
        wait_port(port)

        def cycle(kind, device):
            ended = service.count(ENDED)
            if kind == "no_device":
                ws = WebSocket(port, "/websocket/no-such-device")
                ws.closed()
                ws.close()
            elif kind == "hostile_http":
                for request in (b"POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1;" + b"e" * 8000,
                                b"POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: xchunked\r\n\r\nGET / HTTP/1.1\r\n\r\n",
                                b"GET /api/device HTTP/1.1\r\nHost: h\r\n\r\n"):
                    with socket.create_connection(("127.0.0.1", port), timeout=15) as s:
                        s.sendall(request)
                        s.recv(65536)
                return
            else:
                if kind == "server_exit":
                    device.command("exit-after-bytes 30000")
                if kind == "refused_push":
                    device.command("refuse-push")
                if kind == "stall":
                    device.command("stall sync")
                ws = WebSocket(port, f"/websocket/{device.serial}")
                if kind in ("server_exit", "refused_push", "stall"):
                    ws.closed(60)
                else:
                    ws.frame()
                    if kind == "close_frame":
                        ws.send(0x8, struct.pack(">H", 1000))
                        ws.closed()
                    elif kind == "fin":
                        ws.close()
                    elif kind == "rst":
                        ws.reset()
                    elif kind == "stop_server":
                        device.command("stop-server")
                        ws.closed()
                    elif kind == "control":
                        for _ in range(20):
                            ws.send(0x2, os.urandom(random.randint(0, 120)))
                        ws.reset()
                    elif kind == "vanish":
                        device.command("vanish")
                        ws.closed()
                        device.command("reappear")
                    elif kind == "adb_restart":
                        adb.child.stop()
                        ws.closed()
                        adb.start()
                ws.close()
                device.command("exit-after-bytes off")
                device.command("refuse-push off")
                device.command("stall off")
            wait_for(lambda: service.count(ENDED) > ended, 120, f"the end of a {kind} stream")
            if kind in ("vanish", "adb_restart"):
                for d in devices:
                    if adb.state(d.serial) != "device":
                        d.attach()

        # A first stream, so that what is made once per process exists.
        cycle("close_frame", devices[0])
        time.sleep(1)
        before = usage(service.proc.pid)
        kinds = (["close_frame", "fin", "rst", "control", "stop_server", "server_exit"] * 4 +
                 ["refused_push", "no_device", "hostile_http", "vanish"])
        counts = {}
        started = time.monotonic()
        for i in range(args.cycles):
            # The rare ones: the ADB server restarted, and a push that stalls
            # until the deployment's 30 s deadline.
            kind = {99: "adb_restart", 49: "stall"}.get(i % 100) or random.choice(kinds)
            counts[kind] = counts.get(kind, 0) + 1
            cycle(kind, random.choice(devices))
            if (i + 1) % 50 == 0:
                print(f"{i + 1} cycles, {time.monotonic() - started:.0f} s: {usage(service.proc.pid)}", flush=True)

        # Streams wind down on their own; give them a moment.
        time.sleep(2)
        after = usage(service.proc.pid)
        print("cycles by kind:", ", ".join(f"{k} {v}" for k, v in sorted(counts.items())))
        print(f"before: {before}")
        print(f"after:  {after}")
        if service.proc.poll() is not None:
            print("the service ended during the run")
            return 1
        grew = after["descriptors"] > before["descriptors"] or after["threads"] > before["threads"]
        return 1 if grew else 0
    finally:
        for child in reversed(children):
            (child.child if isinstance(child, AdbServer) else child).stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
