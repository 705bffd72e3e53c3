// MSE with sound: the pictures and the Opus packets go on one media timeline
// by their PTS, so that the <video> plays them together on its own clock
// (the sound's). Pure rules, asked by mse_player.js.
//
// The sound's track must have no holes (a player stops at one), so its
// packets lie end to end; a packet whose place by its PTS strays from there
// by more than SLIP_MS is dropped (the sound got late) or silence packets go
// before it (the sound got early, or stopped). A picture lasts until the next
// one replaces it, or for LONG_PICTURE_TICKS: a still screen sends no
// pictures for seconds, and the sound must play on past the last one.

import { AUDIO_TIMESCALE, TIMESCALE } from './mp4.js';

// A 20 ms CELT frame coded as silence (mono; a stereo decoder plays it on both channels).
export const SILENCE_PACKET = Uint8Array.of(0xf8, 0xff, 0xfe);
export const SILENCE_SAMPLES = 960;
export const SLIP_MS = 30;
export const LONG_PICTURE_TICKS = 60 * TIMESCALE;
// How far behind the newest sound the player's clock runs: enough for the
// packets' jitter. Past CATCH_UP_MS beyond it the player plays a little
// faster until it is back; past SEEK_LAG_MS it jumps.
export const TARGET_LAG_MS = 150;
export const CATCH_UP_MS = 100;
export const FAST_RATE = 1.05;
export const SEEK_LAG_MS = 1000;

// The media time (in the track's timescale) of a PTS (µs), from the stream's first PTS.
export const ticksOf = (pts, base, timescale) => Math.round(((pts - base) * timescale) / 1e6);

// Where the next packet goes: { at } (samples), with `silence` silence
// packets before it (at then follows them), or { drop: true }.
//   next: where the sound's track ends (null before its first packet);
//   pts: where the packet's PTS puts it (samples).
export function placeAudio(next, pts) {
  if (next === null) return { at: Math.max(0, pts), silence: 0 };
  const slip = Math.round((SLIP_MS * AUDIO_TIMESCALE) / 1000);
  if (next - pts > slip) return { drop: true };
  const silence = pts - next > slip ? Math.floor((pts - next) / SILENCE_SAMPLES) : 0;
  return { at: next + silence * SILENCE_SAMPLES, silence };
}

// The playback rate, or a seek, for how far the clock is behind the newest
// sound (lagMs); rate: the current one. Gives { rate, seekTo } (seekTo: ms
// before the newest sound, or null).
export function soundLiveEdge(lagMs, rate) {
  if (lagMs > SEEK_LAG_MS) return { rate: 1, seekTo: TARGET_LAG_MS };
  if (lagMs > TARGET_LAG_MS + CATCH_UP_MS) return { rate: FAST_RATE, seekTo: null };
  if (lagMs <= TARGET_LAG_MS) return { rate: 1, seekTo: null };
  return { rate, seekTo: null };
}
