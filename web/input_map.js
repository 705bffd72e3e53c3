// What a key press, a pointer position or a wheel turn in the browser means
// on the device. No DOM here: events are read as plain objects.

// Android KeyEvent keycodes.
export const KEYCODE = {
  HOME: 3,
  BACK: 4,
  DPAD_UP: 19,
  DPAD_DOWN: 20,
  DPAD_LEFT: 21,
  DPAD_RIGHT: 22,
  VOLUME_UP: 24,
  VOLUME_DOWN: 25,
  POWER: 26,
  A: 29,
  SPACE: 62,
  TAB: 61,
  ENTER: 66,
  DEL: 67, // Backspace
  PAGE_UP: 92,
  PAGE_DOWN: 93,
  ESCAPE: 111,
  FORWARD_DEL: 112, // Delete
  MOVE_HOME: 122,
  MOVE_END: 123,
  NUMPAD_ENTER: 160,
  APP_SWITCH: 187,
};

// Android KeyEvent meta state bits; the left-hand bit stands for either side.
export const META = {
  SHIFT_ON: 0x1,
  ALT_ON: 0x2,
  ALT_LEFT_ON: 0x10,
  SHIFT_LEFT_ON: 0x40,
  CTRL_ON: 0x1000,
  CTRL_LEFT_ON: 0x2000,
  CAPS_LOCK_ON: 0x100000,
};

const SPECIAL_KEYS = {
  Enter: KEYCODE.ENTER,
  Backspace: KEYCODE.DEL,
  Delete: KEYCODE.FORWARD_DEL,
  Escape: KEYCODE.ESCAPE,
  ArrowUp: KEYCODE.DPAD_UP,
  ArrowDown: KEYCODE.DPAD_DOWN,
  ArrowLeft: KEYCODE.DPAD_LEFT,
  ArrowRight: KEYCODE.DPAD_RIGHT,
  Home: KEYCODE.MOVE_HOME,
  End: KEYCODE.MOVE_END,
  PageUp: KEYCODE.PAGE_UP,
  PageDown: KEYCODE.PAGE_DOWN,
};

const modifierState = (event, name) => (event.getModifierState ? event.getModifierState(name) : false);

export function metaState(event) {
  let meta = 0;
  if (event.shiftKey) meta |= META.SHIFT_ON | META.SHIFT_LEFT_ON;
  if (event.ctrlKey) meta |= META.CTRL_ON | META.CTRL_LEFT_ON;
  if (event.altKey) meta |= META.ALT_ON | META.ALT_LEFT_ON;
  if (modifierState(event, 'CapsLock')) meta |= META.CAPS_LOCK_ON;
  return meta;
}

// A single printable character (not a control character).
const isPrintable = (key) => [...key].length === 1 && !/\p{Cc}/u.test(key);

// What a keydown means for the device:
//   { keycode, metaState }  a key event (down now, up at its keyup)
//   { text }                text to type
//   { paste: true }         Ctrl+V: leave it to the browser's paste event
//   null                    not for the device (the browser keeps it)
// Tab always stays with the browser, so that the keyboard can leave the
// screen; the page has buttons for the device's Tab and Escape.
export function mapKey(event) {
  if (event.isComposing || event.metaKey || event.key === 'Tab') return null;
  const { key } = event;
  // AltGr (reported as Ctrl+Alt on Windows) types characters such as "@".
  const altGraph = modifierState(event, 'AltGraph');
  const ctrlOrAlt = (event.ctrlKey || event.altKey) && !altGraph;

  if (key in SPECIAL_KEYS) {
    const keycode = key === 'Enter' && event.code === 'NumpadEnter' ? KEYCODE.NUMPAD_ENTER : SPECIAL_KEYS[key];
    return { keycode, metaState: metaState(event) };
  }
  if (!isPrintable(key)) return null;
  if (!ctrlOrAlt) return { text: key };
  if (event.ctrlKey && !event.altKey && key.toLowerCase() === 'v') return { paste: true };
  // With Ctrl or Alt, letters and space are shortcuts on the device (Ctrl+A, Alt+Tab-like menus).
  if (/^[a-z]$/i.test(key)) {
    return { keycode: KEYCODE.A + key.toLowerCase().charCodeAt(0) - 97, metaState: metaState(event) };
  }
  if (key === ' ') return { keycode: KEYCODE.SPACE, metaState: metaState(event) };
  return null; // Ctrl+plus, Ctrl+minus and the like stay with the browser
}

// A point on the displayed video (rect: its box on the page) in video pixels,
// kept inside the picture.
export function videoPoint(clientX, clientY, rect, width, height) {
  const clamp = (value, size) => Math.min(Math.max(value, 0), size - 1);
  return {
    x: clamp(Math.floor(((clientX - rect.left) * width) / rect.width), width),
    y: clamp(Math.floor(((clientY - rect.top) * height) / rect.height), height),
  };
}

// WheelEvent deltas to scrcpy's scroll amounts: one notch is 1, positive for
// up and right as on Android (the browser counts down as positive), each
// clamped to [-1, 1].
const PIXELS_PER_NOTCH = 100;
const LINES_PER_NOTCH = 3;
export function scrollAmount(deltaX, deltaY, deltaMode) {
  const notches = [PIXELS_PER_NOTCH, LINES_PER_NOTCH, 1][deltaMode] ?? PIXELS_PER_NOTCH;
  const clamp = (value) => Math.min(Math.max(value, -1), 1);
  return { hscroll: clamp(deltaX / notches) || 0, vscroll: clamp(-deltaY / notches) || 0 };
}

// Text the device's virtual keyboard types with INJECT_TEXT: its key map is a
// US layout, so only printable ASCII is sure to arrive; anything else
// (Cyrillic, CJK, emoji) goes through the clipboard and a paste.
export const typeable = (text) => /^[\x20-\x7e]+$/.test(text);

// What to tell a person whose phone refuses injected input (MIUI and the
// like, until a second developer switch is on).
export const INPUT_REFUSED_TEXT = 'The phone does not let the computer touch or type. On Xiaomi, Redmi and POCO phones, open Settings, then Additional settings, then Developer options, turn on "USB debugging (Security settings)" (it may ask you to sign in to your Mi account), and reconnect.';
