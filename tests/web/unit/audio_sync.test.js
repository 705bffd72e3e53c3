// The rule that keeps the sound beside the picture.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { BAND_MS, FREE_SPARE_MS, MARGIN_MS, MAX_HOLD_MS, PICTURE_WINDOW_MS, SLACK_MS, pictureTime, syncStep, videoOffset } from '../../../web/audio_sync.js';

test('what the sound does at a report: drop, play silence, or nothing', () => {
  assert.deepEqual([BAND_MS, MARGIN_MS, SLACK_MS, FREE_SPARE_MS], [20, 10, 10, 120]); // the figures the cases are written for
  const cases = [
    // name, error (sound less picture, ms; null: no pictures), least buffered (ms), pictures' wait (ms), step
    ['in step, a lean buffer', 5, 12, 0, {}],
    ['early past the band: silence until the picture catches up', -35, 50, 0, { insertMs: 35 }],
    ['early within the band', -15, 12, 0, {}],
    ['late, with sound to spare: the spare goes', 60, 60, 0, { dropMs: 50 }],
    ['late, with none to spare (slow speakers): nothing, the pictures wait', 60, 8, 0, {}],
    ['pictures waiting 45 ms: the spare goes, and they wait less', 0, 40, 45, { dropMs: 30 }],
    ['nobody waits: only as much as keeps it out of the early side', 0, 40, 0, { dropMs: 10 }],
    ['already early by 5: less than the slack may go', -5, 40, 0, {}],
    ['a still screen: the sound runs free with the lead it had', null, 100, 0, {}],
    ['a still screen, a burst after the network stalled: what is past the free spare goes', null, 330, 0, { dropMs: 200 }],
  ];
  for (const [name, errorMs, leastMs, holdMs, expected] of cases) assert.deepEqual(syncStep({ errorMs, leastMs, holdMs }), expected, name);
});

test("the picture's clock: the median offset of the pictures drawn lately, none while the screen is still", () => {
  const pictures = [10, 30, 12, 11, 500].map((offset, i) => ({ at: 1000 + i * 100, offset }));
  assert.equal(videoOffset(pictures, 1400), 12, 'a late picture does not move it');
  assert.equal(videoOffset(pictures, 1400, 1250), 500, 'only pictures after a change');
  assert.equal(videoOffset(pictures, 1000 + PICTURE_WINDOW_MS + 350), 500, 'only the window');
  assert.equal(videoOffset(pictures, 5000), null);
  assert.equal(videoOffset([], 0), null);
});

test('a picture waits for its sound when the sound is later, at most MAX_HOLD_MS', () => {
  const now = 10_000;
  const cases = [
    // name, PTS (µs), sound's offset (ms), when to draw
    ['no sound to wait for', 9_900_000, null, null],
    ['no PTS (the plain wire)', null, 60, null],
    ['the sound is earlier than the picture', 9_900_000, 50, null],
    ['the sound comes 40 ms after the picture would', 9_950_000, 90, now + 40],
    ['slow speakers: no longer than the limit', 9_950_000, 400, now + MAX_HOLD_MS],
  ];
  for (const [name, pts, offset, expected] of cases) assert.equal(pictureTime(pts, offset, now), expected, name);
});
