// Plays the device's sound on a WebCodecs page: each Opus packet goes to an
// AudioDecoder, its samples to the AudioWorklet processor (audio_worklet.js),
// whose small jitter buffer plays them. The processor says which PTS it plays
// at which frame of the AudioContext; the context says when that frame
// leaves the speakers. That is the sound's clock; each picture drawn and its
// PTS are the picture's. The sync rule (audio_sync.js) keeps the two within
// SYNC_LIMIT_MS of each other by dropping samples or playing silence, or by
// letting pictures wait for slower speakers, and lets the sound run free
// while no pictures come (a still screen sends none).

import { OPUS_RATE, parseOpusHead } from './opus.js';
import { MAX_HOLD_MS, PICTURE_WINDOW_MS, SYNC_LIMIT_MS, START_MS, pictureTime, syncStep, videoOffset } from './audio_sync.js';

const RING_SECONDS = 2;
const SYNC_HISTORY = 3000; // sync samples kept for the curious (a minute at one per report)
const MAX_DECODER_ERRORS = 3;
const LEAST_WINDOW_MS = 2000; // the buffer's low point is taken over this
const OFFSETS = 9; // the sound's clock is the median of this many reports
const FRESH_MS = 200; // a sound's clock older than this is not waited for (the sound stopped)
const SETTLE_MS = 100; // after a change, until it is heard and reported
const median = (values) => [...values].sort((a, b) => a - b)[values.length >> 1];

// One worklet module per context, loaded once.
const modules = new WeakMap();
export function loadWorklet(context) {
  if (!modules.has(context)) modules.set(context, context.audioWorklet.addModule(new URL('./audio_worklet.js', import.meta.url)));
  return modules.get(context);
}

export class AudioPlayer {
  // context: the page's AudioContext (at 48 kHz); output: the node the sound
  // goes to (the volume). events.failed(text): the sound cannot be played;
  // events.audible(), if given: whether anyone hears it (muted, no picture waits).
  constructor(context, output, events = {}) {
    this.context = context;
    this.output = output;
    this.events = events;
    this.decoder = null;
    this.head = null; // the OpusHead bytes of the current configuration
    this.node = null; // the worklet, once its module is loaded
    this.waiting = []; // messages for the worklet before it exists
    this.pictures = []; // { at, offset } of the pictures drawn lately
    this.holds = []; // { at, ms } how long the pictures decoded lately wait for the sound
    this.offsets = []; // { at, offset } of the sound's last reports
    this.leasts = []; // { at, ms } the buffer's low point in each report
    this.sync = []; // { at, error } while pictures and sound both play
    this.settleUntil = 0; // a correction takes effect before the next is judged
    this.clearedAt = 0; // when the buffer began again
    this.changedAt = -Infinity; // when the sound's clock last moved (pictures drawn before were timed by the old one)
    this.counts = { packets: 0, decoded: 0, decoderErrors: 0, drops: 0, inserts: 0, droppedMs: 0, insertedMs: 0 };
    this.firstHeardAt = null; // performance.now() when the first sample left the speakers
    this.last = null; // the processor's last report
    this.closed = false;
    this.failed = false;
    this.checked = false; // whether the browser was asked if it decodes the configuration
    // A secure page of a browser without them plays the picture alone.
    if (typeof AudioDecoder === 'undefined' || !context.audioWorklet) {
      queueMicrotask(() => this.fail('this browser has no WebCodecs AudioDecoder or AudioWorklet for it'));
      return;
    }
    loadWorklet(context).then(() => this.startNode(), (error) => this.fail(`the sound player did not load (${error.message})`));
  }

  startNode() {
    if (this.closed) return;
    this.node = new AudioWorkletNode(this.context, 'relay-audio', {
      numberOfInputs: 0,
      outputChannelCount: [2],
      processorOptions: { channels: 2, capacity: RING_SECONDS * OPUS_RATE, startFrames: (START_MS * OPUS_RATE) / 1000 },
    });
    this.node.port.onmessage = ({ data }) => this.report(data);
    this.node.connect(this.output);
    for (const [message, transfer] of this.waiting.splice(0)) this.node.port.postMessage(message, transfer);
  }

  post(message, transfer = []) {
    if (this.node) this.node.port.postMessage(message, transfer);
    else this.waiting.push([message, transfer]);
  }

  // One audio message of the stream: { config, pts, payload }.
  push({ config, pts, payload }) {
    if (this.closed || this.failed) return;
    if (config) {
      this.configure(payload);
      return;
    }
    this.counts.packets++;
    if (!this.decoder || this.decoder.state !== 'configured') return;
    try {
      this.decoder.decode(new EncodedAudioChunk({ type: 'key', timestamp: pts, data: payload }));
    } catch (error) {
      this.decoderFailed(this.decoder, error);
    }
  }

  // A config packet: a new stream of sound (the stream began or was opened again).
  configure(payload) {
    const head = parseOpusHead(payload);
    if (head.error) {
      this.fail(head.error);
      return;
    }
    this.head = payload.slice();
    this.newDecoder();
    this.post({ clear: true });
    this.pictures = [];
    this.offsets = [];
    this.leasts = [];
    this.settleUntil = 0;
    this.clearedAt = performance.now();
    this.changedAt = this.clearedAt;
  }

  newDecoder() {
    if (this.decoder && this.decoder.state !== 'closed') this.decoder.close();
    const config = { codec: 'opus', sampleRate: OPUS_RATE, numberOfChannels: parseOpusHead(this.head).channels, description: this.head };
    const decoder = new AudioDecoder({
      output: (data) => this.decoded(data),
      error: (error) => this.decoderFailed(decoder, error),
    });
    this.decoder = decoder;
    try {
      decoder.configure(config);
    } catch (error) {
      this.fail(`this browser cannot decode the phone's Opus sound (${error.message})`);
      return;
    }
    if (this.checked) return;
    this.checked = true; // once: a browser that cannot decode it says so
    AudioDecoder.isConfigSupported(config).then(({ supported }) => {
      if (!supported) this.fail("this browser cannot decode the phone's Opus sound");
    }, () => {});
  }

  decoded(data) {
    if (this.closed) {
      data.close();
      return;
    }
    this.counts.decoded++;
    const planes = [];
    for (let c = 0; c < Math.min(data.numberOfChannels, 2); c++) {
      const plane = new Float32Array(data.numberOfFrames);
      data.copyTo(plane, { planeIndex: c, format: 'f32-planar' });
      planes.push(plane);
    }
    const pts = data.timestamp;
    data.close();
    this.post({ samples: planes, pts }, planes.map((plane) => plane.buffer));
  }

  // Opus packets stand alone: a decoder that failed is replaced, and the next packet plays.
  decoderFailed(decoder, error) {
    if (decoder !== this.decoder || this.closed) return;
    this.counts.decoderErrors++;
    if (this.counts.decoderErrors > MAX_DECODER_ERRORS) {
      this.fail(`the sound cannot be decoded (${error.message})`);
      return;
    }
    this.newDecoder();
  }

  // A picture is on the screen: at (performance.now()) and its PTS (µs) give the picture's clock.
  pictureShown(pts, at) {
    if (pts === null || pts === undefined) return;
    this.pictures.push({ at, offset: at - pts / 1000 });
    while (this.pictures.length && at - this.pictures[0].at > PICTURE_WINDOW_MS) this.pictures.shift();
  }

  // The sound's clock (offset from PTS to when it is heard), or null while it
  // does not play, is not heard, or the page is hidden.
  audioOffset(now) {
    const newest = this.offsets.at(-1);
    if (!newest || now - newest.at > FRESH_MS || this.failed || this.closed) return null;
    if (globalThis.document?.hidden || this.events.audible?.() === false) return null;
    return median(this.offsets.map((entry) => entry.offset));
  }

  // When a picture of this PTS, decoded now, should be drawn (null: at once).
  pictureTime(pts) {
    const now = performance.now();
    const at = pictureTime(pts, this.audioOffset(now), now);
    this.holds.push({ at: now, ms: at === null ? 0 : at - now });
    while (this.holds.length && now - this.holds[0].at > PICTURE_WINDOW_MS) this.holds.shift();
    return at;
  }

  // The processor's report: which PTS it played at which context frame, and how full it is.
  report(data) {
    if (this.closed) return;
    this.last = data;
    if (data.pts === null) return;
    const stamp = this.context.getOutputTimestamp();
    if (!stamp.performanceTime) return; // the context has not played yet
    const heardAt = stamp.performanceTime + (data.frame / this.context.sampleRate - stamp.contextTime) * 1000;
    const now = performance.now();
    if (this.firstHeardAt === null) {
      this.firstHeardAt = heardAt;
      this.changedAt = now; // pictures drawn from now on wait for the sound
    }
    const audio = heardAt - data.pts / 1000;
    this.offsets.push({ at: now, offset: audio });
    if (this.offsets.length > OFFSETS) this.offsets.shift();
    this.leasts.push({ at: now, ms: (data.least * 1000) / OPUS_RATE });
    while (now - this.leasts[0].at > LEAST_WINDOW_MS) this.leasts.shift();
    // A picture decoded before a change may wait up to MAX_HOLD_MS by the old clock.
    const video = videoOffset(this.pictures, now, this.changedAt + MAX_HOLD_MS);
    const error = video === null ? null : audio - video;
    if (error !== null) {
      this.sync.push({ at: heardAt, error });
      if (this.sync.length > SYNC_HISTORY) this.sync.splice(0, this.sync.length - SYNC_HISTORY);
    }
    // A correction is judged once it is heard, and the buffer's low point once it was watched a while.
    if (now < this.settleUntil) return;
    // No picture since the last change: the screen may be still, or pictures
    // timed by the old clock are still being drawn; a whole window tells.
    if (video === null && now - this.changedAt < PICTURE_WINDOW_MS) return;
    const watched = now - this.clearedAt >= LEAST_WINDOW_MS;
    const leastMs = watched ? Math.min(...this.leasts.map((entry) => entry.ms)) : 0;
    const holdMs = this.holds.length ? median(this.holds.map((entry) => entry.ms)) : 0;
    const step = syncStep({ errorMs: error, leastMs, holdMs });
    const ms = step.dropMs ?? -(step.insertMs ?? 0);
    if (!ms) return;
    this.post(ms > 0 ? { drop: Math.round((ms * OPUS_RATE) / 1000) } : { insert: Math.round((-ms * OPUS_RATE) / 1000) });
    if (ms > 0) {
      this.counts.drops++;
      this.counts.droppedMs += ms;
    } else {
      this.counts.inserts++;
      this.counts.insertedMs -= ms;
    }
    // What was measured before the change is moved by it.
    for (const entry of this.leasts) entry.ms -= ms;
    for (const entry of this.offsets) entry.offset -= ms;
    this.changedAt = now;
    this.settleUntil = now + SETTLE_MS;
  }

  fail(text) {
    if (this.failed || this.closed) return;
    this.failed = true;
    this.events.failed?.(text);
    this.stop();
  }

  stats() {
    const errors = this.sync.map((sample) => sample.error);
    return {
      ...this.counts,
      // The worklet's buffer, in frames: written, played, dropped, overflowed, inserted; and its underruns.
      buffer: this.last?.counts ?? null,
      bufferedMs: this.last ? (this.last.buffered * 1000) / OPUS_RATE : 0,
      firstHeardAt: this.firstHeardAt,
      syncSamples: errors.length,
      syncLimitMs: SYNC_LIMIT_MS,
      failed: this.failed,
    };
  }

  stop() {
    if (this.decoder && this.decoder.state !== 'closed') this.decoder.close();
    if (this.node) {
      this.node.port.postMessage({ close: true });
      this.node.disconnect();
    }
  }

  close() {
    if (this.closed) return;
    this.stop();
    this.closed = true;
  }
}
