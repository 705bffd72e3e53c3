import assert from 'node:assert/strict';
import { test } from 'node:test';

import { DEFAULT_PRESET, PRESETS, describePreset, lowerPreset, presetById, streamUrl } from '../../../web/quality.js';

test('each preset asks for its options in the stream URL', () => {
  const cases = [
    ['best', 'ws://127.0.0.1:8000/websocket/R58M?max_size=0&video_bit_rate=8000000&max_fps=60', 'Best (device size, 60 fps, 8 Mbit/s)'],
    ['balanced', 'ws://127.0.0.1:8000/websocket/R58M?max_size=1080&video_bit_rate=4000000&max_fps=30', 'Balanced (1080 px, 30 fps, 4 Mbit/s)'],
    ['saver', 'ws://127.0.0.1:8000/websocket/R58M?max_size=480&video_bit_rate=1000000&max_fps=15', 'Data saver (480 px, 15 fps, 1 Mbit/s)'],
    ['monitor', 'ws://127.0.0.1:8000/websocket/R58M?max_size=480&video_bit_rate=4000000&max_fps=1', 'Monitor (480 px, 1 fps, 4 Mbit/s)'],
  ];
  assert.deepEqual(PRESETS.map((preset) => preset.id), cases.map(([id]) => id));
  for (const [id, url, words] of cases) {
    assert.equal(streamUrl('http://127.0.0.1:8000/', 'R58M', presetById(id)), url, id);
    assert.equal(describePreset(presetById(id)), words, id);
  }
});

test('the options stay within what the service admits', () => {
  for (const { id, options } of PRESETS) {
    const { max_fps: fps, max_size: size, video_bit_rate: bitrate } = options;
    assert.ok(Number.isInteger(fps) && fps >= 0 && fps <= 240, id);
    assert.ok(size === 0 || (Number.isInteger(size) && size >= 64 && size <= 8192), id);
    assert.ok(Number.isInteger(bitrate) && bitrate >= 100_000 && bitrate <= 100_000_000, id);
  }
});

test('an unknown or missing choice is the default', () => {
  for (const id of [null, undefined, '', 'ultra', 'constructor']) assert.equal(presetById(id).id, DEFAULT_PRESET, String(id));
});

test('the stream URL is relative to the service, with the scheme of its page', () => {
  const best = presetById('best');
  const cases = [
    ['https://front.test/h/lab-a/', 'R58M', 'wss://front.test/h/lab-a/websocket/R58M?'],
    ['http://127.0.0.1:8000/', '127.0.0.1:5555', 'ws://127.0.0.1:8000/websocket/127.0.0.1%3A5555?'],
    // A serial's "/" or "?" stays inside the serial's segment.
    ['http://h.test/x/', 'a/b?c#d', 'ws://h.test/x/websocket/a%2Fb%3Fc%23d?'],
  ];
  for (const [base, serial, start] of cases) {
    const url = streamUrl(base, serial, best);
    assert.ok(url.startsWith(start), url);
    assert.equal(new URL(url).searchParams.get('max_fps'), '60');
  }
});

test('a decoder that cannot keep up steps down one preset at a time, to Monitor', () => {
  const steps = [];
  for (let preset = presetById('best'); preset; preset = lowerPreset(preset)) steps.push(preset.id);
  assert.deepEqual(steps, ['best', 'balanced', 'saver', 'monitor']);
});
