import assert from 'node:assert/strict';
import { test } from 'node:test';

import { closeReason, closeText, readMessage, splitAnnexB } from '../../../web/relay_wire.js';
import { clipUnits, fromHex } from './helpers.js';

// A video or audio message: channel, u64 PTS and flags, u32 size, payload.
function packet(channel, { config = false, key = false, pts = 0 }, payload) {
  const header = new DataView(new ArrayBuffer(13));
  header.setUint8(0, channel);
  header.setBigUint64(1, (config ? 1n << 63n : 0n) | (key ? 1n << 62n : 0n) | BigInt(pts));
  header.setUint32(9, payload.length);
  return Uint8Array.from([...new Uint8Array(header.buffer), ...payload]).buffer;
}

test('messages by channel: video and audio packets with their flags, device messages as they came, JSON events', () => {
  const [sps, pps, idr] = clipUnits('video.h264');
  const config = Uint8Array.from([...sps, ...pps]);
  const opusHead = Uint8Array.from([...Buffer.from('OpusHead'), 1, 2, 0x38, 1, 0x80, 0xbb, 0, 0, 0, 0, 0]);
  const clipboard = fromHex('000000000568656c6c6f');
  const cases = [
    ['the config packet', packet(0, { config: true }, config), { kind: 'video', config: true, key: false, pts: 0, payload: config }],
    ['a key picture', packet(0, { key: true, pts: 1_234_567 }, idr), { kind: 'video', config: false, key: true, pts: 1_234_567, payload: idr }],
    ['a picture past 2^32 µs (71 minutes)', packet(0, { pts: 2 ** 32 + 7 }, idr), { kind: 'video', config: false, key: false, pts: 2 ** 32 + 7, payload: idr }],
    ['the OpusHead', packet(2, { config: true }, opusHead), { kind: 'audio', config: true, key: false, pts: 0, payload: opusHead }],
    ['a clipboard', Uint8Array.from([1, ...clipboard]).buffer, { kind: 'device', message: clipboard }],
    ['an event', '{"event":"watchers","count":2}', { kind: 'event', event: { event: 'watchers', count: 2 } }],
    ['a channel of a later service', Uint8Array.from([9, 1, 2]).buffer, { kind: 'other' }],
    ['a size that is not the payload\'s', (() => {
      const bytes = new Uint8Array(packet(0, {}, idr));
      return bytes.slice(0, -1).buffer;
    })(), { error: `a video packet that says ${idr.length} bytes and has ${idr.length - 1}` }],
    ['a header cut short', Uint8Array.from([0, 0, 0, 0]).buffer, { error: 'a video message of 4 bytes, shorter than its header' }],
    ['an empty message', new ArrayBuffer(0), { error: 'an empty message' }],
    ['text that is not JSON', 'hello', { error: 'an event that is not JSON' }],
    ['JSON without an event name', '{"count":2}', { error: 'an event without a name' }],
  ];
  for (const [name, data, expected] of cases) {
    const read = readMessage(data);
    for (const field of ['payload', 'message']) if (read[field]) read[field] = Uint8Array.from(read[field]);
    assert.deepEqual(read, expected, name);
  }
});

test('an Annex B payload splits into its NAL units, each with its start code', () => {
  const units = clipUnits('video_slices.h264').slice(0, 6);
  assert.deepEqual(splitAnnexB(Uint8Array.from(units.flatMap((unit) => [...unit]))), units);
  // Three-byte start codes, and a unit whose bytes end in zero and one.
  const mixed = [fromHex('00000167aa'), fromHex('00000168bb0001'), fromHex('000001650000030001')];
  assert.deepEqual(splitAnnexB(Uint8Array.from(mixed.flatMap((unit) => [...unit]))), mixed);
  assert.deepEqual(splitAnnexB(new Uint8Array(0)), []);
});

test('close codes: a cause in plain words, a next step, and whether it passes by itself', () => {
  const cases = [
    [4000, 'server-exited', /scrcpy server on the phone ended/, 'backoff'],
    [4001, 'device-gone', /unplugged or went offline.*Plug it in again/, 'listed'],
    [4002, 'unauthorized', /Accept the prompt on the phone/, 'waits'],
    [4003, 'server-file-missing', /server file is missing on the host.*resources\/scrcpy-server/, 'waits'],
    [4004, 'server-refused', /refused or could not start.*Unlock the phone/, 'waits'],
    [4005, 'busy', /tries again by itself/, 'backoff'],
    [4006, 'adb-unavailable', /ADB server does not answer/, 'backoff'],
    [4007, 'bad-video', /cannot relay/, 'backoff'],
    [4008, 'bad-device-message', /cannot read/, 'backoff'],
    [1011, 'internal-error', /failed to open the stream/, 'backoff'],
    [4099, 'something-new', /^The stream ended \(close code 4099: something-new\)\. Click Reconnect/, 'waits'],
    [1001, '', /^The stream ended \(close code 1001\)\. /, 'waits'],
  ];
  for (const [code, reason, words, retry] of cases) {
    const ending = closeReason(code, reason);
    assert.match(`${ending.cause} ${ending.next}`, words, String(code));
    assert.equal(ending.retry, retry, String(code));
    assert.equal(closeText(code, reason), `${ending.cause} ${ending.next}`);
  }
  assert.equal(closeReason(1006, ''), null);
  assert.equal(closeText(1006, ''), null);
});
