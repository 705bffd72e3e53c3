// MSE with sound: the pictures and the Opus packets go on one media timeline
// by their PTS (timeline.js places the packets), so that the <video> plays
// them together on its own clock (the sound's). Pure rules, asked by
// mse_player.js.
//
// A picture lasts until the next one replaces it, or for LONG_PICTURE_TICKS:
// a still screen sends no pictures for seconds, and the sound must play on
// past the last one (a player stops at the end of either track).

import { TIMESCALE } from './mp4.js';

export const LONG_PICTURE_TICKS = 60 * TIMESCALE;
// How far behind the newest sound the player's clock runs: enough for the
// packets' jitter. Past CATCH_UP_MS beyond it the player plays a little
// faster until it is back; past SEEK_LAG_MS it jumps.
export const TARGET_LAG_MS = 150;
export const CATCH_UP_MS = 100;
export const FAST_RATE = 1.05;
export const SEEK_LAG_MS = 1000;

// The playback rate, or a seek, for how far the clock is behind the newest
// sound (lagMs); rate: the current one. Gives { rate, seekTo } (seekTo: ms
// before the newest sound, or null).
export function soundLiveEdge(lagMs, rate) {
  if (lagMs > SEEK_LAG_MS) return { rate: 1, seekTo: TARGET_LAG_MS };
  if (lagMs > TARGET_LAG_MS + CATCH_UP_MS) return { rate: FAST_RATE, seekTo: null };
  if (lagMs <= TARGET_LAG_MS) return { rate: 1, seekTo: null };
  return { rate, seekTo: null };
}
