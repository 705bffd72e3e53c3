import assert from 'node:assert/strict';
import { test } from 'node:test';

import * as control from '../../../web/control.js';
import { toHex } from './helpers.js';

// Expected bytes written out from scrcpy 2.4's ControlMessageReader layouts,
// field by field (all big-endian).
test('every encoder against its exact bytes', () => {
  const { ACTION } = control;
  const cases = [
    ['keycode Enter down', control.injectKeycode(ACTION.DOWN, 66),
      '00' + '00' + '00000042' + '00000000' + '00000000'],
    ['keycode up with repeat and meta', control.injectKeycode(ACTION.UP, 29, 3, 0x3041),
      '00' + '01' + '0000001d' + '00000003' + '00003041'],
    ['mouse down (generic finger)', control.injectTouch({ action: ACTION.DOWN, pointerId: control.POINTER_ID_MOUSE, x: 120, y: 68, width: 480, height: 272, pressure: 1, actionButton: 1, buttons: 1 }),
      '02' + '00' + 'fffffffffffffffe' + '00000078' + '00000044' + '01e0' + '0110' + 'ffff' + '00000001' + '00000001'],
    ['mouse up', control.injectTouch({ action: ACTION.UP, pointerId: -2n, x: 479, y: 271, width: 480, height: 272, pressure: 0, actionButton: 1, buttons: 0 }),
      '02' + '01' + 'fffffffffffffffe' + '000001df' + '0000010f' + '01e0' + '0110' + '0000' + '00000001' + '00000000'],
    ['finger move, pointer id 7, half pressure', control.injectTouch({ action: ACTION.MOVE, pointerId: 7, x: 0, y: 65535, width: 1080, height: 2400, pressure: 0.5 }),
      '02' + '02' + '0000000000000007' + '00000000' + '0000ffff' + '0438' + '0960' + '8000' + '00000000' + '00000000'],
    ['scroll up one notch', control.injectScroll({ x: 10, y: 20, width: 480, height: 272, hscroll: 0, vscroll: 1 }),
      '03' + '0000000a' + '00000014' + '01e0' + '0110' + '0000' + '7fff' + '00000000'],
    ['scroll left and down, clamped', control.injectScroll({ x: 1, y: 2, width: 3, height: 4, hscroll: -1, vscroll: -2.5, buttons: 1 }),
      '03' + '00000001' + '00000002' + '0003' + '0004' + '8000' + '8000' + '00000001'],
    ['scroll by a quarter notch', control.injectScroll({ x: 0, y: 0, width: 1, height: 1, hscroll: 0.25, vscroll: -0.25 }),
      '03' + '00000000' + '00000000' + '0001' + '0001' + '2000' + 'e000' + '00000000'],
    ['back down', control.backOrScreenOn(ACTION.DOWN), '0400'],
    ['back up', control.backOrScreenOn(ACTION.UP), '0401'],
    ['set clipboard and paste', control.setClipboard('hé'),
      '09' + '0000000000000000' + '01' + '00000003' + '68c3a9'],
    ['set clipboard without paste', control.setClipboard('', { sequence: 5n, paste: false }),
      '09' + '0000000000000005' + '00' + '00000000'],
    ['rotate', control.rotateDevice(), '0b'],
  ];
  for (const [name, bytes, hex] of cases) {
    assert.ok(bytes instanceof Uint8Array, name);
    assert.equal(toHex(bytes), hex, name);
  }
});

test('text: UTF-8, at most 300 bytes per message, never split inside a character', () => {
  assert.deepEqual(control.injectText('hi').map(toHex), ['01' + '00000002' + '6869']);
  assert.deepEqual(control.injectText('€').map(toHex), ['01' + '00000003' + 'e282ac']);
  assert.deepEqual(control.injectText(''), []);

  const cases = [
    ['300 ASCII bytes fit one message', 'a'.repeat(300), [300]],
    ['301 need two', 'a'.repeat(301), [300, 1]],
    ['a 3-byte character does not straddle the limit', 'a'.repeat(299) + '€', [299, 3]],
    ['emoji (4 bytes, two UTF-16 units) stay whole', '😀'.repeat(76), [300, 4]],
  ];
  for (const [name, text, sizes] of cases) {
    const messages = control.injectText(text);
    assert.deepEqual(messages.map((m) => new DataView(m.buffer).getUint32(1)), sizes, name);
    assert.ok(messages.every((m) => m[0] === 1 && m.length === 5 + new DataView(m.buffer).getUint32(1)), name);
    const decoded = messages.map((m) => new TextDecoder('utf-8', { fatal: true }).decode(m.subarray(5))).join('');
    assert.equal(decoded, text, name);
  }
});

test('clipboard text longer than one message is cut at a character boundary', () => {
  const limit = control.CLIPBOARD_TEXT_MAX_BYTES;
  const message = control.setClipboard('é'.repeat(limit)); // 2 bytes each
  const length = new DataView(message.buffer).getUint32(10);
  assert.equal(length, limit - (limit % 2));
  assert.equal(message.length, 14 + length);
  assert.ok(message.length <= 1 << 18);
});

test('fixed point as scrcpy writes it', () => {
  const u16 = [[0, 0], [0.5, 0x8000], [1, 0xffff], [2, 0xffff], [-1, 0]];
  for (const [value, expected] of u16) assert.equal(control.u16FixedPoint(value), expected, `u16 ${value}`);
  const i16 = [[0, 0], [1, 0x7fff], [-1, -0x8000], [0.5, 0x4000], [-0.5, -0x4000], [3, 0x7fff], [-3, -0x8000]];
  for (const [value, expected] of i16) assert.equal(control.i16FixedPoint(value), expected, `i16 ${value}`);
});
