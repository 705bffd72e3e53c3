// The media timeline of our fragmented MP4 (live for MSE, a file for the
// recorder): each picture's sequence number, decode time and duration in
// ticks, one after the other without gaps, and where the key pictures are.

import { TIMESCALE } from './mp4.js';

export const ticks = (ms) => Math.round((ms * TIMESCALE) / 1000);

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
