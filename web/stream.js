// One stream from one device: the WebSocket brings NAL units, which become
// pictures for the player (WebCodecs on a canvas, or MSE on a <video>), and
// control messages go back.

import { AccessUnitAssembler } from './access_units.js';
import { MsePlayer } from './mse_player.js';
import { WebCodecsPlayer } from './webcodecs_player.js';

// Pictures whose times the stream keeps (at least; the bench reads them).
const TIMELINE_LENGTH = 2000;
const epochMs = (at) => performance.timeOrigin + at;

export class Stream {
  // screen: the canvas (WebCodecs) or <video> (MSE) to play on.
  // listener.state(name, text) hears of every change: connecting, waiting,
  // streaming, ended, failed; listener.resize(width, height) of a new video
  // size; listener.closing(stream), if given, just before the stream closes.
  // options.url: the ws: or wss: URL to open, which the page builds (default:
  // this page's service, plain).
  constructor(serial, screen, listener, options = {}) {
    this.serial = serial;
    this.listener = listener;
    this.state = null;
    this.finished = false;
    this.width = 0; // video size, known from the first picture on
    this.height = 0;
    this.openedAt = performance.now();
    this.connectedAt = null; // when the WebSocket opened
    this.counts = { bytes: 0, units: 0, pictures: 0 };
    this.sampled = { at: this.openedAt, drawn: 0, bytes: 0 };
    this.timeline = []; // { picture, bytes, arrivedAt, shownAt }, times in Unix milliseconds
    this.recorder = null;
    this.assembler = new AccessUnitAssembler();
    const events = {
      resize: (width, height) => this.resized(width, height),
      shown: (picture, at) => this.shown(picture, at),
      failed: (text) => this.end(text),
      needKey: () => this.assembler.waitForKey(),
    };
    this.player = screen instanceof HTMLVideoElement
      ? new MsePlayer(screen, events)
      : new WebCodecsPlayer(screen, events);

    const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
    this.socket = new WebSocket(options.url ?? `${scheme}//${location.host}/websocket/${encodeURIComponent(serial)}`);
    this.socket.binaryType = 'arraybuffer';
    this.socket.onopen = () => {
      this.connectedAt = performance.now();
      this.setState('waiting', 'Starting the scrcpy server; waiting for the first picture…');
    };
    this.socket.onmessage = (event) => this.receive(event.data);
    this.socket.onclose = (event) => this.socketClosed(event);
    this.setState('connecting', `Connecting to ${serial}…`);
  }

  setState(name, text = '') {
    this.state = name;
    this.listener.state(name, text);
  }

  resized(width, height) {
    this.width = width;
    this.height = height;
    this.listener.resize(width, height);
    if (this.state !== 'waiting') return;
    this.sampled = { at: performance.now(), drawn: this.player.drawn, bytes: this.counts.bytes }; // rates count from here
    this.setState('streaming', `${this.serial}: ${width}×${height}, played through ${this.player.name}`);
  }

  receive(data) {
    if (this.finished || !(data instanceof ArrayBuffer)) return;
    this.counts.bytes += data.byteLength;
    this.counts.units++;
    let chunks;
    try {
      chunks = this.assembler.push(new Uint8Array(data));
    } catch (error) {
      this.end(`The video cannot be read: ${error.message}.`);
      return;
    }
    for (const chunk of chunks) {
      const picture = chunk.redo ? this.counts.pictures - 1 : this.counts.pictures++;
      const arrivedAt = performance.now();
      if (!chunk.redo) this.note({ picture, bytes: chunk.data.length, arrivedAt: epochMs(arrivedAt), shownAt: null });
      this.player.push(chunk, picture);
      this.recorder?.push(chunk, arrivedAt);
    }
  }

  note(entry) {
    this.timeline.push(entry);
    if (this.timeline.length >= 2 * TIMELINE_LENGTH) this.timeline.splice(0, TIMELINE_LENGTH);
  }

  shown(picture, at) {
    const first = this.timeline[0]?.picture ?? 0;
    const entry = this.timeline[picture - first];
    if (entry?.picture === picture) entry.shownAt = epochMs(at);
  }

  socketClosed(event) {
    if (this.state === 'connecting') {
      this.end("The connection failed: the service refused the stream or does not answer. Look at the service's log.", 'failed');
    } else if (event.code === 1006) {
      // The service closes the TCP connection without a close frame.
      const early = this.player.drawn === 0 ? " before the first picture; the service's log says why" : '';
      this.end(`The stream ended${early}.`);
    } else {
      this.end(`The stream ended (close code ${event.code}${event.reason ? `: ${event.reason}` : ''}).`);
    }
  }

  // Sends one control message; only whole binary messages ever go out.
  send(message) {
    if (!(message instanceof Uint8Array)) throw new TypeError('control messages are bytes');
    if (this.socket.readyState === WebSocket.OPEN) this.socket.send(message);
  }

  // Frames drawn per second and bits received per second since the last call.
  sample() {
    const now = performance.now();
    const seconds = (now - this.sampled.at) / 1000;
    const drawn = this.player.drawn;
    const result = {
      fps: (drawn - this.sampled.drawn) / seconds,
      bitrate: ((this.counts.bytes - this.sampled.bytes) * 8) / seconds,
    };
    this.sampled = { at: now, drawn, bytes: this.counts.bytes };
    return result;
  }

  // Counters for the curious (and for the browser tests).
  stats() {
    const { drawn, firstDrawnAt } = this.player;
    return {
      serial: this.serial,
      state: this.state,
      player: this.player.name,
      width: this.width,
      height: this.height,
      ...this.counts,
      ...this.player.stats(),
      drawn,
      recording: Boolean(this.recorder),
      connectedMs: this.connectedAt === null ? null : this.connectedAt - this.openedAt,
      firstFrameMs: firstDrawnAt === null ? null : firstDrawnAt - this.openedAt,
    };
  }

  end(text, state = 'ended') {
    if (this.finished) return;
    this.close();
    this.setState(state, text);
  }

  // Ends the stream without a word: the page moves on to another device.
  close() {
    if (this.finished) return;
    this.listener.closing?.(this); // the last control messages still go out
    this.finished = true;
    this.recorder?.stop(performance.now());
    this.recorder = null;
    this.socket.onclose = null;
    if (this.socket.readyState <= WebSocket.OPEN) this.socket.close();
    this.player.close();
  }
}
