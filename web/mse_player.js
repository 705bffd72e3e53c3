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
//
// With sound, the Opus packets are a second track of the same stream, and
// both tracks are timed by their PTS (mse_sound.js): the player's clock is
// then the sound's, a little behind the newest packet, and shows each
// picture with its sound.

import { concat, sameUnits } from './bytes.js';
import { liveEdge } from './live_edge.js';
import { AUDIO_TIMESCALE, TIMESCALE, audioSegment, initSegment, mediaSegment, mimeType } from './mp4.js';
import { LONG_PICTURE_TICKS, soundLiveEdge } from './mse_sound.js';
import { SILENCE_PACKET, SILENCE_SAMPLES, packetSamples, parseOpusHead } from './opus.js';
import { Timeline, placeAudio, ticksOf } from './timeline.js';

const DURATION_SHARE = 0.7;
const INTERVALS = 15; // arrivals the interval is the median of
const MIN_TICKS = TIMESCALE / 250;
const MAX_TICKS = TIMESCALE / 2;
const FIRST_TICKS = TIMESCALE / 50; // until intervals are known
const REFRESH_TICKS = TIMESCALE / 50; // a display refresh, at 50 Hz or faster
const MAX_WAITING = 1000; // pictures remembered until shown
// A stream that asked for sound waits this long for the sound's configuration
// before its first initialisation segment (the tracks cannot change later).
const SOUND_WAIT_MS = 1000;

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
  // events: resize(width, height), shown(picture, at), failed(text);
  // options.audio: the stream asked for sound (given to pushAudio()).
  constructor(video, events, options = {}) {
    this.name = 'MSE';
    this.video = video;
    this.events = events;
    this.source = new MediaSource();
    this.url = URL.createObjectURL(this.source);
    this.buffer = null;
    this.mime = null; // of the SourceBuffer
    this.queue = []; // { bytes, mime?, key? } waiting for the SourceBuffer (mime: an initialisation segment)
    this.awaitKey = false; // pictures wait for a key picture (the buffer was full)
    this.parameterSets = null; // of the last initialisation segment
    this.timeline = new Timeline();
    this.pictures = new Map(); // decode time -> { picture, arrivedAt }, until shown
    this.newest = null; // arrival time of the newest picture
    this.intervals = []; // the last INTERVALS times between arrivals
    this.duration = FIRST_TICKS; // of the newest picture
    this.trimmedAt = 0;
    this.trimmedTo = 0; // ticks before which nothing is buffered
    this.shownBefore = false;
    this.drawn = 0;
    this.firstDrawnAt = null;
    this.counts = { decoded: 0, configures: 0, jumps: 0, trims: 0, quotaTrims: 0 };
    this.closed = false;
    // The sound: until its configuration (or word that there is none) comes,
    // pictures wait; then head is its OpusHead's fields, or null for none.
    this.sound = options.audio
      ? { decided: false, head: null, held: [], timer: 0, base: null, next: null, fragments: 0, lastDecode: -1,
        counts: { packets: 0, placed: 0, dropped: 0, silence: 0 } }
      : null;
    this.muxed = false; // the stream's initialisation segment has the sound's track

    this.source.addEventListener('sourceopen', () => this.pump());
    this.onResize = () => video.videoWidth && events.resize(video.videoWidth, video.videoHeight);
    this.onError = () => this.fail(video.error?.message || `media error ${video.error?.code}`);
    this.onResume = () => this.keepLive(true);
    video.addEventListener('resize', this.onResize);
    video.addEventListener('error', this.onError);
    video.addEventListener('play', this.onResume);
    document.addEventListener('visibilitychange', this.onResume);
    video.src = this.url;
    this.frameCallback = video.requestVideoFrameCallback((now, metadata) => this.presented(metadata));
  }

  push(chunk, picture) {
    if (this.closed) return;
    const sound = this.sound;
    if (sound && !sound.decided) {
      sound.held.push([chunk, picture]);
      sound.timer ||= setTimeout(() => this.decideSound(null), SOUND_WAIT_MS);
      return;
    }
    if (this.awaitKey && !chunk.key) return;
    this.awaitKey = false;
    const arrivedAt = performance.now();
    // A player waiting at the end of what it has stops its clock anywhere in
    // the last display refresh before that end, or a few ms past it, and then
    // drops a picture that begins within that refresh as late, waiting on for
    // the next one (a second, at one picture a second): the picture begins a
    // refresh after the clock instead (a gap that small is no jump in time).
    const { video, timeline } = this;
    if (!this.muxed && timeline.newest && video.readyState <= HTMLMediaElement.HAVE_CURRENT_DATA) {
      const start = Math.ceil(video.currentTime * TIMESCALE) + REFRESH_TICKS;
      // A gap longer than the last picture is a jump in time: pictures up to the next key would go.
      const latest = timeline.next + timeline.newest.duration - 1;
      timeline.next = Math.min(Math.max(timeline.next, start), latest);
    }
    if (chunk.key && !sameUnits(chunk.parameterSets, this.parameterSets)) {
      // A rotation (or any new parameter sets) needs a new initialisation segment.
      this.parameterSets = chunk.parameterSets;
      const [sps, ...pps] = chunk.parameterSets;
      if (!this.counts.configures) this.muxed = Boolean(sound?.head);
      const audio = this.muxed ? { head: sound.head, duration: 0 } : null;
      this.queue.push({ bytes: initSegment({ sps, pps, audio }), mime: mimeType(chunk.sps.codec, this.muxed) });
      this.counts.configures++;
    }
    const placed = this.muxed ? this.placeByPts(chunk) : timeline.place(chunk.key, this.pictureTicks(arrivedAt));
    this.queue.push({ bytes: mediaSegment({ ...placed, units: chunk.units }), key: chunk.key });
    this.pictures.set(placed.decodeTime, { picture, arrivedAt });
    if (this.pictures.size > MAX_WAITING) this.pictures.delete(this.pictures.keys().next().value);
    this.newest = arrivedAt;
    this.pump();
  }

  // With sound: a picture goes where its PTS says, lasting until the next one.
  placeByPts(chunk) {
    const sound = this.sound;
    sound.base ??= chunk.pts;
    const decodeTime = Math.max(ticksOf(chunk.pts, sound.base, TIMESCALE), sound.lastDecode + 1);
    sound.lastDecode = decodeTime;
    return { ...this.timeline.placeAt(chunk.key, decodeTime, LONG_PICTURE_TICKS), sequence: ++sound.fragments };
  }

  // The sound's configuration came, or word that there is none (head null):
  // the pictures that waited for it go on.
  decideSound(head) {
    const sound = this.sound;
    if (!sound || sound.decided) return;
    clearTimeout(sound.timer);
    sound.decided = true;
    sound.head = head;
    for (const [chunk, picture] of sound.held.splice(0)) this.push(chunk, picture);
  }

  // The service says the stream has no sound.
  audioUnavailable() {
    this.decideSound(null);
  }

  // One audio message of the stream: { config, pts, payload }.
  pushAudio({ config, pts, payload }) {
    const sound = this.sound;
    if (this.closed || !sound) return;
    if (config) {
      const head = parseOpusHead(payload);
      this.decideSound(head.error ? null : head);
      return;
    }
    sound.counts.packets++;
    // Before the first picture there is no timeline to put it on.
    if (!this.muxed || sound.base === null) return;
    // A packet that lies before the first picture, or would go late: dropped.
    const place = placeAudio(sound.next, ticksOf(pts, sound.base, AUDIO_TIMESCALE));
    if (place.drop) {
      sound.counts.dropped++;
      return;
    }
    const packets = [...new Array(place.silence).fill(SILENCE_PACKET), payload];
    const durations = packets.map((packet) => packetSamples(packet) || SILENCE_SAMPLES);
    const decodeTime = place.at - place.silence * SILENCE_SAMPLES;
    this.queue.push({ bytes: audioSegment({ sequence: ++sound.fragments, decodeTime, packets, durations }) });
    sound.next = place.at + durations.at(-1);
    sound.counts.placed++;
    sound.counts.silence += place.silence;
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
    const first = this.queue[0];
    let count = 1;
    try {
      if (!this.buffer) {
        this.buffer = this.source.addSourceBuffer(first.mime);
        this.mime = first.mime;
        this.buffer.addEventListener('updateend', () => this.updated());
      } else if (first.mime && first.mime !== this.mime) {
        this.buffer.changeType(first.mime);
        this.mime = first.mime;
      }
      while (count < this.queue.length && (!this.queue[count].mime || this.queue[count].mime === this.mime)) count++;
      this.buffer.appendBuffer(concat(this.queue.slice(0, count).map((item) => item.bytes)));
    } catch (error) {
      if (error.name === 'QuotaExceededError' && this.makeRoom()) return;
      this.fail(error.message);
      return;
    }
    this.queue.splice(0, count);
    this.counts.decoded += count;
  }

  // The buffer is full (the browser's own limit): what lies before the newest
  // key picture goes, and the append is tried again once it has. With nothing
  // left to remove, the pictures waiting go up to the next key picture (the
  // live edge then jumps the gap).
  makeRoom() {
    this.counts.quotaTrims++;
    const cut = this.timeline.keys.at(-1) ?? 0;
    if (cut > this.trimmedTo) {
      this.trim(cut);
      return true;
    }
    const key = this.queue.findIndex((item) => item.key);
    if (key === 0) return false; // one key picture's worth does not fit
    const dropped = key < 0 ? this.queue.length : key;
    this.queue = this.queue.filter((item, i) => item.mime || i >= dropped);
    this.awaitKey = key < 0;
    return true;
  }

  updated() {
    if (this.closed) return;
    const video = this.video;
    if (video.paused && !this.playing) {
      this.playing = true;
      video.play().catch(() => {});
    }
    this.keepLive(false);
    this.pump();
  }

  // Asks the live-edge rule where to be, and goes there. resumed: the page
  // was just shown or the video plays again.
  keepLive(resumed) {
    const { video, timeline } = this;
    if (this.closed || !this.buffer) return;
    if (this.muxed) {
      this.keepSoundLive();
      return;
    }
    const now = performance.now();
    const waiting = this.pictures.values().next().value;
    const { seek, trimTo } = liveEdge({
      hidden: document.hidden,
      paused: video.paused,
      seeking: video.seeking,
      resumed,
      shownBefore: this.shownBefore,
      lagMs: waiting ? now - waiting.arrivedAt : 0,
      current: video.currentTime * TIMESCALE,
      newest: timeline.newest?.decodeTime ?? null,
      duration: this.duration,
      keys: timeline.keys,
      trimmedTo: this.trimmedTo,
      sinceTrimMs: now - this.trimmedAt,
    });
    if (seek !== null) {
      video.currentTime = seek / TIMESCALE;
      this.counts.jumps++;
    }
    if (trimTo !== null && !this.buffer.updating) this.trim(trimTo);
  }

  // With sound: the clock a little behind the newest packet, and what lies
  // before the key picture it is at removed once a second.
  keepSoundLive() {
    const { video, timeline, sound } = this;
    if (sound.next === null || video.seeking) return;
    const end = sound.next / AUDIO_TIMESCALE;
    const { rate, seekTo } = soundLiveEdge((end - video.currentTime) * 1000, video.playbackRate);
    if (seekTo !== null) {
      video.currentTime = end - seekTo / 1000;
      this.counts.jumps++;
    }
    if (video.playbackRate !== rate) video.playbackRate = rate;
    const cut = timeline.keyAt(video.currentTime * TIMESCALE);
    if (cut !== null && cut > this.trimmedTo && performance.now() - this.trimmedAt >= 1000 && !this.buffer.updating) this.trim(cut);
  }

  // Counters of the sound for the stats; null without it.
  audioStats() {
    const sound = this.sound;
    if (!sound) return null;
    const video = this.video;
    return {
      ...sound.counts,
      muxed: this.muxed,
      decodedBytes: video.webkitAudioDecodedByteCount ?? null,
      lagMs: sound.next === null ? null : (sound.next / AUDIO_TIMESCALE - video.currentTime) * 1000,
      rate: video.playbackRate,
    };
  }

  trim(cut) {
    this.trimmedAt = performance.now();
    this.trimmedTo = cut;
    this.timeline.forget(cut);
    this.buffer.remove(0, cut / TIMESCALE);
    this.counts.trims++;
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
        this.shownBefore = true;
        this.events.shown(entry.picture, metadata.presentationTime);
      }
    }
  }

  // The stream starts again (reopened, or its first picture sent again
  // whole): the media timeline simply goes on, from a key picture.
  restart() {}

  fail(text) {
    if (this.closed) return;
    this.events.failed(`The video cannot be played: ${text}`);
  }

  stats() {
    const buffered = this.video.buffered;
    const ahead = buffered.length ? buffered.end(buffered.length - 1) - this.video.currentTime : 0;
    return { ...this.counts, decodeQueueSize: Math.round((ahead * TIMESCALE) / this.duration), maxDecodeQueue: 0, waiting: this.pictures.size };
  }

  close() {
    this.closed = true;
    if (this.sound) clearTimeout(this.sound.timer);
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
