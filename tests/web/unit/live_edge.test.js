import assert from 'node:assert/strict';
import { test } from 'node:test';

import { MAX_LAG_MS, TRIM_EVERY_MS, liveEdge } from '../../../web/live_edge.js';
import { Timeline } from '../../../web/timeline.js';

// Ticks at 90 kHz: a picture lasts 1000, key pictures at 0, 30000 and 60000;
// the newest picture at 89000.
const base = {
  hidden: false, paused: false, seeking: false, resumed: false, shownBefore: true,
  lagMs: 0, current: 88000, newest: 89000, duration: 1000, keys: [0, 30000, 60000], trimmedTo: 0, sinceTrimMs: 0,
};

test('the live edge: where to seek and what to trim, by the page\'s state', () => {
  const cases = [
    ['playing at the edge: nothing', {}, { seek: null, trimTo: null }],
    ['playing, a trim due: up to the key picture the player is at', { sinceTrimMs: TRIM_EVERY_MS }, { seek: null, trimTo: 60000 }],
    ['already trimmed there', { sinceTrimMs: TRIM_EVERY_MS, trimmedTo: 60000 }, { seek: null, trimTo: null }],
    ['a picture waiting too long: to the newest, trimming up to its key picture',
      { lagMs: MAX_LAG_MS, current: 10000 }, { seek: 89500, trimTo: 60000 }],
    ['waiting a little less: nothing', { lagMs: MAX_LAG_MS - 1, current: 10000 }, { seek: null, trimTo: null }],
    ['lagging but already at the newest picture (a picture a second)', { lagMs: 5 * MAX_LAG_MS, current: 89000 }, { seek: null, trimTo: null }],
    ['lagging while a seek is under way: no second seek', { lagMs: 5 * MAX_LAG_MS, current: 10000, seeking: true }, { seek: null, trimTo: null }],
    // The browser pauses a hidden tab's video: the oldest picture is always late.
    ['hidden and lagging: no seek; only the newest key picture on is kept',
      { hidden: true, paused: true, lagMs: 40 * MAX_LAG_MS, current: 10000 }, { seek: null, trimTo: 60000 }],
    ['hidden, trimmed to the newest key picture already', { hidden: true, paused: true, lagMs: 40 * MAX_LAG_MS, trimmedTo: 60000 }, { seek: null, trimTo: null }],
    ['hidden but still playing: no seek either', { hidden: true, lagMs: 40 * MAX_LAG_MS, current: 10000 }, { seek: null, trimTo: 60000 }],
    ['paused while shown: held, no seek', { paused: true, lagMs: 3 * MAX_LAG_MS, current: 10000 }, { seek: null, trimTo: 60000 }],
    ['shown again behind: one seek to the newest', { resumed: true, current: 61000, trimmedTo: 60000 }, { seek: 89500, trimTo: null }],
    ['shown again within a picture of the edge: nothing', { resumed: true, current: 88000 }, { seek: null, trimTo: null }],
    ['shown again, still paused (the play comes next): nothing yet', { resumed: true, paused: true, current: 61000, trimmedTo: 60000 }, { seek: null, trimTo: null }],
    ['shown before any picture was: nothing', { resumed: true, shownBefore: false, current: 0 }, { seek: null, trimTo: null }],
    ['no picture yet', { newest: null, keys: [], hidden: true }, { seek: null, trimTo: null }],
  ];
  for (const [name, change, expected] of cases) assert.deepEqual(liveEdge({ ...base, ...change }), expected, name);
});

test('a hidden tab for 40 s at 30 pictures a second, a key picture a second: no seek, one trim per key picture, one seek when shown', () => {
  const timeline = new Timeline();
  let trimmedTo = 0;
  let seeks = 0;
  let trims = 0;
  for (let i = 0; i < 40 * 30; i++) {
    timeline.place(i % 30 === 0, 3000);
    const { seek, trimTo } = liveEdge({ ...base, hidden: true, paused: true, lagMs: i * 33, current: 0, newest: timeline.newest.decodeTime, duration: 3000, keys: timeline.keys, trimmedTo, sinceTrimMs: 5000 });
    if (seek !== null) seeks++;
    if (trimTo !== null) {
      trims++;
      trimmedTo = trimTo;
      timeline.forget(trimTo);
    }
  }
  assert.deepEqual({ seeks, trims, keys: timeline.keys }, { seeks: 0, trims: 39, keys: [39 * 30 * 3000] });
  const shown = liveEdge({ ...base, resumed: true, current: 0, newest: timeline.newest.decodeTime, duration: 3000, keys: timeline.keys, trimmedTo });
  assert.deepEqual(shown, { seek: timeline.newest.decodeTime + 1500, trimTo: null });
});
