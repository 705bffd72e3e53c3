// The audio worklet's jitter buffer: decoded samples in a fixed ring (one
// plane per channel, no allocation while playing), each run of samples with
// the PTS of its first one, so that whatever is played can say which moment
// of the device it is. Silence can be put in front of what is queued and
// samples can be dropped from its head: that is how the sound is moved
// against the picture. A cut is crossfaded, and sound after silence fades
// in, so neither clicks.

export const FADE_FRAMES = 64; // 1.3 ms at 48 kHz

export class SampleRing {
  // channels: planes; capacity: frames held at most (past it the oldest go);
  // rate: frames per second (for PTS in µs).
  constructor(channels, capacity, rate) {
    this.planes = Array.from({ length: channels }, () => new Float32Array(capacity));
    this.capacity = capacity;
    this.rate = rate;
    this.start = 0; // index in the planes of the oldest frame held
    this.count = 0; // frames held
    this.silence = 0; // frames of silence played before them
    this.readTotal = 0; // frames read from the ring since it began (the next one's number)
    this.writeTotal = 0;
    this.runs = []; // { at: number of the run's first frame, pts }, oldest first
    this.fadeIn = 0; // frames left of a fade-in (sound after silence)
    this.dry = false; // the last read ran out of samples
    this.counts = { written: 0, played: 0, dropped: 0, overflowed: 0, inserted: 0, underruns: 0 };
  }

  // Frames ahead of the next one played: silence and samples.
  get length() {
    return this.silence + this.count;
  }

  // Queues `frames` of each plane (planes[c] holds at least that many), the
  // first at `pts` µs.
  write(planes, frames, pts) {
    if (frames > this.capacity) {
      // More than the ring holds: only its end is kept.
      const skip = frames - this.capacity;
      this.counts.overflowed += skip;
      this.write(planes.map((plane) => plane.subarray(skip)), this.capacity, pts + (skip * 1e6) / this.rate);
      return;
    }
    const room = this.capacity - this.count;
    if (frames > room) {
      this.counts.overflowed += frames - room;
      this.skip(frames - room);
    }
    let at = (this.start + this.count) % this.capacity;
    let left = frames;
    let from = 0;
    while (left > 0) {
      const span = Math.min(left, this.capacity - at);
      this.planes.forEach((plane, c) => plane.set((planes[c] ?? planes[0]).subarray(from, from + span), at));
      at = (at + span) % this.capacity;
      from += span;
      left -= span;
    }
    this.runs.push({ at: this.writeTotal, pts });
    this.writeTotal += frames;
    this.count += frames;
    this.counts.written += frames;
  }

  // Fills `outputs` (one array per channel, all of one length): silence owed
  // first, then samples, then silence if the ring runs dry. Gives the offset
  // in `outputs` of the first sample played and its PTS (null: none played).
  read(outputs) {
    const frames = outputs[0].length;
    const quiet = Math.min(this.silence, frames);
    this.silence -= quiet;
    const played = Math.min(this.count, frames - quiet);
    for (const output of outputs) output.fill(0, 0, quiet);
    if (quiet) this.fadeIn = FADE_FRAMES;
    const pts = played ? this.ptsAt(this.readTotal) : null;
    let at = this.start;
    let done = 0;
    while (done < played) {
      const span = Math.min(played - done, this.capacity - at);
      outputs.forEach((output, c) => output.set(this.planes[Math.min(c, this.planes.length - 1)].subarray(at, at + span), quiet + done));
      at = (at + span) % this.capacity;
      done += span;
    }
    for (const output of outputs) output.fill(0, quiet + played);
    const fading = Math.min(this.fadeIn, played);
    for (let i = 0; i < fading; i++) {
      const gain = (FADE_FRAMES - this.fadeIn + i + 1) / (FADE_FRAMES + 1);
      for (const output of outputs) output[quiet + i] *= gain;
    }
    this.fadeIn -= fading;
    if (quiet + played < frames) {
      if (!this.dry) this.counts.underruns++;
      this.dry = true;
      this.fadeIn = FADE_FRAMES; // the sound stopped short: it comes back softly
    } else {
      this.dry = false;
    }
    this.skip(played);
    this.counts.played += played;
    return { offset: quiet, pts };
  }

  // Removes up to `frames` from the head of what is queued, silence first; gives how many went.
  drop(frames) {
    const quiet = Math.min(this.silence, frames);
    this.silence -= quiet;
    const samples = Math.min(this.count, frames - quiet);
    if (samples && this.count >= samples + FADE_FRAMES) this.crossfade(samples);
    this.skip(samples);
    this.counts.dropped += samples;
    return quiet + samples;
  }

  // Silence played before what is queued.
  insert(frames) {
    this.silence += frames;
    this.counts.inserted += frames;
  }

  // Forgets everything queued (a new stream of sound begins).
  clear() {
    this.skip(this.count);
    this.silence = 0;
  }

  // Blends the head's first frames into those `frames` later, which play next.
  crossfade(frames) {
    for (let i = 0; i < FADE_FRAMES; i++) {
      const after = (this.start + frames + i) % this.capacity;
      const before = (this.start + i) % this.capacity;
      const weight = (i + 1) / (FADE_FRAMES + 1);
      for (const plane of this.planes) plane[after] = plane[before] * (1 - weight) + plane[after] * weight;
    }
  }

  skip(frames) {
    this.start = (this.start + frames) % this.capacity;
    this.count -= frames;
    this.readTotal += frames;
    while (this.runs.length > 1 && this.runs[1].at <= this.readTotal) this.runs.shift();
    if (!this.count) this.runs = [];
  }

  // The PTS of frame number `index` (one held), from the run it belongs to.
  ptsAt(index) {
    const run = this.runs[0];
    return run.pts + ((index - run.at) * 1e6) / this.rate;
  }
}
