// One stream from one device: the WebSocket brings NAL units, the decoder
// turns them into pictures on the canvas, and control messages go back.

import { AccessUnitAssembler } from './access_units.js';
import { Renderer } from './renderer.js';

// Pictures waiting in the decoder beyond this mean it cannot keep up (a slow
// machine, a burst): a live screen then skips pictures up to the next key
// picture instead of falling further and further behind.
export const MAX_DECODE_QUEUE = 30;

const sameConfig = (a, b) =>
  a && b && a.codec === b.codec && a.codedWidth === b.codedWidth && a.codedHeight === b.codedHeight;

export class Stream {
  // listener.state(name, text) hears of every change: connecting, waiting,
  // streaming, ended, failed; listener.resize(width, height) of a new video size.
  // options.url: the ws: or wss: URL to open, which the page builds.
  constructor(serial, canvas, listener, options = {}) {
    this.serial = serial;
    this.listener = listener;
    this.state = null;
    this.finished = false;
    this.width = 0; // video size, known from the first picture on
    this.height = 0;
    this.openedAt = performance.now();
    this.connectedAt = null; // when the WebSocket opened
    this.counts = { bytes: 0, units: 0, decoded: 0, skipped: 0, configures: 0, maxDecodeQueue: 0 };
    this.sampled = { at: this.openedAt, drawn: 0, bytes: 0 };
    this.timestamp = 0;
    this.config = null;
    this.assembler = new AccessUnitAssembler();
    this.renderer = new Renderer(canvas, (width, height) => {
      this.width = width;
      this.height = height;
      listener.resize(width, height);
      if (this.state !== 'waiting') return;
      this.sampled = { at: performance.now(), drawn: 0, bytes: this.counts.bytes }; // rates count from here
      this.setState('streaming', `${serial}: ${width}×${height}`);
    });
    this.decoder = new VideoDecoder({
      output: (frame) => {
        this.counts.decoded++;
        this.renderer.draw(frame);
      },
      error: (error) => this.decoderFailed(error),
    });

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
    for (const chunk of chunks) this.decode(chunk);
  }

  decode(chunk) {
    if (this.decoder.state === 'closed') return;
    if (!chunk.key && this.decoder.decodeQueueSize > MAX_DECODE_QUEUE) {
      this.counts.skipped++;
      this.assembler.waitForKey(); // the pictures after a skipped one cannot be decoded
      return;
    }
    if (chunk.key) {
      const { codec, codedWidth, codedHeight } = chunk.sps;
      const config = { codec, codedWidth, codedHeight, optimizeForLatency: true };
      // A new size (the device rotated) or profile needs a new configuration.
      if (!sameConfig(config, this.config)) {
        this.config = config;
        this.decoder.configure(config);
        this.counts.configures++;
      }
    }
    // Timestamps only need to grow; arrival time in microseconds does.
    this.timestamp = Math.max(this.timestamp + 1, Math.round(performance.now() * 1000));
    this.decoder.decode(new EncodedVideoChunk({ type: chunk.key ? 'key' : 'delta', timestamp: this.timestamp, data: chunk.data }));
    this.counts.maxDecodeQueue = Math.max(this.counts.maxDecodeQueue, this.decoder.decodeQueueSize);
  }

  async decoderFailed(error) {
    const config = this.config;
    let text = `The video decoder failed: ${error.message}`;
    if (error.name === 'NotSupportedError' && config) {
      const { supported } = await VideoDecoder.isConfigSupported(config).catch(() => ({ supported: false }));
      if (!supported) text = `This browser cannot decode this H.264 video (${config.codec}, ${config.codedWidth}×${config.codedHeight}).`;
    }
    this.end(text);
  }

  socketClosed(event) {
    if (this.state === 'connecting') {
      this.end("The connection failed: the service refused the stream or does not answer. Look at the service's log.", 'failed');
    } else if (event.code === 1006) {
      // The service closes the TCP connection without a close frame.
      const early = this.renderer.drawn === 0 ? " before the first picture; the service's log says why" : '';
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
    const result = {
      fps: (this.renderer.drawn - this.sampled.drawn) / seconds,
      bitrate: ((this.counts.bytes - this.sampled.bytes) * 8) / seconds,
    };
    this.sampled = { at: now, drawn: this.renderer.drawn, bytes: this.counts.bytes };
    return result;
  }

  // Counters for the curious (and for the browser tests).
  stats() {
    const { firstDrawnAt, drawn, replaced } = this.renderer;
    return {
      serial: this.serial,
      state: this.state,
      width: this.width,
      height: this.height,
      ...this.counts,
      drawn,
      replaced,
      decodeQueueSize: this.decoder.state === 'closed' ? 0 : this.decoder.decodeQueueSize,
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
    this.finished = true;
    this.socket.onclose = null;
    if (this.socket.readyState <= WebSocket.OPEN) this.socket.close();
    if (this.decoder.state !== 'closed') this.decoder.close();
    this.renderer.close();
  }
}
