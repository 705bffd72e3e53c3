// The media timeline of our fragmented MP4 (live for MSE, a file for the
// recorder): each picture's sequence number, decode time and duration in
// ticks, one after the other without gaps, and where the key pictures are.

import { AUDIO_TIMESCALE, TIMESCALE } from './mp4.js';
import { SILENCE_SAMPLES } from './opus.js';

export const ticks = (ms) => Math.round((ms * TIMESCALE) / 1000);

// The media time (in a track's timescale) of a PTS (µs), counted from `base`.
export const ticksOf = (pts, base, timescale) => Math.round(((pts - base) * timescale) / 1e6);

// The sound's track must have no holes (a player stops at one) and its
// packets lie end to end, so a packet whose place by its PTS strays from the
// track's end by more than SLIP_MS is dropped (the sound got late) or
// silence packets go before it (the sound got early, or stopped).
export const SLIP_MS = 30;

// Where the next Opus packet goes: { at } (samples), with `silence` silence
// packets of SILENCE_SAMPLES before it (at then follows them), or { drop: true }.
//   next: where the sound's track ends (null before its first packet);
//   pts: where the packet's PTS puts it (samples from the track's start;
//     a first packet more than half a packet before the start is dropped).
export function placeAudio(next, pts) {
  if (next === null) return pts < -SILENCE_SAMPLES / 2 ? { drop: true } : { at: Math.max(0, pts), silence: 0 };
  const slip = Math.round((SLIP_MS * AUDIO_TIMESCALE) / 1000);
  if (next - pts > slip) return { drop: true };
  const silence = pts - next > slip ? Math.floor((pts - next) / SILENCE_SAMPLES) : 0;
  return { at: next + silence * SILENCE_SAMPLES, silence };
}

export class Timeline {
  constructor() {
    this.sequence = 0;
    this.next = 0; // decode time of the next picture
    this.keys = []; // decode times of the key pictures, oldest first
    this.newest = null; // { sequence, decodeTime, duration, key } of the last picture placed
  }

  // Places the next picture, lasting `duration` ticks (at least one); gives
  // what its moof says.
  place(key, duration) {
    const picture = { sequence: ++this.sequence, decodeTime: this.next, duration: Math.max(1, Math.round(duration)), key };
    if (key) this.keys.push(picture.decodeTime);
    this.next += picture.duration;
    this.newest = picture;
    return picture;
  }

  // Places the next picture at `decodeTime` (a track timed by PTS, whose
  // pictures may overlap: each lasts until the next one begins).
  placeAt(key, decodeTime, duration) {
    const picture = { sequence: ++this.sequence, decodeTime, duration, key };
    if (key) this.keys.push(decodeTime);
    this.next = decodeTime + duration;
    this.newest = picture;
    return picture;
  }

  // The last key picture at or before `time`, or null.
  keyAt(time) {
    return this.keys.findLast((key) => key <= time) ?? null;
  }

  // Forgets the key pictures before `time`.
  forget(time) {
    while (this.keys.length && this.keys[0] < time) this.keys.shift();
  }
}
