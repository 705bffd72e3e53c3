// The worklet's jitter buffer: samples in and out across the ring's end, the
// PTS of what plays, silence, drops, running dry and overflowing.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { FADE_FRAMES, SampleRing } from '../../../web/audio_ring.js';

const RATE = 48000;
const QUANTUM = 128;
// A packet's planes: left counts up from `from`, right is its negative (every sample tells where it came from).
const planes = (from, frames) => {
  const left = Float32Array.from({ length: frames }, (_, i) => from + i);
  return [left, left.map((v) => -v)];
};
const quantum = () => [new Float32Array(QUANTUM), new Float32Array(QUANTUM)];
const frameUs = (frames) => (frames * 1e6) / RATE;

test('samples play in order across the end of the ring, each quantum with the PTS of its first sample', () => {
  // A ring of 1100 frames wraps at every packet of 960 or so.
  const ring = new SampleRing(2, 1100, RATE);
  let written = 0;
  let played = 0;
  for (let packet = 0; packet < 20; packet++) {
    ring.write(planes(written, 960), 960, 5_000_000 + frameUs(written));
    written += 960;
    while (ring.count >= QUANTUM) {
      const out = quantum();
      const { offset, pts } = ring.read(out);
      assert.equal(offset, 0);
      assert.ok(Math.abs(pts - (5_000_000 + frameUs(played))) < 1e-6, `PTS at frame ${played}`);
      assert.deepEqual([out[0][0], out[0][127], out[1][5]], [played, played + 127, -(played + 5)]);
      played += QUANTUM;
    }
  }
  assert.deepEqual({ ...ring.counts, underruns: undefined }, { written: 19200, played, dropped: 0, overflowed: 0, inserted: 0, underruns: undefined });
});

test('a packet whose PTS jumps (the device lost some sound) is played with its own PTS', () => {
  const ring = new SampleRing(2, 4800, RATE);
  ring.write(planes(0, 100), 100, 1_000_000);
  ring.write(planes(100, 100), 100, 2_000_000);
  const out = quantum();
  assert.equal(ring.read(out).pts, 1_000_000);
  assert.equal(ring.read(quantum()).pts, 2_000_000 + frameUs(28));
});

test('silence goes before what is queued, and the sound after it fades in', () => {
  const ring = new SampleRing(2, 4800, RATE);
  ring.write([new Float32Array(960).fill(1)], 960, 0); // one plane plays on both channels
  ring.insert(100);
  assert.equal(ring.length, 1060);
  const out = quantum();
  const { offset, pts } = ring.read(out);
  assert.deepEqual([offset, pts], [100, 0]);
  assert.ok(out[0].subarray(0, 100).every((v) => v === 0));
  // The fade goes on into the next quantum, rising to full.
  const next = quantum();
  ring.read(next);
  const ramp = [...out[1].subarray(100), ...next[1]].slice(0, FADE_FRAMES + 1);
  assert.ok(ramp.every((v, i) => i === 0 || v > ramp[i - 1] || v === 1), 'rising');
  assert.ok(ramp[0] > 0 && ramp[0] < 0.05 && ramp[FADE_FRAMES] === 1);
});

test('a drop takes frames from the head, crossfaded into what plays next, and the PTS moves by what went', () => {
  const ring = new SampleRing(2, 4800, RATE);
  ring.write(planes(0, 960), 960, 0);
  ring.insert(10);
  assert.equal(ring.drop(310), 310); // the silence first, then 300 samples
  assert.deepEqual([ring.length, ring.counts.dropped], [660, 300]);
  const out = quantum();
  const { offset, pts } = ring.read(out);
  assert.deepEqual([offset, pts], [0, frameUs(300)]);
  // The first frame after the cut is mostly the sound before it, the last of the fade all the sound after.
  assert.ok(Math.abs(out[0][0] - (0 * (1 - 1 / 65) + 300 / 65)) < 1e-3);
  assert.equal(out[0][FADE_FRAMES], 300 + FADE_FRAMES);
  // More than is held: all of it goes.
  assert.equal(ring.drop(10_000), 660 - QUANTUM);
  assert.equal(ring.length, 0);
});

test('running dry plays silence and counts one underrun per dry spell; overflowing keeps the newest', () => {
  const ring = new SampleRing(2, 1000, RATE);
  ring.write(planes(0, 200), 200, 0);
  ring.read(quantum());
  const out = quantum();
  const { pts } = ring.read(out); // 72 frames, then nothing
  assert.equal(pts, frameUs(128));
  assert.ok(out[0].subarray(72).every((v) => v === 0));
  assert.equal(ring.read(quantum()).pts, null);
  assert.equal(ring.counts.underruns, 1);
  ring.write(planes(200, 960), 960, frameUs(200));
  const back = quantum();
  ring.read(back);
  ring.read(quantum());
  assert.equal(ring.counts.underruns, 1);
  assert.ok(back[0][0] < 200 / 10 && back[0][FADE_FRAMES] === 200 + FADE_FRAMES, 'the sound fades in again');

  // 1500 frames into a ring of 1000 that holds 704: the oldest go, the PTS still right.
  ring.write(planes(1160, 1500), 1500, frameUs(1160));
  assert.deepEqual([ring.count, ring.counts.overflowed], [1000, 1204]);
  assert.equal(ring.read(quantum()).pts, frameUs(1660));
});
