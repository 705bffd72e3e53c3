// Records the stream as received into MP4 files, without re-encoding: from a
// key picture on, every picture as it came, timed by its arrival (a picture
// lasts until the next one arrives, the last one until the recording stops).
// Each file is written out as it goes, to wherever openFile says. New
// parameter sets (the device turned) end a file and start the next, so that
// every file has one picture size; so does a file past its size limit, at
// its next key picture.

import { sameUnits } from './bytes.js';
import { TIMESCALE, initSegment, mediaSegment } from './mp4.js';
import { Timeline, ticks } from './timeline.js';

export class Recorder {
  // openFile({ startedAt, parameterSets }) gives where a file goes:
  //   { inPlace, limit, write(bytes), finish({ init, duration, pictures, next }) }
  // inPlace: the file takes a placeholder initialisation segment first and the
  // real one, of the same size, over it at the end (else the real one is given
  // to finish only); limit: bytes after which a new file begins at the next key
  // picture; finish's next: why the file ended ('stop', 'size' or 'rotation').
  // startedAt is a Date, duration in seconds; times given to push and stop
  // are performance.now() milliseconds.
  constructor(openFile) {
    this.openFile = openFile;
    this.file = null;
  }

  get recording() {
    return this.file !== null;
  }

  // replaces: the picture is the last one again, now whole.
  push(chunk, at, replaces = false) {
    const file = this.file;
    if (!file) {
      if (chunk.key) this.begin(chunk, at);
      return;
    }
    if (replaces) {
      file.pending.chunk = chunk;
      return;
    }
    if (chunk.key) {
      const next = !sameUnits(chunk.parameterSets, file.parameterSets) ? 'rotation' : file.bytes >= file.sink.limit ? 'size' : null;
      if (next) {
        this.finish(at, next);
        this.begin(chunk, at);
        return;
      }
    }
    this.write(at);
    file.pending = { chunk, at };
  }

  // Ends the file being written (if a key picture came since the start); true if it did.
  stop(at) {
    if (!this.file) return false;
    this.finish(at, 'stop');
    return true;
  }

  begin(chunk, at) {
    const [sps, ...pps] = chunk.parameterSets;
    const startedAt = new Date(performance.timeOrigin + at);
    const sink = this.openFile({ startedAt, parameterSets: chunk.parameterSets });
    this.file = { sps, pps, parameterSets: chunk.parameterSets, sink, firstAt: at, pending: { chunk, at }, timeline: new Timeline(), bytes: 0 };
    if (sink.inPlace) this.out(initSegment({ sps, pps, long: true }));
  }

  out(bytes) {
    this.file.bytes += bytes.length;
    this.file.sink.write(bytes);
  }

  // The pending picture goes into the file, lasting until `at`.
  write(at) {
    const { pending: { chunk }, timeline, firstAt } = this.file;
    const placed = timeline.place(chunk.key, ticks(at - firstAt) - timeline.next);
    this.out(mediaSegment({ ...placed, units: chunk.units }));
  }

  finish(at, next) {
    this.write(at);
    const { sps, pps, sink, timeline } = this.file;
    this.file = null;
    const duration = timeline.next;
    sink.finish({ init: initSegment({ sps, pps, duration, long: sink.inPlace }), duration: duration / TIMESCALE, pictures: timeline.sequence, next });
  }
}
