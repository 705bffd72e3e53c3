// A service speaking the relay subprotocol (scrcpy-relay.1) to the page, in
// front of the real service: HTTP requests (the page, the device list) go to
// that service; a WebSocket upgrade that offers the subprotocol is answered
// here, selecting it, and the test decides what the stream says: video
// packets of a clip at its pace, Opus packets paced by their PTS on the same
// clock (as scrcpy's server sends them), device messages, events, a close frame.

import { createHash } from 'node:crypto';
import { createServer, request as httpRequest } from 'node:http';

import { AccessUnitAssembler } from '../../../web/access_units.js';
import { SUBPROTOCOL } from '../../../web/relay_wire.js';
import { clipUnits, opusPackets } from '../unit/helpers.js';

const GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';

// A server frame (unmasked): FIN, opcode, length, payload.
function frame(opcode, payload) {
  const length = payload.length;
  const head = length < 126 ? Buffer.from([0x80 | opcode, length])
    : length < 65536 ? Buffer.from([0x80 | opcode, 126, length >> 8, length & 0xff])
      : Buffer.concat([Buffer.from([0x80 | opcode, 127]), (() => {
        const b = Buffer.alloc(8);
        b.writeBigUInt64BE(BigInt(length));
        return b;
      })()]);
  return Buffer.concat([head, payload]);
}

// A packet message: channel, u64 PTS and flags, u32 size, payload.
export function packetMessage(channel, { config = false, key = false, pts = 0 }, payload) {
  const header = Buffer.alloc(13);
  header.writeUInt8(channel, 0);
  header.writeBigUInt64BE((config ? 1n << 63n : 0n) | (key ? 1n << 62n : 0n) | BigInt(pts), 1);
  header.writeUInt32BE(payload.length, 9);
  return Buffer.concat([header, Buffer.from(payload)]);
}

// The clip as scrcpy's packets: the config packet, then one packet per picture.
function clipPackets(name) {
  const assembler = new AccessUnitAssembler();
  const chunks = clipUnits(name).flatMap((unit) => assembler.push(unit)).filter((chunk) => !chunk.redo);
  const join = (units) => Buffer.concat(units.map((unit) => Buffer.from(unit)));
  return { config: join(chunks[0].parameterSets), pictures: chunks.map((chunk) => ({ key: chunk.key, payload: join(chunk.units) })) };
}

const AUDIO_PACKET_US = 20000; // one Opus packet of the files: 960 samples at 48 kHz

class Connection {
  constructor(socket, url) {
    this.socket = socket;
    this.url = url;
    this.closed = new Promise((resolve) => socket.on('close', resolve));
    socket.on('error', () => {});
    socket.on('data', () => {}); // the page's control messages and close frame
    this.timer = null;
    this.audioTimer = null;
    this.audioSent = 0; // Opus packets sent (the config packet aside)
    // The device's clock (µs): as a phone's, its uptime, here an hour at the connection.
    this.epoch = process.hrtime.bigint() / 1000n - 3_600_000_000n;
  }

  clock() {
    return Number(process.hrtime.bigint() / 1000n - this.epoch);
  }

  send(message) {
    if (!this.socket.destroyed) this.socket.write(typeof message === 'string' ? frame(1, Buffer.from(message)) : frame(2, message));
  }

  // Streams the clip at `fps` from a config packet and its first key picture,
  // looping. lateMs: each picture is sent that long after its PTS (a slow
  // encoder, as a phone's may be beside its sound).
  play(name = 'video.h264', fps = 30, { lateMs = 0 } = {}) {
    const { config, pictures } = clipPackets(name);
    this.send(packetMessage(0, { config: true }, config));
    let n = 0;
    this.timer = setInterval(() => {
      const picture = pictures[n++ % pictures.length];
      this.send(packetMessage(0, { key: picture.key, pts: this.clock() - lateMs * 1000 }, picture.payload));
    }, 1000 / fps);
  }

  // Streams the sound: the config packet (the OpusHead), then packet n when
  // the clock reaches the first one's PTS + n × 20 ms, looping over the file.
  playAudio(name = 'opus_128k.packets') {
    const { head, packets } = opusPackets(name);
    this.send(packetMessage(2, { config: true }, head));
    const first = this.clock();
    this.audioTimer = setInterval(() => {
      while (first + this.audioSent * AUDIO_PACKET_US <= this.clock()) {
        this.send(packetMessage(2, { pts: first + this.audioSent * AUDIO_PACKET_US }, packets[this.audioSent % packets.length]));
        this.audioSent++;
      }
    }, 5);
  }

  // The picture stops (a still screen sends none); the sound goes on.
  stop() {
    clearInterval(this.timer);
  }

  stopAudio() {
    clearInterval(this.audioTimer);
  }

  // A close frame with its code and code word, then the end of the connection.
  close(code, reason) {
    this.stop();
    this.stopAudio();
    const payload = Buffer.alloc(2 + Buffer.byteLength(reason));
    payload.writeUInt16BE(code, 0);
    payload.write(reason, 2);
    this.socket.write(frame(8, payload));
    this.socket.end();
  }
}

export class RelayPeer {
  // servicePort: the real service, which answers everything but the WebSocket.
  static async start(servicePort) {
    const peer = new RelayPeer();
    peer.connections = [];
    peer.waiting = [];
    peer.server = createServer((request, response) => {
      const upstream = httpRequest({ host: '127.0.0.1', port: servicePort, method: request.method, path: request.url, headers: request.headers, agent: false },
        (answer) => {
          response.writeHead(answer.statusCode, answer.rawHeaders);
          answer.pipe(response);
        });
      upstream.on('error', () => response.writeHead(502).end());
      request.pipe(upstream);
    });
    peer.server.on('upgrade', (request, socket) => peer.upgrade(request, socket));
    // Every connection, so that stop() ends them all: a page's pushed device
    // list (Server-Sent Events) never ends by itself, and would hold close() for ever.
    peer.sockets = new Set();
    peer.server.on('connection', (socket) => {
      peer.sockets.add(socket);
      socket.on('close', () => peer.sockets.delete(socket));
    });
    peer.port = await new Promise((resolve) => peer.server.listen(0, '127.0.0.1', () => resolve(peer.server.address().port)));
    peer.url = `http://127.0.0.1:${peer.port}/`;
    return peer;
  }

  upgrade(request, socket) {
    const offered = (request.headers['sec-websocket-protocol'] ?? '').split(',').map((p) => p.trim());
    if (!offered.includes(SUBPROTOCOL)) {
      socket.end('HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\n\r\n');
      return;
    }
    const accept = createHash('sha1').update(`${request.headers['sec-websocket-key']}${GUID}`).digest('base64');
    socket.write(['HTTP/1.1 101 Switching Protocols', 'Upgrade: websocket', 'Connection: Upgrade',
      `Sec-WebSocket-Accept: ${accept}`, `Sec-WebSocket-Protocol: ${SUBPROTOCOL}`, '', ''].join('\r\n'));
    const connection = new Connection(socket, request.url);
    this.connections.push(connection);
    for (const resolve of this.waiting.splice(0)) resolve(connection);
  }

  // The next connection after the first `count`.
  connection(count) {
    if (this.connections.length > count) return Promise.resolve(this.connections[count]);
    return new Promise((resolve) => this.waiting.push(() => resolve(this.connection(count))));
  }

  async stop() {
    for (const connection of this.connections) {
      connection.stop();
      connection.stopAudio();
      connection.socket.destroy();
    }
    const closed = new Promise((resolve) => this.server.close(resolve));
    for (const socket of this.sockets) socket.destroy();
    await closed;
  }
}
