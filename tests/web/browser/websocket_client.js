// A WebSocket client for tests that must choose every header of the handshake
// (Host, Origin, Authorization) and talk through TLS with the test's own
// certificate: Node's http or https client makes the upgrade request, and the
// frames are read and written here. Frames from the server must be unmasked;
// frames to it are masked, as a browser's are.

import { randomBytes } from 'node:crypto';
import http from 'node:http';
import https from 'node:https';

// Opens url (ws: or wss:). Resolves with
//   { status: 101, socket, messages, closed, next(), send(), close() } on an upgrade,
//   { status, headers, body } on any other answer.
// options: headers (added to the request, Host and Origin among them), ca and
// servername for wss:, keep: false to count the messages' bytes without
// keeping them (for long floods).
export function openWebSocket(url, options = {}) {
  const target = new URL(url);
  const secure = target.protocol === 'wss:';
  const key = randomBytes(16).toString('base64');
  const request = (secure ? https : http).request({
    host: target.hostname,
    port: target.port || (secure ? 443 : 80),
    path: `${target.pathname}${target.search}`,
    headers: {
      Connection: 'Upgrade',
      Upgrade: 'websocket',
      'Sec-WebSocket-Version': '13',
      'Sec-WebSocket-Key': key,
      ...options.headers,
    },
    ca: options.ca,
    servername: options.servername,
    agent: false,
  });
  return new Promise((resolve, reject) => {
    request.on('error', reject);
    request.on('response', (response) => {
      let body = '';
      response.setEncoding('utf8');
      response.on('data', (data) => (body += data));
      response.on('end', () => resolve({ status: response.statusCode, headers: response.headers, body }));
    });
    request.on('upgrade', (response, socket, head) => {
      resolve(new Connection(response, socket, head, options.keep ?? true));
    });
    request.end();
  });
}

class Connection {
  constructor(response, socket, head, keep) {
    this.status = response.statusCode;
    this.keep = keep;
    this.count = 0; // messages received
    this.bytes = 0; // their payload bytes
    this.headers = response.headers;
    this.socket = socket;
    this.messages = []; // { opcode, data, at } in arrival order
    this.closeFrame = null;
    this.error = null;
    this.waiters = [];
    this.buffer = Buffer.alloc(0);
    this.fragments = null;
    this.closed = new Promise((resolve) => socket.on('close', () => resolve(this.closeFrame)));
    socket.on('close', () => this.wake());
    socket.on('error', (error) => (this.error = error));
    socket.on('data', (data) => this.receive(data));
    socket.setNoDelay(true);
    if (head.length) this.receive(head);
  }

  receive(data) {
    this.buffer = this.buffer.length ? Buffer.concat([this.buffer, data]) : data;
    for (;;) {
      const frame = parseFrame(this.buffer);
      if (!frame) break;
      this.buffer = this.buffer.subarray(frame.size);
      this.frame(frame);
    }
    this.wake();
  }

  frame({ fin, opcode, masked, payload }) {
    if (masked) throw new Error('the server masked a frame');
    if (opcode === 0x8) {
      this.closeFrame = { code: payload.length >= 2 ? payload.readUInt16BE(0) : null };
      return;
    }
    if (opcode === 0x9) {
      this.write(0xa, payload);
      return;
    }
    if (opcode === 0xa) return;
    if (opcode !== 0) this.fragments = { opcode, parts: [] };
    this.fragments.parts.push(payload);
    if (!fin) return;
    const data = this.fragments.parts.length === 1 ? this.fragments.parts[0] : Buffer.concat(this.fragments.parts);
    this.count += 1;
    this.bytes += data.length;
    if (this.keep) this.messages.push({ opcode: this.fragments.opcode, data, at: performance.now() });
    this.fragments = null;
  }

  wake() {
    for (const wake of this.waiters.splice(0)) wake();
  }

  // The message at index (default: the next one not yet taken), or null if the
  // connection closes first.
  async message(index = (this.taken ?? 0)) {
    while (this.messages.length <= index) {
      if (this.socket.destroyed) return null;
      await new Promise((resolve) => this.waiters.push(resolve));
    }
    this.taken = Math.max(this.taken ?? 0, index + 1);
    return this.messages[index];
  }

  write(opcode, payload) {
    const mask = randomBytes(4);
    const length = payload.length;
    const header = length < 126 ? Buffer.from([0x80 | opcode, 0x80 | length])
      : length < 65536 ? Buffer.from([0x80 | opcode, 0x80 | 126, length >> 8, length & 0xff])
        : Buffer.concat([Buffer.from([0x80 | opcode, 0x80 | 127]), (() => {
          const b = Buffer.alloc(8);
          b.writeBigUInt64BE(BigInt(length));
          return b;
        })()]);
    const masked = Buffer.from(payload);
    for (let i = 0; i < masked.length; i++) masked[i] ^= mask[i & 3];
    this.socket.write(Buffer.concat([header, mask, masked]));
  }

  send(bytes) {
    this.write(0x2, Buffer.from(bytes));
  }

  // A close frame, then the end of the connection (forced after a while).
  async close() {
    if (!this.socket.destroyed) {
      this.write(0x8, Buffer.from([0x03, 0xe8]));
      const timer = setTimeout(() => this.socket.destroy(), 5000);
      await this.closed;
      clearTimeout(timer);
    }
  }
}

// One frame at the start of buffer, or null if it is not all there yet.
function parseFrame(buffer) {
  if (buffer.length < 2) return null;
  const fin = (buffer[0] & 0x80) !== 0;
  const opcode = buffer[0] & 0x0f;
  const masked = (buffer[1] & 0x80) !== 0;
  let length = buffer[1] & 0x7f;
  let offset = 2;
  if (length === 126) {
    if (buffer.length < 4) return null;
    length = buffer.readUInt16BE(2);
    offset = 4;
  } else if (length === 127) {
    if (buffer.length < 10) return null;
    length = Number(buffer.readBigUInt64BE(2));
    offset = 10;
  }
  if (masked) offset += 4;
  if (buffer.length < offset + length) return null;
  let payload = buffer.subarray(offset, offset + length);
  if (masked) {
    const mask = buffer.subarray(offset - 4, offset);
    payload = Buffer.from(payload);
    for (let i = 0; i < payload.length; i++) payload[i] ^= mask[i & 3];
  }
  return { fin, opcode, masked, payload, size: offset + length };
}
