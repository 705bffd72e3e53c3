// Plays pictures through Media Source Extensions on a <video>, for browsers
// (or insecure pages) without WebCodecs: each picture becomes a fragment of
// our own MP4 stream, appended as it arrives.
//
// Live, not a recording: the media timeline is ours, each picture starting
// where the one before ends, so it has no gaps (at a jump in time the player
// would drop pictures up to the next key picture, and a screen at rest sends
// nothing for seconds). A picture lasts 0.7 of the recent interval between
// arrivals: the player then waits at the end of what it has and shows each
// picture as soon as it is decoded, and after a delay its clock, running
// ahead of the arrivals, catches up by itself. Much shorter durations make
// Chromium drop pictures and resume late after each wait; full ones let it
// fall behind at the first late picture.

import { TIMESCALE, initSegment, mediaSegment, mimeType } from './mp4.js';

const DURATION_SHARE = 0.7;
const INTERVALS = 15; // arrivals the interval is the median of
const MIN_TICKS = TIMESCALE / 250;
const MAX_TICKS = TIMESCALE / 2;
const FIRST_TICKS = TIMESCALE / 50; // until intervals are known
const REFRESH_TICKS = TIMESCALE / 50; // a display refresh, at 50 Hz or faster
// A picture not shown this long after it arrived means the player has fallen
// behind (a hidden tab, a slow decoder): it jumps to the newest picture.
export const MAX_LAG_MS = 1000;
// Buffered pictures before the key picture the player is at go, once a second.
const TRIM_EVERY_MS = 1000;
const MAX_WAITING = 1000; // pictures remembered until shown

const sameUnits = (a, b) => a && b && a.length === b.length && a.every((unit, i) => unit.length === b[i].length && unit.every((byte, j) => byte === b[i][j]));

// The page's screen as a <video> instead of a canvas, with the same id and label.
export function videoScreen(canvas) {
  const video = document.createElement('video');
  for (const name of ['id', 'tabindex', 'aria-label']) video.setAttribute(name, canvas.getAttribute(name));
  video.muted = true;
  video.playsInline = true;
  video.disablePictureInPicture = true;
  video.disableRemotePlayback = true;
  canvas.replaceWith(video);
  return video;
}

export class MsePlayer {
  // events: resize(width, height), shown(picture, at), failed(text).
  constructor(video, events) {
    this.name = 'MSE';
    this.video = video;
    this.events = events;
    this.source = new MediaSource();
    this.url = URL.createObjectURL(this.source);
    this.buffer = null;
    this.mime = null; // of the SourceBuffer
    this.queue = []; // { bytes, mime? } waiting for the SourceBuffer (mime: an initialisation segment)
    this.parameterSets = null; // of the last initialisation segment
    this.sequence = 0;
    this.decodeTime = 0; // ticks of the next picture
    this.keys = []; // { time, arrivedAt } of key pictures, oldest first
    this.pictures = new Map(); // decode time -> { picture, arrivedAt }, until shown
    this.newest = null; // arrival time of the newest picture
    this.newestTime = 0; // and its decode time
    this.intervals = []; // the last INTERVALS times between arrivals
    this.duration = FIRST_TICKS; // of the newest picture
    this.trimmedAt = 0;
    this.trimmedTo = 0; // ticks before which nothing is buffered
    this.drawn = 0;
    this.firstDrawnAt = null;
    this.counts = { decoded: 0, configures: 0, jumps: 0, trims: 0 };
    this.closed = false;

    this.source.addEventListener('sourceopen', () => this.pump());
    this.onResize = () => video.videoWidth && events.resize(video.videoWidth, video.videoHeight);
    this.onError = () => this.fail(video.error?.message || `media error ${video.error?.code}`);
    this.onResume = () => this.resumed();
    video.addEventListener('resize', this.onResize);
    video.addEventListener('error', this.onError);
    video.addEventListener('play', this.onResume);
    document.addEventListener('visibilitychange', this.onResume);
    video.src = this.url;
    this.frameCallback = video.requestVideoFrameCallback((now, metadata) => this.presented(metadata));
  }

  push(chunk, picture) {
    if (this.closed) return;
    const arrivedAt = performance.now();
    // A player waiting at the end of what it has stops its clock anywhere in
    // the last display refresh before that end, or a few ms past it, and then
    // drops a picture that begins within that refresh as late, waiting on for
    // the next one (a second, at one picture a second): the picture begins a
    // refresh after the clock instead (a gap that small is no jump in time).
    const video = this.video;
    if (this.sequence && video.readyState <= HTMLMediaElement.HAVE_CURRENT_DATA) {
      const start = Math.ceil(video.currentTime * TIMESCALE) + REFRESH_TICKS;
      // A gap longer than the last picture is a jump in time: pictures up to the next key would go.
      const latest = 2 * this.decodeTime - this.newestTime - 1;
      this.decodeTime = Math.min(Math.max(this.decodeTime, start), latest);
    }
    if (chunk.key) {
      // A rotation (or any new parameter sets) needs a new initialisation segment.
      if (!sameUnits(chunk.parameterSets, this.parameterSets)) {
        this.parameterSets = chunk.parameterSets;
        const [sps, ...pps] = chunk.parameterSets;
        this.queue.push({ bytes: initSegment({ sps, pps }), mime: mimeType(chunk.sps.codec) });
        this.counts.configures++;
      }
      this.keys.push({ time: this.decodeTime, arrivedAt });
    }
    const duration = this.pictureTicks(arrivedAt);
    const segment = mediaSegment({ sequence: ++this.sequence, decodeTime: this.decodeTime, duration, key: chunk.key, units: chunk.units });
    this.queue.push({ bytes: segment });
    this.pictures.set(this.decodeTime, { picture, arrivedAt });
    if (this.pictures.size > MAX_WAITING) this.pictures.delete(this.pictures.keys().next().value); // a hidden tab shows nothing
    this.newest = arrivedAt;
    this.newestTime = this.decodeTime;
    this.decodeTime += duration;
    this.pump();
  }

  // How long a picture arriving now lasts on the media timeline.
  pictureTicks(arrivedAt) {
    if (this.newest === null || arrivedAt === this.newest) return this.duration;
    this.intervals.push(arrivedAt - this.newest);
    if (this.intervals.length > INTERVALS) this.intervals.shift();
    const median = [...this.intervals].sort((a, b) => a - b)[this.intervals.length >> 1];
    const ticks = Math.round((median * DURATION_SHARE * TIMESCALE) / 1000);
    this.duration = Math.min(Math.max(ticks, MIN_TICKS), MAX_TICKS);
    return this.duration;
  }

  // Appends what is queued, in one go up to a change of codec.
  pump() {
    if (this.closed || this.source.readyState !== 'open' || this.buffer?.updating || !this.queue.length) return;
    try {
      const first = this.queue[0];
      if (!this.buffer) {
        this.buffer = this.source.addSourceBuffer(first.mime);
        this.mime = first.mime;
        this.buffer.addEventListener('updateend', () => this.updated());
      } else if (first.mime && first.mime !== this.mime) {
        this.buffer.changeType(first.mime);
        this.mime = first.mime;
      }
      let count = 1;
      while (count < this.queue.length && (!this.queue[count].mime || this.queue[count].mime === this.mime)) count++;
      const parts = this.queue.splice(0, count).map((item) => item.bytes);
      const bytes = new Uint8Array(parts.reduce((sum, part) => sum + part.length, 0));
      let at = 0;
      for (const part of parts) {
        bytes.set(part, at);
        at += part.length;
      }
      this.buffer.appendBuffer(bytes);
      this.counts.decoded += parts.length;
    } catch (error) {
      this.fail(error.message);
    }
  }

  updated() {
    if (this.closed) return;
    const video = this.video;
    if (video.paused && !this.playing) {
      this.playing = true;
      video.play().catch(() => {});
    }
    this.keepLive();
    if (!this.buffer.updating) this.trim();
    this.pump();
  }

  // Jumps to the newest picture when the oldest one not shown yet arrived
  // long ago (the player decodes from the key picture before it, without
  // showing those). Counted from that arrival, not from the last picture
  // shown: at one picture a second every new picture comes a second after it.
  keepLive() {
    const video = this.video;
    const waiting = this.pictures.values().next().value;
    if (!this.keys.length || video.seeking || !waiting || performance.now() - waiting.arrivedAt < MAX_LAG_MS) return;
    if (video.currentTime * TIMESCALE >= this.newestTime) return;
    this.jump();
  }

  jump() {
    this.video.currentTime = (this.newestTime + this.duration / 2) / TIMESCALE;
    this.counts.jumps++;
  }

  // Back from a pause or a hidden tab the player would go on from where it
  // stopped, up to MAX_LAG_MS behind (it jumps once a second while held), and
  // take seconds to catch up: it goes to the newest picture at once instead.
  resumed() {
    const video = this.video;
    if (this.closed || document.hidden || video.paused || !this.lastShown) return;
    if (video.currentTime * TIMESCALE + this.duration < this.newestTime) this.jump();
  }

  // Pictures before the key picture the player is at are not needed any more.
  trim() {
    const now = performance.now();
    if (now - this.trimmedAt < TRIM_EVERY_MS) return;
    this.trimmedAt = now;
    const current = this.video.currentTime * TIMESCALE;
    while (this.keys.length > 1 && this.keys[1].time <= current) this.keys.shift();
    const cut = this.keys[0]?.time ?? 0;
    if (cut > this.trimmedTo) {
      this.trimmedTo = cut;
      this.buffer.remove(0, cut / TIMESCALE);
      this.counts.trims++;
    }
  }

  presented(metadata) {
    if (this.closed) return;
    this.frameCallback = this.video.requestVideoFrameCallback((now, next) => this.presented(next));
    const time = Math.round(metadata.mediaTime * TIMESCALE);
    this.drawn = metadata.presentedFrames;
    this.firstDrawnAt ??= metadata.presentationTime;
    // Pictures skipped on the way are forgotten with it (decode times grow).
    for (const [decodeTime, entry] of this.pictures) {
      if (decodeTime > time) break;
      this.pictures.delete(decodeTime);
      if (decodeTime === time) {
        this.lastShown = entry;
        this.events.shown(entry.picture, metadata.presentationTime);
      }
    }
  }

  fail(text) {
    if (this.closed) return;
    this.events.failed(`The video cannot be played: ${text}`);
  }

  stats() {
    const buffered = this.video.buffered;
    const ahead = buffered.length ? buffered.end(buffered.length - 1) - this.video.currentTime : 0;
    return { ...this.counts, decodeQueueSize: Math.round((ahead * TIMESCALE) / this.duration), maxDecodeQueue: 0, skipped: 0 };
  }

  close() {
    this.closed = true;
    const video = this.video;
    video.cancelVideoFrameCallback(this.frameCallback);
    video.removeEventListener('resize', this.onResize);
    video.removeEventListener('error', this.onError);
    video.removeEventListener('play', this.onResume);
    document.removeEventListener('visibilitychange', this.onResume);
    video.removeAttribute('src');
    video.load();
    URL.revokeObjectURL(this.url);
  }
}
