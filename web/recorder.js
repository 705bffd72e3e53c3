// Records the stream as received into MP4 files, without re-encoding: from a
// key picture on, every picture as it came, timed by its arrival (a picture
// lasts until the next one arrives, the last one until the recording stops).
// Each file is written out as it goes, to wherever openFile says. New
// parameter sets (the device turned) end a file and start the next, so that
// every file has one picture size; so does a file past its size limit, at
// its next key picture.
//
// With the device's sound (its OpusHead known when the file begins), the
// file has an Opus track beside the video, and both are timed by their PTS,
// so that they stay together however the network delayed them: a picture
// lasts until the next one's PTS, the last one until the stop, and the Opus
// packets lie end to end from the first picture's PTS on (timeline.js).

import { sameUnits } from './bytes.js';
import { AUDIO_TIMESCALE, TIMESCALE, audioSegment, initSegment, mediaSegment } from './mp4.js';
import { SILENCE_PACKET, SILENCE_SAMPLES, packetSamples, parseOpusHead } from './opus.js';
import { Timeline, placeAudio, ticks, ticksOf } from './timeline.js';

// Opus packets gathered into one fragment at most (a still screen writes no pictures between them).
const AUDIO_RUN = 50;
// The last packets, kept for a file that begins: the sound of its first
// moments may have come before its key picture (the picture took longer).
const EARLY_PACKETS = 10;

export class Recorder {
  // openFile({ startedAt, parameterSets }) gives where a file goes:
  //   { inPlace, limit, write(bytes), finish({ init, duration, pictures, next, audio }) }
  // inPlace: the file takes a placeholder initialisation segment first and the
  // real one, of the same size, over it at the end (else the real one is given
  // to finish only); limit: bytes after which a new file begins at the next key
  // picture; finish's next: why the file ended ('stop', 'size' or 'rotation');
  // audio: the sound's duration in seconds, or null for a file without sound.
  // startedAt is a Date, duration in seconds; times given to push and stop
  // are performance.now() milliseconds.
  constructor(openFile) {
    this.openFile = openFile;
    this.file = null;
    this.head = null; // the sound's OpusHead (fields), once its config packet came
    this.early = []; // the last packets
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
        this.finish(at, next, chunk);
        this.begin(chunk, at);
        return;
      }
    }
    this.write(at, chunk);
    file.pending = { chunk, at };
  }

  // One audio message of the stream: { config, pts, payload }. The sound
  // goes into files that begin after its config packet.
  pushAudio({ config, pts, payload }) {
    if (config) {
      const head = parseOpusHead(payload);
      this.head = head.error ? null : head;
      return;
    }
    this.early.push({ pts, payload });
    if (this.early.length > EARLY_PACKETS) this.early.shift();
    if (this.file) this.place(pts, payload);
  }

  place(pts, payload) {
    const sound = this.file.sound;
    if (!sound) return;
    const place = placeAudio(sound.next, ticksOf(pts, this.file.firstPts, AUDIO_TIMESCALE));
    if (place.drop) return;
    for (let i = 0; i < place.silence; i++) this.queueAudio(SILENCE_PACKET, SILENCE_SAMPLES);
    this.queueAudio(payload, packetSamples(payload) || SILENCE_SAMPLES, place.at);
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
    // By PTS with sound; a stream without PTS (the plain wire) has no sound.
    const sound = this.head && chunk.pts !== undefined && chunk.pts !== null
      ? { head: this.head, next: null, run: null }
      : null;
    this.file = {
      sps, pps, parameterSets: chunk.parameterSets, sink, firstAt: at, firstPts: chunk.pts, pending: { chunk, at },
      timeline: new Timeline(), bytes: 0, sound, fragments: 0,
    };
    if (sink.inPlace) this.out(initSegment({ sps, pps, audio: this.audioTrack(), long: true }));
    for (const { pts, payload } of this.early) this.place(pts, payload);
  }

  audioTrack() {
    const sound = this.file.sound;
    return sound ? { head: sound.head, duration: sound.next ?? 0 } : null;
  }

  out(bytes) {
    this.file.bytes += bytes.length;
    this.file.sink.write(bytes);
  }

  // The pending picture goes into the file, lasting until `at`, or with
  // sound until the next picture's PTS (the stop is `at` on the device's
  // clock, which the first picture's arrival and PTS tell).
  write(at, next = null) {
    const { pending: { chunk }, timeline, firstAt, firstPts, sound } = this.file;
    const end = sound && next ? ticksOf(next.pts, firstPts, TIMESCALE) : ticks(at - firstAt);
    const placed = timeline.place(chunk.key, end - timeline.next);
    this.out(mediaSegment({ ...placed, sequence: ++this.file.fragments, units: chunk.units }));
    this.flushAudio();
  }

  // Gathers an Opus packet into the run of the next audio fragment (at: where it goes, if known).
  queueAudio(packet, samples, at) {
    const sound = this.file.sound;
    if (!sound.run) sound.run = { decodeTime: at ?? sound.next ?? 0, packets: [], durations: [] };
    sound.run.packets.push(packet);
    sound.run.durations.push(samples);
    sound.next = sound.run.decodeTime + sound.run.durations.reduce((sum, d) => sum + d, 0);
    if (sound.run.packets.length >= AUDIO_RUN) this.flushAudio();
  }

  flushAudio() {
    const sound = this.file.sound;
    if (!sound?.run) return;
    this.out(audioSegment({ sequence: ++this.file.fragments, ...sound.run }));
    sound.run = null;
  }

  finish(at, next, nextChunk = null) {
    this.write(at, nextChunk);
    const { sps, pps, sink, timeline, sound } = this.file;
    const audio = this.audioTrack();
    this.file = null;
    const duration = timeline.next;
    sink.finish({
      init: initSegment({ sps, pps, audio, duration, long: sink.inPlace }),
      duration: duration / TIMESCALE,
      pictures: timeline.sequence,
      next,
      audio: sound ? (sound.next ?? 0) / AUDIO_TIMESCALE : null,
    });
  }
}
