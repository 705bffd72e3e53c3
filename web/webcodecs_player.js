// Plays pictures through a WebCodecs VideoDecoder onto a canvas.

import { Renderer } from './renderer.js';

// Pictures waiting in the decoder beyond this mean it cannot keep up (a slow
// machine, a burst): a live screen then skips pictures up to the next key
// picture instead of falling further and further behind.
export const MAX_DECODE_QUEUE = 30;

const sameConfig = (a, b) =>
  a && b && a.codec === b.codec && a.codedWidth === b.codedWidth && a.codedHeight === b.codedHeight;

export class WebCodecsPlayer {
  // events: resize(width, height), shown(picture, at), failed(text), needKey()
  // (pictures up to the next key picture cannot be decoded).
  constructor(canvas, events) {
    this.name = 'WebCodecs';
    this.events = events;
    this.counts = { decoded: 0, skipped: 0, configures: 0, maxDecodeQueue: 0 };
    this.config = null;
    this.timestamp = 0;
    this.pictures = new Map(); // chunk timestamp -> picture number, until drawn
    this.renderer = new Renderer(canvas, events.resize, (frame, at) => {
      // Pictures replaced before drawing are forgotten with it (timestamps grow).
      for (const [timestamp, picture] of this.pictures) {
        if (timestamp > frame.timestamp) break;
        this.pictures.delete(timestamp);
        if (timestamp === frame.timestamp) events.shown(picture, at);
      }
    });
    this.decoder = new VideoDecoder({
      output: (frame) => {
        this.counts.decoded++;
        this.renderer.draw(frame);
      },
      error: (error) => this.decoderFailed(error),
    });
  }

  get drawn() {
    return this.renderer.drawn;
  }

  get firstDrawnAt() {
    return this.renderer.firstDrawnAt;
  }

  push(chunk, picture) {
    const decoder = this.decoder;
    if (decoder.state === 'closed') return;
    if (!chunk.key && decoder.decodeQueueSize > MAX_DECODE_QUEUE) {
      this.counts.skipped++;
      this.events.needKey(); // the pictures after a skipped one cannot be decoded
      return;
    }
    if (chunk.redo) {
      // The picture went in without all its slices: start again from it, whole.
      decoder.reset();
      this.config = null;
      this.pictures.clear();
    }
    if (chunk.key) {
      const { codec, codedWidth, codedHeight } = chunk.sps;
      const config = { codec, codedWidth, codedHeight, optimizeForLatency: true };
      // A new size (the device rotated) or profile needs a new configuration.
      if (!sameConfig(config, this.config)) {
        this.config = config;
        decoder.configure(config);
        this.counts.configures++;
      }
    }
    // Timestamps only need to grow; arrival time in microseconds does.
    this.timestamp = Math.max(this.timestamp + 1, Math.round(performance.now() * 1000));
    this.pictures.set(this.timestamp, picture);
    decoder.decode(new EncodedVideoChunk({ type: chunk.key ? 'key' : 'delta', timestamp: this.timestamp, data: chunk.data }));
    this.counts.maxDecodeQueue = Math.max(this.counts.maxDecodeQueue, decoder.decodeQueueSize);
  }

  async decoderFailed(error) {
    const config = this.config;
    let text = `The video decoder failed: ${error.message}`;
    if (error.name === 'NotSupportedError' && config) {
      const { supported } = await VideoDecoder.isConfigSupported(config).catch(() => ({ supported: false }));
      if (!supported) text = `This browser cannot decode this H.264 video (${config.codec}, ${config.codedWidth}×${config.codedHeight}).`;
    }
    this.events.failed(text);
  }

  stats() {
    return {
      ...this.counts,
      replaced: this.renderer.replaced,
      decodeQueueSize: this.decoder.state === 'closed' ? 0 : this.decoder.decodeQueueSize,
    };
  }

  close() {
    if (this.decoder.state !== 'closed') this.decoder.close();
    this.renderer.close();
  }
}
