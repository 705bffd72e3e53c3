#!/usr/bin/env python3
"""Hostile inputs and faults against built scrcpy-relay binaries, one table
column per binary, so that an old and a new build give a before/after table.

    python3 tools/hostile/measure.py OLD/scrcpy-relay NEW/scrcpy-relay
    python3 tools/hostile/measure.py build/scrcpy-relay --only F3,F9

Every row starts its own service on a free loopback port, with ADB_PORT on a
closed port (so GET /api/device fails fast with an error answer), and stops it
by its PID. Rows are bounded in time; a column takes one to two minutes, most
of it the slow-header row (F2), which waits up to 75 s. Linux only (reads
/proc/PID). Figures are measured, nothing is asserted: a row that cannot run
says why in its cell, and the exit status is 1 only for a missing binary.
"""

import argparse
import os
import re
import resource
import select
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

MiB = 1024 * 1024
HEADER_LIMIT = 1048576 + 4096
TICK = os.sysconf("SC_CLK_TCK")
# what each service wrote on stderr, by binary: shown under the table
STDERR = {}


# ---------------------------------------------------------------- the service

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Service:
    """One scrcpy-relay process on a free loopback port."""

    def __init__(self, binary, prefix=()):
        self.binary = binary
        self.port = free_port()
        closed = free_port()
        while closed in (5037, self.port):
            closed = free_port()
        env = dict(os.environ, SERVER_ADDRESS=f"127.0.0.1:{self.port}",
                   ADB_HOST="127.0.0.1", ADB_PORT=str(closed))
        self.cwd = tempfile.mkdtemp(prefix="hostile-")
        self.proc = subprocess.Popen([*prefix, binary], env=env, cwd=self.cwd,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     stdin=subprocess.DEVNULL)
        self.pid = self.proc.pid  # prlimit execs the command: same PID
        self.stdout, self.stderr = [], []
        self.listening = threading.Event()
        threading.Thread(target=self._collect, args=(self.proc.stdout, self.stdout, True), daemon=True).start()
        threading.Thread(target=self._collect, args=(self.proc.stderr, self.stderr, False), daemon=True).start()
        deadline = time.monotonic() + 15
        while not self.listening.wait(0.05):
            if not self.alive() or time.monotonic() > deadline:
                time.sleep(0.1)  # let the stderr reader catch up
                self.stop()
                raise RuntimeError(f"{binary}: no listen line; {self.death()}; stderr: {''.join(self.stderr)!r}")
        # the line comes just before the bind: wait until a connection is taken
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if not self.alive() or time.monotonic() > deadline:
                    self.stop()
                    raise RuntimeError(f"{binary}: not accepting on {self.port}; stderr: {''.join(self.stderr)!r}")
                time.sleep(0.01)

    def _collect(self, stream, lines, watch):
        want = f"listen 127.0.0.1:{self.port}"
        for raw in stream:
            line = raw.decode("utf-8", "replace")
            lines.append(line)
            if watch and line.startswith(want):
                self.listening.set()

    def alive(self):
        return self.proc.poll() is None

    def death(self):
        """'' while running, else how it ended."""
        code = self.proc.poll()
        if code is None:
            return ""
        if code < 0:
            return f"service died ({signal.Signals(-code).name})"
        return f"service exited ({code})"

    def rss_kib(self):
        try:
            with open(f"/proc/{self.pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1])
        except OSError:
            pass
        return None

    def cpu_seconds(self):
        """utime + stime of the whole process (all threads)."""
        try:
            with open(f"/proc/{self.pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            return None
        return (int(fields[11]) + int(fields[12])) / TICK  # fields 14 and 15 of stat(5)

    def nofile_soft(self):
        with open(f"/proc/{self.pid}/limits") as f:
            for line in f:
                if line.startswith("Max open files"):
                    return line[len("Max open files"):].split()[0]
        return "?"

    def stop(self):
        self._stop()
        time.sleep(0.05)
        for line in self.stderr:
            STDERR.setdefault(self.binary, {}).setdefault(line.rstrip("\n"), 0)
            STDERR[self.binary][line.rstrip("\n")] += 1

    def _stop(self):
        if self.proc.poll() is None:
            os.kill(self.pid, signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                os.kill(self.pid, signal.SIGKILL)
                self.proc.wait()
        try:
            os.rmdir(self.cwd)
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


# ---------------------------------------------------------------- HTTP client side

def parse_responses(data):
    """Complete responses at the front of data, as (status, reason, headers, body)."""
    out, i = [], 0
    while True:
        end = data.find(b"\r\n\r\n", i)
        if end < 0:
            break
        lines = data[i:end].decode("latin-1").split("\r\n")
        m = re.match(r"HTTP/1\.[01] (\d{3}) ?(.*)", lines[0])
        if not m:
            break
        status = int(m.group(1))
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        pos = end + 4
        if 100 <= status < 200 or status in (204, 304):
            body = b""
        elif "content-length" in headers:
            n = int(headers["content-length"])
            if len(data) < pos + n:
                break
            body, pos = data[pos:pos + n], pos + n
        elif "chunked" in headers.get("transfer-encoding", "").lower():
            body, p = b"", pos
            while True:
                eol = data.find(b"\r\n", p)
                if eol < 0:
                    return out
                size = int(data[p:eol].split(b";")[0], 16)
                if size == 0:
                    fin = data.find(b"\r\n\r\n", eol)
                    if fin < 0:
                        return out
                    pos = fin + 4
                    break
                if len(data) < eol + 2 + size + 2:
                    return out
                body += data[eol + 2:eol + 2 + size]
                p = eol + 2 + size + 2
        else:
            body, pos = data[pos:], len(data)
        out.append((status, m.group(2), headers, body))
        i = pos
    return out


class Client:
    """A raw TCP client that keeps reading while it writes, so an early answer
    (or close) is seen however much is left to send."""

    def __init__(self, port, nodelay=False):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        if nodelay:
            self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock.setblocking(False)
        self.data = b""
        self.ended = ""          # "" while open, else "closed" (FIN) or "reset"
        self.ended_at = None
        self.first_data_at = None

    def _read(self):
        try:
            chunk = self.sock.recv(65536)
        except BlockingIOError:
            return
        except ConnectionResetError:
            self._end("reset")
            return
        if not chunk:
            self._end("closed")
            return
        if self.first_data_at is None:
            self.first_data_at = time.monotonic()
        self.data += chunk

    def _end(self, how):
        if not self.ended:
            self.ended, self.ended_at = how, time.monotonic()

    def send(self, payload, deadline, piece=None):
        """Writes payload (in writes of at most `piece` bytes) until done, the
        peer ends the connection, or deadline. Returns (bytes written, why it stopped)."""
        view = memoryview(payload)
        off = 0
        while off < len(view):
            if self.ended:
                return off, self.ended
            now = time.monotonic()
            if now >= deadline:
                return off, "timeout"
            readable, writable, _ = select.select([self.sock], [self.sock], [], deadline - now)
            if readable:
                self._read()
                continue
            if writable:
                end = len(view) if piece is None else min(len(view), off + piece)
                try:
                    off += self.sock.send(view[off:end])
                except BlockingIOError:
                    pass
                except (BrokenPipeError, ConnectionResetError) as e:
                    self._end("reset" if isinstance(e, ConnectionResetError) else "closed")
                    return off, self.ended
        return off, "done"

    def wait(self, timeout, until=None):
        """Reads until the peer ends the connection, until(self) holds, or timeout."""
        deadline = time.monotonic() + timeout
        while not self.ended and not (until and until(self)):
            left = deadline - time.monotonic()
            if left <= 0:
                break
            readable, _, _ = select.select([self.sock], [], [], left)
            if readable:
                self._read()
        return self

    def responses(self):
        return parse_responses(self.data)

    def close(self):
        self.sock.close()


def has_responses(n):
    return lambda c: len(c.responses()) >= n


def answered(client, svc):
    """'431, closed' / '404, open' / 'no answer, reset' / 'service died (SIGABRT)'."""
    statuses = [f"{r[0]} to {r[2]['location']}" if "location" in r[2] else str(r[0])
                for r in client.responses()]
    if not statuses and client.data:
        statuses = [f"unparsed {client.data[:40]!r}"]
    text = ", then ".join(statuses) if statuses else "no answer"
    text += ", " + (client.ended or "open")
    dead = svc.death()
    return f"{text}; {dead}" if dead else text


# ---------------------------------------------------------------- rows

def f1_chunk_extension(binary):
    head = b"POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1;"
    piece = b"e" * 65536
    with Service(binary) as svc:
        rss0 = svc.rss_kib()
        peak = [rss0]
        sampling = threading.Event()

        def sample():
            while not sampling.is_set():
                rss = svc.rss_kib()
                if rss is not None:
                    peak[0] = max(peak[0], rss)
                time.sleep(0.01)

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        c = Client(svc.port)
        sent, why = c.send(head, time.monotonic() + 5)
        start = time.monotonic()
        while why == "done" and sent < 32 * MiB + len(head):
            if time.monotonic() - start > 40:
                why = "time bound (40 s)"
                break
            n, why = c.send(piece, time.monotonic() + 10)
            sent += n
        if why == "timeout":
            why = "stalled 10 s (server stopped reading)"
        c.wait(3, until=has_responses(1))
        c.wait(1)
        time.sleep(0.1)
        sampling.set()
        sampler.join()
        c.close()
        how = answered(c, svc)
        stop = {"done": "all 32 MiB written", "closed": "close", "reset": "reset"}.get(why, why)
        return (f"{how}; {sent / MiB:.2f} MiB sent ({stop}); "
                f"RSS {rss0 / 1024:.1f} -> peak {peak[0] / 1024:.1f} MiB (+{(peak[0] - rss0) / 1024:.1f})")


def f2_rows(binary):
    """Both F2 sub-rows on one service started under prlimit."""
    # a hard limit above our own needs CAP_SYS_RESOURCE: take ours when it is lower
    hard = min(65536, resource.getrlimit(resource.RLIMIT_NOFILE)[1])
    with Service(binary, prefix=("prlimit", f"--nofile=1024:{hard}", "--")) as svc:
        soft = f"{svc.nofile_soft()} (started with 1024:{hard})"
        c = Client(svc.port)
        stream = b"GET /nothing HTTP/1.1\r\nHost: h\r\nX-Slow: "
        first = time.monotonic()
        i = 0
        why = "done"
        while time.monotonic() - first < 75 and not c.ended:
            byte = stream[i:i + 1] or b"a"
            _, why = c.send(byte, time.monotonic() + 2)
            i += 1
            if why != "done":
                break
            c.wait(max(0.0, first + 2 * i - time.monotonic()))
        c.wait(0.5)
        c.close()
        statuses = [str(r[0]) for r in c.responses()]
        if c.ended:
            when = c.ended_at - first
            if c.first_data_at is not None and not statuses:
                statuses = ["unparsed"]
            slow = (f"{', '.join(statuses) or 'no answer'} and {c.ended} at {when:.1f} s "
                    f"({i} bytes sent)")
        else:
            slow = f"{', '.join(statuses) + ', ' if statuses else ''}still open at 75 s ({i} bytes sent)"
        dead = svc.death()
        if dead:
            slow += "; " + dead
        return [("F2 nofile soft limit", soft),
                ("F2 slowloris, 1 header byte / 2 s", slow)]


def f3_transfer_encoding(binary, value, content_length=False):
    smuggled = b"GET /api/device HTTP/1.1\r\nHost: h\r\n\r\n"
    head = f"POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: {value}\r\n"
    if content_length:
        head += "Content-Length: 5\r\n"
    with Service(binary) as svc:
        c = Client(svc.port)
        c.send(head.encode() + b"\r\n" + smuggled, time.monotonic() + 5)
        c.wait(3, until=has_responses(2))
        c.wait(0.5)
        c.close()
        text = answered(c, svc)
        rs = c.responses()
        if len(rs) >= 2:
            text += " (2nd answer is the body's GET /api/device: smuggled)"
        return text


def header_block(total, style):
    """'GET /nothing' with a header block of exactly `total` bytes, final empty line included."""
    start = b"GET /nothing HTTP/1.1\r\nHost: h\r\n"
    room = total - len(start) - 2
    if style == "one field":
        fields = b"X-Pad: " + b"a" * (room - 9) + b"\r\n"
    else:
        parts, k = [], 0
        while room > 0:
            size = 1000 if room - 1000 >= 20 or room == 1000 else room
            name = b"X-F%06d: " % k
            parts.append(name + b"a" * (size - len(name) - 2) + b"\r\n")
            room -= size
            k += 1
        fields = b"".join(parts)
    block = start + fields + b"\r\n"
    assert len(block) == total, (len(block), total)
    return block


def f4_header_size(binary, total, how):
    block = header_block(total, "fields" if how == "fields" else "one field")
    with Service(binary) as svc:
        c = Client(svc.port, nodelay=(how == "20-byte writes"))
        t0 = time.monotonic()
        sent, why = c.send(block, t0 + 40, piece=20 if how == "20-byte writes" else None)
        c.wait(10, until=has_responses(1))
        c.wait(0.5)
        c.close()
        text = answered(c, svc)
        if why != "done":
            text += f" (after {sent} of {len(block)} bytes: {why})"
        return text


def f6_target(binary, target):
    with Service(binary) as svc:
        c = Client(svc.port)
        c.send(f"GET {target} HTTP/1.1\r\nHost: h\r\n\r\n".encode(), time.monotonic() + 5)
        c.wait(3, until=has_responses(1))
        time.sleep(0.2)
        c.wait(0.3)
        c.close()
        return answered(c, svc)


def f7_big_header(binary):
    block = b"GET /nothing HTTP/1.1\r\nHost: h\r\nX-Big: " + b"a" * MiB + b"\r\n\r\n"
    reps = 10
    with Service(binary) as svc:
        # 1 MiB in 20-byte writes, TCP_NODELAY so each write is its own segment
        c = Client(svc.port, nodelay=True)
        cpu0 = svc.cpu_seconds()
        t0 = time.monotonic()
        sent, why = c.send(block, t0 + 40, piece=20)
        took = time.monotonic() - t0
        c.wait(30, until=has_responses(1))
        c.wait(0.5)
        small = svc.cpu_seconds() - cpu0
        small_status = answered(c, svc)
        c.close()
        if why != "done":
            small_status += f" after {sent / MiB:.2f} MiB ({why})"
        # the same in one write, several times over for clock-tick resolution
        statuses = set()
        cpu0 = svc.cpu_seconds()
        for _ in range(reps):
            c = Client(svc.port, nodelay=True)
            c.send(block, time.monotonic() + 20)
            c.wait(10, until=has_responses(1))
            c.wait(0.5)
            statuses.add(answered(c, svc))
            c.close()
        time.sleep(0.2)
        one = (svc.cpu_seconds() - cpu0) / reps
        if one > 0:
            ratio = f"ratio {small / one:.0f}x"
        else:
            ratio = f"ratio > {small / (1 / TICK / reps):.0f}x"
        return (f"20-byte writes: {small:.2f} s CPU ({small_status}; {took:.1f} s to send); "
                f"one write: {one:.4f} s CPU (mean of {reps}; {' / '.join(sorted(statuses))}); {ratio}")


def f9_expect(binary):
    head = b"POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"
    with Service(binary) as svc:
        c = Client(svc.port)
        t0 = time.monotonic()
        c.send(head, t0 + 5)
        c.wait(2, until=lambda cl: cl.data.find(b"\r\n\r\n") >= 0)
        c.close()
        if c.data.startswith(b"HTTP/1.1 100 Continue\r\n"):
            return f"100 Continue after {(c.first_data_at - t0) * 1000:.0f} ms"
        text = "no 100 Continue in 2 s"
        if c.data:
            first_line = c.data.split(b"\r\n")[0].decode("latin-1")
            text += f" (got {first_line!r})"
        dead = svc.death()
        return f"{text}; {dead}" if dead else text


def rows_for(binary, only):
    """Yields (row name, cell text) for one binary."""

    def want(key):
        return not only or key in only

    def cell(fn, *args):
        try:
            return fn(*args)
        except Exception as e:  # a row that cannot run says why, and the rest go on
            return f"error: {type(e).__name__}: {e}"

    if want("F1"):
        yield "F1 endless chunk extension, 64 KiB writes", cell(f1_chunk_extension, binary)
    if want("F2"):
        try:
            yield from f2_rows(binary)
        except Exception as e:
            yield "F2", f"error: {type(e).__name__}: {e}"
    if want("F3"):
        for value, cl in (("xchunked", False), ("chunked, gzip", False), ("identity", False),
                          ("chunked", True)):
            name = f"F3 TE: {value}" + (" + Content-Length: 5" if cl else "")
            yield name, cell(f3_transfer_encoding, binary, value, cl)
    if want("F4"):
        for total, size in ((HEADER_LIMIT, "exact"), (HEADER_LIMIT + 1, "+1 byte")):
            for how in ("one write", "20-byte writes", "fields"):
                label = "1000-byte fields" if how == "fields" else how
                yield f"F4 header block {size} ({total}), {label}", cell(f4_header_size, binary, total, how)
    if want("F6"):
        for target in ("p:]", "A:?"):
            yield f"F6 GET {target}", cell(f6_target, binary, target)
    if want("F7"):
        yield "F7 1 MiB X-Big: 20-byte writes vs one write", cell(f7_big_header, binary)
    if want("F9"):
        yield "F9 Expect: 100-continue, body held back", cell(f9_expect, binary)


def print_table(binaries, table, names):
    headers = ["row"] + binaries
    width = 60
    rows = []
    for name in names:
        rows.append([name] + [table[b].get(name, "-") for b in binaries])

    def wrap(text, w):
        words, lines, line = text.split(" "), [], ""
        for word in words:
            if line and len(line) + 1 + len(word) > w:
                lines.append(line)
                line = word
            else:
                line = f"{line} {word}" if line else word
        lines.append(line)
        return lines

    widths = [max(len(headers[0]), max((len(r[0]) for r in rows), default=0))]
    for i in range(1, len(headers)):
        widths.append(min(width, max([len(headers[i])] + [len(r[i]) for r in rows])))
    sep = "-+-".join("-" * w for w in widths)
    print(" | ".join(h.ljust(w) for h, w in zip(headers, widths)))
    print(sep)
    for r in rows:
        cells = [wrap(r[0], widths[0])] + [wrap(r[i], widths[i]) for i in range(1, len(r))]
        for k in range(max(len(c) for c in cells)):
            print(" | ".join((c[k] if k < len(c) else "").ljust(w) for c, w in zip(cells, widths)))
        print(sep)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("binaries", nargs="+", metavar="BINARY")
    parser.add_argument("--only", default="", help="comma-separated rows, e.g. F3,F9")
    args = parser.parse_args()
    only = {s.strip().upper() for s in args.only.split(",") if s.strip()}
    binaries = [os.path.abspath(b) for b in args.binaries]
    for b in binaries:
        if not os.access(b, os.X_OK):
            sys.exit(f"not an executable: {b}")
    table, names = {}, []
    for b in binaries:
        table[b] = {}
        t0 = time.monotonic()
        for name, text in rows_for(b, only):
            print(f"[{os.path.basename(os.path.dirname(os.path.dirname(b)))}] {name}: {text}",
                  file=sys.stderr, flush=True)
            table[b][name] = text
            if name not in names:
                names.append(name)
        print(f"[{b}] {time.monotonic() - t0:.0f} s", file=sys.stderr, flush=True)
    print_table(args.binaries, table, names)
    for b in binaries:
        for line, count in STDERR.get(b, {}).items():
            print(f"stderr of {b}: {line}" + (f" (x{count})" if count > 1 else ""))


if __name__ == "__main__":
    main()
