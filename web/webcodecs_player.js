// Plays pictures through a WebCodecs VideoDecoder onto a canvas.
//
// Every picture that can be decoded is decoded: a phone sends a key picture
// only every few seconds, so a picture left out would spoil the screen until
// the next one. A page that falls behind (a slow start, a busy main thread)
// catches up by drawing fewer pictures: the frames decoded while more wait
// are kept for the next animation frame, each replacing the one before, and
// only the newest is drawn. A decoder that stays behind says so (slow()), and
// so does one that fails on a picture (undecodable()).

import { Renderer } from './renderer.js';

// Behind by more than a second's worth of pictures for this long: the
// decoder cannot keep up with what is asked of it.
export const SLOW_FOR_MS = 3000;

const sameConfig = (a, b) =>
  a && b && a.codec === b.codec && a.codedWidth === b.codedWidth && a.codedHeight === b.codedHeight;

export class WebCodecsPlayer {
  // events: resize(width, height), shown(picture, at), failed(text) (this
  // browser cannot play the stream), undecodable(text) (the decoder failed
  // on a picture; pictures up to the next key picture cannot be decoded),
  // slow() (the decoder stays behind); drawAt(pts), if given: when a
  // picture of that PTS should be drawn (performance.now() ms), so that it
  // shows with its sound, or null for at once.
  constructor(canvas, events) {
    this.name = 'WebCodecs';
    this.events = events;
    this.counts = { decoded: 0, configures: 0, maxDecodeQueue: 0, decoderErrors: 0, held: 0 };
    this.config = null;
    this.timestamp = 0;
    this.inDecoder = new Map(); // chunk timestamp -> { picture, pts }, until its frame comes out
    this.arrivals = []; // performance.now() of the pictures of the last second
    this.behindSince = null;
    this.renderer = new Renderer(canvas, events.resize, events.shown);
    this.decoder = this.newDecoder();
  }

  newDecoder() {
    const decoder = new VideoDecoder({
      output: (frame) => this.output(frame),
      error: (error) => this.decoderFailed(decoder, error),
    });
    return decoder;
  }

  get drawn() {
    return this.renderer.drawn;
  }

  get firstDrawnAt() {
    return this.renderer.firstDrawnAt;
  }

  output(frame) {
    this.counts.decoded++;
    // Timestamps grow: pictures before this one that gave no frame never will.
    let picture = null;
    let pts = null;
    for (const [timestamp, entry] of this.inDecoder) {
      if (timestamp > frame.timestamp) break;
      this.inDecoder.delete(timestamp);
      if (timestamp === frame.timestamp) ({ picture, pts } = entry);
    }
    const at = this.events.drawAt?.(pts) ?? null;
    if (at !== null || this.renderer.scheduled.length) {
      this.renderer.later(frame, picture, at ?? 0);
    } else if (this.inDecoder.size > 0) {
      this.counts.held++;
      this.renderer.hold(frame, picture);
    } else {
      this.renderer.draw(frame, picture);
    }
  }

  // Gives the decoder a picture; false when it cannot take one now.
  push(chunk, picture) {
    const decoder = this.decoder;
    if (decoder.state === 'closed') return false;
    if (chunk.key) {
      const { codec, codedWidth, codedHeight } = chunk.sps;
      const config = { codec, codedWidth, codedHeight, optimizeForLatency: true };
      // A new size (the device rotated) or profile needs a new configuration.
      if (!sameConfig(config, this.config)) {
        this.config = config;
        decoder.configure(config);
        this.counts.configures++;
      }
    } else if (!this.config) {
      return false; // a new decoder starts at a key picture
    }
    // Timestamps only need to grow; arrival time in microseconds does.
    const now = performance.now();
    this.timestamp = Math.max(this.timestamp + 1, Math.round(now * 1000));
    this.inDecoder.set(this.timestamp, { picture, pts: chunk.pts ?? null });
    decoder.decode(new EncodedVideoChunk({ type: chunk.key ? 'key' : 'delta', timestamp: this.timestamp, data: chunk.data }));
    this.counts.maxDecodeQueue = Math.max(this.counts.maxDecodeQueue, decoder.decodeQueueSize);
    this.watch(now);
    return true;
  }

  // Notes how far behind the decoder is, at each picture.
  watch(now) {
    this.arrivals.push(now);
    while (now - this.arrivals[0] > 1000) this.arrivals.shift();
    // A hidden tab's decoder may be held back by the browser: that is no slowness.
    if (this.inDecoder.size <= Math.max(this.arrivals.length, 2) || globalThis.document?.hidden) {
      this.behindSince = null;
    } else if (this.behindSince === null) {
      this.behindSince = now;
    } else if (now - this.behindSince >= SLOW_FOR_MS && !this.saidSlow) {
      this.saidSlow = true; // once: the page opens a lighter stream
      this.events.slow();
    }
  }

  // The stream starts again from its next key picture (reopened, or its first
  // picture sent again whole): what the decoder holds is dropped.
  restart() {
    if (this.decoder.state === 'closed') this.decoder = this.newDecoder();
    else this.decoder.reset();
    this.config = null;
    this.inDecoder.clear();
    this.behindSince = null;
  }

  async decoderFailed(decoder, error) {
    if (decoder !== this.decoder) return;
    const config = this.config;
    this.counts.decoderErrors++;
    if (error.name === 'NotSupportedError' && config) {
      const { supported } = await VideoDecoder.isConfigSupported(config).catch(() => ({ supported: false }));
      if (!supported) {
        this.events.failed(`This browser cannot decode this H.264 video (${config.codec}, ${config.codedWidth}×${config.codedHeight}).`);
        return;
      }
    }
    // A failed decoder is closed: a new one waits for a key picture.
    if (decoder.state !== 'closed') decoder.close();
    this.restart();
    this.events.undecodable(`The video decoder failed: ${error.message}`);
  }

  stats() {
    return {
      ...this.counts,
      replaced: this.renderer.replaced,
      decodeQueueSize: this.decoder.state === 'closed' ? 0 : this.decoder.decodeQueueSize,
      inDecoder: this.inDecoder.size,
    };
  }

  close() {
    if (this.decoder.state !== 'closed') this.decoder.close();
    this.renderer.close();
  }
}
