// Records the stream as received into MP4 files, without re-encoding: from
// the next key picture on, every picture as it came, timed by its arrival
// (a picture lasts until the next one arrives, the last one until the
// recording stops). New parameter sets (the device turned) end a file and
// start the next, so that every file has one picture size.

import { TIMESCALE, initSegment, mediaSegment } from './mp4.js';

const ticks = (ms) => Math.round((ms * TIMESCALE) / 1000);
// Pictures held as arrays before they are folded into a Blob, which the browser may keep on disk.
const FOLD_EVERY = 120;

const sameUnits = (a, b) => a.length === b.length && a.every((unit, i) => unit.length === b[i].length && unit.every((byte, j) => byte === b[i][j]));

export class Recorder {
  // onFile({ blob, startedAt, pictures, duration }) gets every finished file:
  // startedAt a Date, duration in seconds. Times given to push and stop are
  // performance.now() milliseconds.
  constructor(onFile) {
    this.onFile = onFile;
    this.file = null;
  }

  push(chunk, at) {
    const file = this.file;
    if (!file) {
      if (chunk.key) this.begin(chunk, at);
      return;
    }
    if (chunk.redo) {
      file.pending.chunk = chunk; // the same picture, now whole
      return;
    }
    if (chunk.key && !sameUnits(chunk.parameterSets, file.parameterSets)) {
      this.finish(at);
      this.begin(chunk, at);
      return;
    }
    this.write(at);
    file.pending = { chunk, at };
  }

  // Ends the file being written (if a key picture came since the start); true if it did.
  stop(at) {
    if (!this.file) return false;
    this.finish(at);
    return true;
  }

  begin(chunk, at) {
    this.file = {
      parameterSets: chunk.parameterSets,
      firstAt: at,
      startedAt: new Date(performance.timeOrigin + at),
      pending: { chunk, at },
      decodeTime: 0, // of the pending picture
      sequence: 0,
      parts: [],
      blobs: [],
    };
  }

  // The pending picture goes into the file, lasting until `at`.
  write(at) {
    const file = this.file;
    const { chunk } = file.pending;
    const end = Math.max(file.decodeTime + 1, ticks(at - file.firstAt));
    file.parts.push(mediaSegment({ sequence: ++file.sequence, decodeTime: file.decodeTime, duration: end - file.decodeTime, key: chunk.key, units: chunk.units }));
    file.decodeTime = end;
    if (file.parts.length >= FOLD_EVERY) {
      file.blobs.push(new Blob(file.parts));
      file.parts = [];
    }
  }

  finish(at) {
    this.write(at);
    const file = this.file;
    this.file = null;
    const [sps, ...pps] = file.parameterSets;
    const init = initSegment({ sps, pps, duration: file.decodeTime });
    this.onFile({
      blob: new Blob([init, ...file.blobs, ...file.parts], { type: 'video/mp4' }),
      startedAt: file.startedAt,
      pictures: file.sequence,
      duration: file.decodeTime / TIMESCALE,
    });
  }
}
