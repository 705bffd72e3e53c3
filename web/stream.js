// One stream from one device: the WebSocket brings pictures, which go to the
// player (WebCodecs on a canvas, or MSE on a <video>) and to whoever listens
// (a recording), and control messages go back.
//
// The page offers the service's subprotocol: then each video message is one
// whole packet, and device messages, audio and events come beside it. A
// service that does not know it fails the handshake (browsers refuse an
// answer that selects no offered protocol): the page asks again without it,
// for today's wire of one NAL unit per message, and remembers that host.

import { AccessUnitAssembler } from './access_units.js';
import { AudioPlayer } from './audio_player.js';
import { MsePlayer } from './mse_player.js';
import { SUBPROTOCOL, closeText, readMessage, splitAnnexB } from './relay_wire.js';
import { WebCodecsPlayer } from './webcodecs_player.js';

// Pictures whose times the stream keeps (at least; the bench reads them).
const TIMELINE_LENGTH = 2000;
// The pictures since the last key picture, kept so that a recording can
// begin at once; past these a recording waits for the next key picture.
const RECENT_PICTURES = 1200;
const RECENT_BYTES = 64 * 1024 * 1024;
// The Opus packets since that key picture (a still screen may send none for
// long), kept for a recording's sound: ten minutes, the oldest going first.
const RECENT_SOUND = 30000;
const SOUND_BEFORE_KEY_US = 20000; // one packet
// A picture that cannot be decoded: the stream is reopened (its launch
// begins with a key picture) unless a key picture comes within this.
export const KEY_WAIT_MS = 1000;
const MAX_REOPENS = 3;
const REOPEN_WINDOW_MS = 60000;
const epochMs = (at) => performance.timeOrigin + at;

// Services (by their WebSocket URL up to the serial) that answered without the subprotocol.
const plainServices = new Set();
const serviceOf = (url) => url.slice(0, url.lastIndexOf('/websocket/'));

export class Stream {
  // screen: the canvas (WebCodecs) or <video> (MSE) to play on.
  // listener.state(name, text) hears of every change: connecting, waiting,
  // streaming, reopening, ended, failed; listener.resize(width, height) of a
  // new video size; listener.closing(stream), if given, just before the
  // stream closes; listener.slow(), if given, that the decoder cannot keep up.
  // options.url: the ws: or wss: URL to open, which the page builds (default:
  // this page's service, plain); options.sound, when the URL asks for sound:
  // { context, output } (the AudioContext and the node the sound goes to; an
  // MSE player plays it in its <video> instead), and listener.sound(text), if
  // given, hears that the sound failed.
  constructor(serial, screen, listener, options = {}) {
    this.serial = serial;
    this.listener = listener;
    this.state = null;
    this.finished = false;
    this.width = 0; // video size, known from the first picture on
    this.height = 0;
    this.openedAt = performance.now();
    this.connectedAt = null; // when the WebSocket opened
    this.counts = { bytes: 0, units: 0, pictures: 0, reopens: 0 };
    this.sampled = { at: this.openedAt, drawn: 0, bytes: 0 };
    this.timeline = []; // { picture, bytes, arrivedAt, decoding, shownAt }, times in Unix milliseconds
    this.recent = []; // { chunk, at } since the last key picture, or null past the bounds
    this.recentBytes = 0;
    this.soundHead = null; // the last audio config packet
    this.recentSound = []; // { packet, at } since the last key picture's PTS
    this.handlers = { picture: [], shown: [], device: [], audio: [], event: [], resize: [], closed: [] };
    this.keyTimer = 0;
    this.wire = null; // 'packets' or 'units', once open
    const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
    this.url = options.url ?? `${scheme}//${location.host}/websocket/${encodeURIComponent(serial)}`;
    const events = {
      resize: (width, height) => this.resized(width, height),
      shown: (picture, at) => this.shown(picture, at),
      failed: (text) => this.end(text),
      undecodable: () => this.awaitKey(),
      slow: () => listener.slow?.(),
      drawAt: (pts) => this.audio?.pictureTime(pts) ?? null,
    };
    const sound = options.sound ?? null;
    this.player = screen instanceof HTMLVideoElement
      ? new MsePlayer(screen, events, { audio: Boolean(sound) })
      : new WebCodecsPlayer(screen, events);
    // A WebCodecs page decodes the sound itself; MSE plays it as a track of its stream.
    this.audio = sound?.context && !(screen instanceof HTMLVideoElement)
      ? new AudioPlayer(sound.context, sound.output, { failed: (text) => listener.sound?.(text), audible: sound.audible })
      : null;
    this.connect(!plainServices.has(serviceOf(this.url)));
    this.setState('connecting', `Connecting to ${serial}…`);
  }

  // Listens for 'picture' ({ chunk, at, replaces }: each picture, as it
  // arrived; chunk.pts: its PTS in µs on the packet wire), 'shown' ({
  // picture, at, pts }: a picture on the screen), 'device' (a scrcpy device
  // message's bytes), 'audio' (a packet: { config, key, pts, payload }),
  // 'event' (a JSON event of the service), 'resize' ({ width, height }: a new
  // video size) or 'closed' (the stream is over). Gives a function that stops
  // listening.
  on(name, handler) {
    this.handlers[name].push(handler);
    return () => this.handlers[name].splice(this.handlers[name].indexOf(handler) >>> 0, 1);
  }

  emit(name, value) {
    for (const handler of this.handlers[name]) handler(value);
  }

  connect(offer) {
    this.assembler = new AccessUnitAssembler();
    this.picturesBefore = this.counts.pictures; // of the connections before this one
    this.offered = offer;
    this.opened = false;
    this.socket = offer ? new WebSocket(this.url, [SUBPROTOCOL]) : new WebSocket(this.url);
    this.socket.binaryType = 'arraybuffer';
    this.socket.onopen = () => {
      this.opened = true;
      this.connectedAt ??= performance.now();
      this.wire = this.socket.protocol === SUBPROTOCOL ? 'packets' : 'units';
      if (!offer) plainServices.add(serviceOf(this.url));
      if (this.state === 'connecting') this.setState('waiting', 'Starting the scrcpy server; waiting for the first picture…');
    };
    this.socket.onmessage = (event) => this.receive(event.data);
    this.socket.onclose = (event) => this.socketClosed(event);
  }

  setState(name, text = '') {
    this.state = name;
    this.listener.state(name, text);
  }

  resized(width, height) {
    const turned = this.width !== 0;
    this.width = width;
    this.height = height;
    this.listener.resize(width, height);
    this.emit('resize', { width, height });
    this.streaming(turned);
  }

  // The first picture of a stream (or of a reopened one) is on the screen, or
  // (resized) one of a new size: the status says the size of the newest.
  streaming(resized = false) {
    // A picture can be shown before its size is known (MSE tells it apart): the size's news says it then.
    if (!this.width || !this.height) return;
    if (this.state !== 'waiting' && this.state !== 'reopening' && !(resized && this.state === 'streaming')) return;
    if (this.state === 'waiting') this.sampled = { at: performance.now(), drawn: this.player.drawn, bytes: this.counts.bytes }; // rates count from here
    this.setState('streaming', `${this.serial}: ${this.width}×${this.height}, played through ${this.player.name}`);
  }

  receive(data) {
    if (this.finished) return;
    this.counts.bytes += typeof data === 'string' ? data.length : data.byteLength;
    let chunks;
    try {
      chunks = this.wire === 'packets' ? this.readPacket(data) : this.readUnit(data);
    } catch (error) {
      this.end(`The video cannot be read: ${error.message}.`);
      return;
    }
    for (const chunk of chunks) this.deliver(chunk);
    // A picture went to the decoder incomplete: what refers to it is spoilt.
    if (this.assembler.needKey && this.counts.pictures > this.picturesBefore) this.awaitKey();
  }

  readUnit(data) {
    if (!(data instanceof ArrayBuffer)) return [];
    this.counts.units++;
    return this.assembler.push(new Uint8Array(data));
  }

  readPacket(data) {
    const message = readMessage(data);
    if (message.error) {
      if (typeof data === 'string') return []; // an event the page cannot read spoils no picture
      throw new Error(message.error);
    }
    if (message.kind === 'video') {
      const units = splitAnnexB(message.payload);
      this.counts.units += units.length;
      const chunks = this.assembler.packet(units);
      for (const chunk of chunks) chunk.pts = message.pts;
      return chunks;
    }
    if (message.kind === 'device') {
      this.emit('device', message.message);
    } else if (message.kind === 'audio') {
      this.keepSound(message);
      this.audio?.push(message);
      this.player.pushAudio?.(message);
      this.emit('audio', message);
    } else if (message.kind === 'event') {
      if (message.event.event === 'audio' && message.event.state === 'unavailable') this.player.audioUnavailable?.();
      this.emit('event', message.event);
    }
    return [];
  }

  // One picture to the player and the listeners. A picture sent again whole
  // (the plain wire's first picture of several slices) takes the place of its
  // first try: same number, the player starts again from it.
  deliver(chunk) {
    const at = performance.now();
    const replaces = Boolean(chunk.redo);
    if (chunk.key) clearTimeout(this.keyTimer);
    if (replaces) {
      this.player.restart();
      this.recent?.pop();
    }
    const picture = replaces ? this.counts.pictures - 1 : this.counts.pictures++;
    const decoding = this.player.push(chunk, picture) !== false;
    if (replaces) {
      const entry = this.timeline.at(-1);
      if (entry?.picture === picture) Object.assign(entry, { bytes: chunk.data.length, decoding });
    } else {
      this.note({ picture, bytes: chunk.data.length, arrivedAt: epochMs(at), decoding, shownAt: null, pts: chunk.pts ?? null });
    }
    this.keep(chunk, at);
    this.emit('picture', { chunk, at, replaces });
  }

  // Keeps the pictures since the last key picture, within bounds.
  keep(chunk, at) {
    if (chunk.key) {
      this.recent = [];
      this.recentBytes = 0;
      // The sound just before the key picture's PTS begins a recording with it.
      if (chunk.pts !== undefined) this.recentSound = this.recentSound.filter((entry) => entry.packet.pts >= chunk.pts - SOUND_BEFORE_KEY_US);
    }
    if (!this.recent) return;
    this.recent.push({ chunk, at });
    this.recentBytes += chunk.data.length;
    if (this.recent.length > RECENT_PICTURES || this.recentBytes > RECENT_BYTES) this.recent = null;
  }

  // The pictures a recording can begin with: from the last key picture on (empty: none kept).
  sinceKey() {
    return this.recent ? [...this.recent] : [];
  }

  keepSound(packet) {
    if (packet.config) {
      this.soundHead = packet;
      this.recentSound = [];
      return;
    }
    this.recentSound.push({ packet, at: performance.now() });
    if (this.recentSound.length > RECENT_SOUND) this.recentSound.shift();
  }

  // The sound a recording can begin with: [{ packet, at }], its config packet first.
  soundSinceKey() {
    if (!this.soundHead) return [];
    return [{ packet: this.soundHead, at: this.recentSound[0]?.at ?? performance.now() }, ...this.recentSound];
  }

  note(entry) {
    this.timeline.push(entry);
    if (this.timeline.length >= 2 * TIMELINE_LENGTH) this.timeline.splice(0, TIMELINE_LENGTH);
  }

  shown(picture, at) {
    const first = this.timeline[0]?.picture ?? 0;
    const entry = this.timeline[picture - first];
    if (entry?.picture === picture) {
      entry.shownAt = epochMs(at);
      this.audio?.pictureShown(entry.pts, at);
      this.emit('shown', { picture, at, pts: entry.pts });
    }
    this.streaming();
  }

  // Pictures up to the next key picture cannot be decoded: if none comes
  // soon, the stream is opened again (scrcpy has no message that asks for one).
  awaitKey() {
    this.assembler.waitForKey();
    if (this.keyTimer || this.finished) return;
    this.keyTimer = setTimeout(() => {
      this.keyTimer = 0;
      if (this.assembler.needKey) this.reopen('A picture could not be decoded; reopening the stream for a fresh key picture…');
    }, KEY_WAIT_MS);
  }

  reopen(text) {
    if (this.finished) return;
    clearTimeout(this.keyTimer);
    this.keyTimer = 0;
    // A stream that cannot be decoded however often it starts again is ended.
    const now = performance.now();
    this.reopenedAt = [...(this.reopenedAt ?? []), now].filter((at) => now - at < REOPEN_WINDOW_MS);
    if (this.reopenedAt.length > MAX_REOPENS) {
      this.end(`The video cannot be decoded: it failed ${MAX_REOPENS} times within a minute, each time after a fresh start.`);
      return;
    }
    this.counts.reopens++;
    this.socket.onclose = null;
    this.socket.close();
    this.player.restart();
    this.recent = [];
    this.connect(this.wire !== 'units');
    this.setState('reopening', text);
  }

  socketClosed(event) {
    if (!this.opened && this.offered) {
      // Perhaps a service from before the subprotocol: once more, plainly.
      this.connect(false);
      return;
    }
    this.closedBy = { code: event.code, reason: event.reason }; // for the page to explain
    const words = this.wire === 'packets' ? closeText(event.code, event.reason) : null;
    if (!this.opened && this.state === 'connecting') {
      this.end("The connection failed: the service refused the stream or does not answer. Look at the service's log.", 'failed');
    } else if (words) {
      this.end(words);
    } else if (event.code === 1006 && this.wire === 'packets') {
      this.end("The connection was lost: the host's service stopped, or the network went away.");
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
      wire: this.wire,
      width: this.width,
      height: this.height,
      ...this.counts,
      ...this.player.stats(),
      audio: this.audio?.stats() ?? this.player.audioStats?.() ?? null,
      drawn,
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
    this.emit('closed');
    this.finished = true;
    clearTimeout(this.keyTimer);
    this.socket.onclose = null;
    if (this.socket.readyState <= WebSocket.OPEN) this.socket.close();
    this.player.close();
    this.audio?.close();
  }
}
