// The AudioWorklet processor that plays the device's sound: decoded samples
// come from the page through the port into the jitter buffer (audio_ring.js),
// and every few render quanta it tells the page which PTS it is playing at
// which frame of the context, and how full it is, so that the page can keep
// the sound beside the picture. The page moves the sound by asking it to drop
// samples or play silence first.
//
// Messages in: { samples: [Float32Array per channel], pts } (µs),
// { drop: frames }, { insert: frames }, { clear: true } (a new stream of sound),
// { close: true }. Out: { frame, pts, buffered, least, counts } (frame: the
// context frame at which the sample of that PTS is played; least: the
// fewest frames held in any quantum since the last report).

import { SampleRing } from './audio_ring.js';

const REPORT_EVERY = 8; // render quanta: about 21 ms at 48 kHz

class RelayAudioProcessor extends AudioWorkletProcessor {
  constructor(options) {
    super();
    const { channels = 2, capacity = sampleRate, startFrames = 0 } = options.processorOptions ?? {};
    this.ring = new SampleRing(channels, capacity, sampleRate);
    this.startFrames = startFrames; // held before the first sample plays, against jitter
    this.started = false;
    this.closed = false;
    this.quanta = 0;
    this.least = Infinity;
    this.heard = false; // the first sample played is reported at once
    this.port.onmessage = ({ data }) => this.message(data);
  }

  message(data) {
    if (data.samples) {
      this.ring.write(data.samples, data.samples[0].length, data.pts);
    } else if (data.drop) {
      this.ring.drop(data.drop);
    } else if (data.insert) {
      this.ring.insert(data.insert);
    } else if (data.clear) {
      this.ring.clear();
      this.started = false;
      this.heard = false;
    } else if (data.close) {
      this.closed = true;
    }
  }

  process(inputs, outputs) {
    if (this.closed) return false;
    const output = outputs[0];
    let played = null;
    if (!this.started && this.ring.length >= this.startFrames && this.ring.count) this.started = true;
    if (this.started) {
      const { offset, pts } = this.ring.read(output);
      if (pts !== null) played = { frame: currentFrame + offset, pts };
    } else {
      for (const channel of output) channel.fill(0);
    }
    this.least = Math.min(this.least, this.ring.length);
    const first = played !== null && !this.heard;
    if (first) this.heard = true;
    if (++this.quanta % REPORT_EVERY === 0 || first) {
      this.port.postMessage({ ...(played ?? { frame: currentFrame, pts: null }), buffered: this.ring.length, least: this.least, counts: { ...this.ring.counts } });
      this.least = Infinity;
    }
    return true;
  }
}

registerProcessor('relay-audio', RelayAudioProcessor);
