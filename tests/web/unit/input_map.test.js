import assert from 'node:assert/strict';
import { test } from 'node:test';

import { KEYCODE, mapKey, metaState, scrollAmount, videoPoint } from '../../../web/input_map.js';

// A KeyboardEvent as a plain object.
const key = (key, { code = '', ctrl = false, alt = false, shift = false, meta = false, altGraph = false, capsLock = false, composing = false } = {}) => ({
  key,
  code,
  ctrlKey: ctrl,
  altKey: alt,
  shiftKey: shift,
  metaKey: meta,
  isComposing: composing,
  getModifierState: (name) => (name === 'AltGraph' ? altGraph : name === 'CapsLock' ? capsLock : false),
});

const SHIFT = 0x41;
const CTRL = 0x3000;
const ALT = 0x12;

test('keys to Android keycodes, text, paste or nothing', () => {
  const cases = [
    ['Enter', key('Enter', { code: 'Enter' }), { keycode: 66, metaState: 0 }],
    ['keypad Enter', key('Enter', { code: 'NumpadEnter' }), { keycode: 160, metaState: 0 }],
    ['Backspace', key('Backspace'), { keycode: 67, metaState: 0 }],
    ['Delete', key('Delete'), { keycode: 112, metaState: 0 }],
    ['Tab leaves the screen', key('Tab'), null],
    ['Shift+Tab leaves it backwards', key('Tab', { shift: true }), null],
    ['Ctrl+Tab is the browser\'s', key('Tab', { ctrl: true }), null],
    ['Escape', key('Escape'), { keycode: 111, metaState: 0 }],
    ['arrows', key('ArrowUp'), { keycode: 19, metaState: 0 }],
    ['arrows', key('ArrowDown'), { keycode: 20, metaState: 0 }],
    ['arrows', key('ArrowLeft', { shift: true, ctrl: true }), { keycode: 21, metaState: SHIFT | CTRL }],
    ['arrows', key('ArrowRight'), { keycode: 22, metaState: 0 }],
    ['Home', key('Home'), { keycode: 122, metaState: 0 }],
    ['End', key('End'), { keycode: 123, metaState: 0 }],
    ['Page up', key('PageUp'), { keycode: 92, metaState: 0 }],
    ['Page down', key('PageDown', { alt: true }), { keycode: 93, metaState: ALT }],
    ['letter', key('a', { code: 'KeyA' }), { text: 'a' }],
    ['capital letter', key('A', { shift: true }), { text: 'A' }],
    ['digit and punctuation', key('?', { shift: true }), { text: '?' }],
    ['space', key(' '), { text: ' ' }],
    ['accented letter', key('é'), { text: 'é' }],
    ['emoji from an input method', key('😀'), { text: '😀' }],
    ['AltGr+Q on a German layout (Ctrl+Alt on Windows)', key('@', { ctrl: true, alt: true, altGraph: true }), { text: '@' }],
    ['Ctrl+A', key('a', { ctrl: true }), { keycode: KEYCODE.A, metaState: CTRL }],
    ['Ctrl+Shift+Z', key('Z', { ctrl: true, shift: true }), { keycode: KEYCODE.A + 25, metaState: CTRL | SHIFT }],
    ['Alt+F', key('f', { alt: true }), { keycode: KEYCODE.A + 5, metaState: ALT }],
    ['Ctrl+Space', key(' ', { ctrl: true }), { keycode: 62, metaState: CTRL }],
    ['Caps Lock in the meta state', key('Enter', { capsLock: true }), { keycode: 66, metaState: 0x100000 }],
    ['Ctrl+V pastes', key('v', { ctrl: true }), { paste: true }],
    ['Ctrl+Shift+V pastes too', key('V', { ctrl: true, shift: true }), { paste: true }],
    ['Ctrl+plus stays with the browser (zoom)', key('+', { ctrl: true }), null],
    ['Cmd/Windows key combinations stay with the browser', key('r', { meta: true }), null],
    ['function keys stay with the browser', key('F5'), null],
    ['modifier keys alone send nothing', key('Shift', { shift: true }), null],
    ['dead keys wait for the composed character', key('Dead'), null],
    ['input method composition', key('a', { composing: true }), null],
  ];
  for (const [name, event, expected] of cases) assert.deepEqual(mapKey(event), expected, name);
});

test('meta state from the modifier flags', () => {
  assert.equal(metaState(key('x')), 0);
  assert.equal(metaState(key('x', { shift: true, ctrl: true, alt: true })), 0x1 | 0x40 | 0x1000 | 0x2000 | 0x2 | 0x10);
  assert.equal(metaState({ shiftKey: true }), 0x41); // getModifierState is optional
});

test('a point on the displayed canvas in video pixels', () => {
  // 480x272 shown at 960x544 from (100, 50); and shrunk to 240x136.
  const big = { left: 100, top: 50, width: 960, height: 544 };
  const small = { left: 0, top: 0, width: 240, height: 136 };
  const cases = [
    [big, 100, 50, { x: 0, y: 0 }],
    [big, 341, 187, { x: 120, y: 68 }],
    [big, 1059.9, 593.9, { x: 479, y: 271 }],
    [big, 1060, 594, { x: 479, y: 271 }], // the far edge stays inside
    [big, 0, 0, { x: 0, y: 0 }], // outside (a captured drag) is clamped
    [big, 5000, -20, { x: 479, y: 0 }],
    [small, 60, 34, { x: 120, y: 68 }],
    [small, 239.5, 135.5, { x: 479, y: 271 }],
  ];
  for (const [rect, x, y, expected] of cases) assert.deepEqual(videoPoint(x, y, rect, 480, 272), expected, `${x},${y}`);
});

test('wheel deltas to scroll amounts', () => {
  const cases = [
    [[0, 100, 0], { hscroll: 0, vscroll: -1 }], // one notch down in pixels
    [[0, -100, 0], { hscroll: 0, vscroll: 1 }],
    [[0, 50, 0], { hscroll: 0, vscroll: -0.5 }], // a touchpad's half notch
    [[0, 1000, 0], { hscroll: 0, vscroll: -1 }], // clamped
    [[100, 0, 0], { hscroll: 1, vscroll: 0 }],
    [[0, 3, 1], { hscroll: 0, vscroll: -1 }], // three lines
    [[0, -1, 2], { hscroll: 0, vscroll: 1 }], // a page
    [[0, 0, 0], { hscroll: 0, vscroll: 0 }],
  ];
  for (const [[dx, dy, mode], expected] of cases) assert.deepEqual(scrollAmount(dx, dy, mode), expected, `${dx},${dy},${mode}`);
});
