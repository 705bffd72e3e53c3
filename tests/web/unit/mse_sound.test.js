// The sound's track on a timeline of PTS (MSE and recordings), and the MSE
// player's clock behind the newest sound.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { CATCH_UP_MS, FAST_RATE, SEEK_LAG_MS, TARGET_LAG_MS, soundLiveEdge } from '../../../web/mse_sound.js';
import { SLIP_MS, placeAudio, ticksOf } from '../../../web/timeline.js';

test('Opus packets lie end to end; one that strays from its PTS is dropped, or silence goes before it', () => {
  assert.equal(SLIP_MS, 30); // 1440 samples
  const cases = [
    // name, where the track ends (samples; null: no packet yet), where the PTS puts the packet, place
    ['the first packet, at its PTS', null, 4800, { at: 4800, silence: 0 }],
    ['the first packet, a little before the start', null, -400, { at: 0, silence: 0 }],
    ['the first packet, from before the start', null, -600, { drop: true }],
    ['on time', 9600, 9600, { at: 9600, silence: 0 }],
    ['25 ms early by its PTS: end to end', 9600, 9600 + 1200, { at: 9600, silence: 0 }],
    ['25 ms late by its PTS: end to end', 9600, 9600 - 1200, { at: 9600, silence: 0 }],
    ['the sound got 40 ms late: dropped', 9600, 9600 - 1920, { drop: true }],
    ['the sound stopped for a second: silence up to it', 9600, 9600 + 48000, { at: 9600 + 48000, silence: 50 }],
    ['35 ms early: one silence packet, the rest within the slip', 9600, 9600 + 1680, { at: 9600 + 960, silence: 1 }],
  ];
  for (const [name, next, pts, expected] of cases) assert.deepEqual(placeAudio(next, pts), expected, name);
  assert.equal(ticksOf(5_020_000, 5_000_000, 48000), 960);
  assert.equal(ticksOf(5_000_011, 5_000_000, 90000), 1);
});

test("the MSE player's clock with sound: a little behind the newest packet, faster when late, a jump when far behind", () => {
  const cases = [
    ['just started', 40, 1, { rate: 1, seekTo: null }],
    ['at the target', TARGET_LAG_MS, 1, { rate: 1, seekTo: null }],
    ['late within the catch-up band, catching up: goes on', TARGET_LAG_MS + 50, FAST_RATE, { rate: FAST_RATE, seekTo: null }],
    ['late within the catch-up band, not catching up: stays', TARGET_LAG_MS + 50, 1, { rate: 1, seekTo: null }],
    ['late past it: faster', TARGET_LAG_MS + CATCH_UP_MS + 1, 1, { rate: FAST_RATE, seekTo: null }],
    ['a hidden tab or a stall left it far behind: a jump', SEEK_LAG_MS + 1, FAST_RATE, { rate: 1, seekTo: TARGET_LAG_MS }],
  ];
  for (const [name, lag, rate, expected] of cases) assert.deepEqual(soundLiveEdge(lag, rate), expected, name);
});
