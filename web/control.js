// Control messages of the scrcpy 2.4 server, big-endian, one per WebSocket
// message. The server stops reading its control socket for good at a type
// byte it does not know, so nothing else may ever be sent.

export const TYPE = {
  INJECT_KEYCODE: 0,
  INJECT_TEXT: 1,
  INJECT_TOUCH_EVENT: 2,
  INJECT_SCROLL_EVENT: 3,
  BACK_OR_SCREEN_ON: 4,
  SET_CLIPBOARD: 9,
  ROTATE_DEVICE: 11,
};

export const ACTION = { DOWN: 0, UP: 1, MOVE: 2 };

// The mouse acts as a finger: -2 is scrcpy's "generic finger" (-1 would be a
// real mouse, which needs exact button states on every event).
export const POINTER_ID_MOUSE = -2n;

// Android's MotionEvent.BUTTON_PRIMARY.
export const BUTTON_PRIMARY = 1;

export const INJECT_TEXT_MAX_BYTES = 300;
// The server's 256 KiB message buffer less the message's fixed fields.
export const CLIPBOARD_TEXT_MAX_BYTES = (1 << 18) - 14;

const encoder = new TextEncoder();

function message(size, type) {
  const bytes = new Uint8Array(size);
  const view = new DataView(bytes.buffer);
  view.setUint8(0, type);
  return { bytes, view };
}

// Fixed point as the scrcpy client writes it: 1.0 does not fit and becomes the largest value.
export const u16FixedPoint = (f) => Math.min(Math.trunc(Math.min(Math.max(f, 0), 1) * 0x10000), 0xffff);
export const i16FixedPoint = (f) => Math.min(Math.trunc(Math.min(Math.max(f, -1), 1) * 0x8000), 0x7fff);

export function injectKeycode(action, keycode, repeat = 0, metaState = 0) {
  const { bytes, view } = message(14, TYPE.INJECT_KEYCODE);
  view.setUint8(1, action);
  view.setUint32(2, keycode);
  view.setUint32(6, repeat);
  view.setUint32(10, metaState);
  return bytes;
}

// Bytes of one code point in UTF-8.
const utf8Length = (codePoint) => (codePoint < 0x80 ? 1 : codePoint < 0x800 ? 2 : codePoint < 0x10000 ? 3 : 4);

// Cuts text into pieces of at most max UTF-8 bytes, never inside a character.
export function splitUtf8(text, max) {
  const pieces = [];
  let start = 0;
  let size = 0;
  for (let i = 0; i < text.length;) {
    const codePoint = text.codePointAt(i);
    const length = utf8Length(codePoint);
    if (size + length > max && i > start) {
      pieces.push(text.slice(start, i));
      start = i;
      size = 0;
    }
    size += length;
    i += codePoint > 0xffff ? 2 : 1;
  }
  if (start < text.length) pieces.push(text.slice(start));
  return pieces;
}

function withText(type, headerSize, text) {
  const utf8 = encoder.encode(text);
  const { bytes, view } = message(headerSize + 4 + utf8.length, type);
  view.setUint32(headerSize, utf8.length);
  bytes.set(utf8, headerSize + 4);
  return { bytes, view };
}

// INJECT_TEXT takes at most 300 bytes, so longer text becomes several messages.
export function injectText(text) {
  return splitUtf8(text, INJECT_TEXT_MAX_BYTES).map((piece) => withText(TYPE.INJECT_TEXT, 1, piece).bytes);
}

// x and y in video pixels; width and height the video size the position refers
// to (the server drops a touch made for another size); pressure 0 to 1.
export function injectTouch({ action, pointerId, x, y, width, height, pressure, actionButton = 0, buttons = 0 }) {
  const { bytes, view } = message(32, TYPE.INJECT_TOUCH_EVENT);
  view.setUint8(1, action);
  view.setBigUint64(2, BigInt.asUintN(64, BigInt(pointerId)));
  view.setInt32(10, x);
  view.setInt32(14, y);
  view.setUint16(18, width);
  view.setUint16(20, height);
  view.setUint16(22, u16FixedPoint(pressure));
  view.setUint32(24, actionButton);
  view.setUint32(28, buttons);
  return bytes;
}

// hscroll and vscroll from -1 to 1 (one wheel notch).
export function injectScroll({ x, y, width, height, hscroll, vscroll, buttons = 0 }) {
  const { bytes, view } = message(21, TYPE.INJECT_SCROLL_EVENT);
  view.setInt32(1, x);
  view.setInt32(5, y);
  view.setUint16(9, width);
  view.setUint16(11, height);
  view.setInt16(13, i16FixedPoint(hscroll));
  view.setInt16(15, i16FixedPoint(vscroll));
  view.setUint32(17, buttons);
  return bytes;
}

// Back, or screen on when it is off.
export function backOrScreenOn(action) {
  const { bytes, view } = message(2, TYPE.BACK_OR_SCREEN_ON);
  view.setUint8(1, action);
  return bytes;
}

// Puts text on the device's clipboard and, with paste, pastes it. Text beyond
// what one message holds is cut off at a character boundary.
export function setClipboard(text, { sequence = 0n, paste = true } = {}) {
  const [fitting = ''] = splitUtf8(text, CLIPBOARD_TEXT_MAX_BYTES);
  const { bytes, view } = withText(TYPE.SET_CLIPBOARD, 10, fitting);
  view.setBigUint64(1, BigInt.asUintN(64, BigInt(sequence)));
  view.setUint8(9, paste ? 1 : 0);
  return bytes;
}

export function rotateDevice() {
  return message(1, TYPE.ROTATE_DEVICE).bytes;
}

// One device message of the scrcpy 2.4 server (the subprotocol's device
// channel carries them whole): { type: 'clipboard', text }, { type: 'ack',
// sequence } (a BigInt), { type: 'uhid', id, data }, or null for bytes that
// are none of these.
const decoder = new TextDecoder();
export function readDeviceMessage(bytes) {
  if (!bytes?.length) return null;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.length);
  if (bytes[0] === 0 && bytes.length >= 5 && view.getUint32(1) === bytes.length - 5) {
    return { type: 'clipboard', text: decoder.decode(bytes.subarray(5)) };
  }
  if (bytes[0] === 1 && bytes.length === 9) return { type: 'ack', sequence: view.getBigUint64(1) };
  if (bytes[0] === 2 && bytes.length >= 5 && view.getUint16(3) === bytes.length - 5) {
    return { type: 'uhid', id: view.getUint16(1), data: bytes.subarray(5) };
  }
  return null;
}
