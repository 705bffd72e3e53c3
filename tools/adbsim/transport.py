"""The device side of the ADB transport, as adbd speaks it over TCP: 24-byte
message headers, streams opened by either side, a write at a time per stream
(each waits for the peer's OKAY)."""

import asyncio
import itertools
import os
import struct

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


class ProtocolError(Exception):
    pass


class StreamClosed(Exception):
    pass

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


