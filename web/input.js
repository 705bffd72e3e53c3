// Pointer, wheel, keyboard, text and paste on the screen (the canvas or the
// <video>), sent to the device of the current stream as control messages.
// Whatever is held down is released on its own device when the page switches
// devices, loses the focus or is hidden, or the stream ends: nothing stays
// pressed on a phone nobody is looking at.
//
// The keyboard's focus is a hidden text field over the screen, so that an
// input method (CJK) can compose into it; the screen hands it the focus.
// Each touch goes with the size of the latest picture: scrcpy drops a touch
// made for another size, and learns of a turn before the page does, so a
// finger still down when the new size arrives is lifted with that size.

import * as control from './control.js';
import { INPUT_REFUSED_TEXT, KEYCODE, mapKey, metaState, scrollAmount, typeable, videoPoint } from './input_map.js';

const { ACTION } = control;

// currentStream() gives the stream to control, or null; field: the hidden
// text field; clipboard: from attachClipboard (text the device's keyboard
// cannot type is pasted through it); say(text): the status line. Returns
// { release(stream), watch(stream) }: release lets go of everything held on
// that stream (or on any, without one); watch follows a new stream's turns
// and events.
export function attachInput(screen, currentStream, { field, clipboard, say }) {
  const pointers = new Map(); // pointerId -> { role: 'touch', 'back' or 'home', stream, mouse, clientX, clientY, x, y, width, height }
  const keys = new Map(); // KeyboardEvent.code -> { keycode, repeat, stream } of keys held down
  // Fingers lifted lately: their UP went with the size the page knew then,
  // which the device drops if it has turned since; a new size lifts them again.
  let lifted = []; // { pointer, at }

  const target = () => {
    const stream = currentStream();
    return stream && stream.width ? stream : null;
  };

  // The field is the one stop of the keyboard for the screen.
  screen.tabIndex = -1;
  screen.addEventListener('focus', () => field.focus());

  function touch(pointer, action) {
    const { stream, mouse, x, y, width, height } = pointer;
    stream.send(control.injectTouch({
      action,
      pointerId: mouse ? control.POINTER_ID_MOUSE : pointer.id,
      x,
      y,
      width,
      height,
      pressure: action === ACTION.UP ? 0 : 1,
      // As scrcpy's own client: the button that changed, and those held after the change.
      actionButton: mouse && action !== ACTION.MOVE ? control.BUTTON_PRIMARY : 0,
      buttons: mouse && action !== ACTION.UP ? control.BUTTON_PRIMARY : 0,
    }));
  }

  // Where the event is on the picture, in the size of the latest picture.
  function moveTo(pointer, event) {
    const { width, height } = pointer.stream;
    pointer.clientX = event.clientX;
    pointer.clientY = event.clientY;
    Object.assign(pointer, { width, height }, videoPoint(event.clientX, event.clientY, screen.getBoundingClientRect(), width, height));
  }

  // A mouse's right button is Back and its middle button Home, as in scrcpy.
  function press(pointer, action) {
    if (pointer.role === 'touch') touch(pointer, action);
    if (pointer.role === 'back') pointer.stream.send(control.backOrScreenOn(action));
    if (pointer.role === 'home') pointer.stream.send(control.injectKeycode(action, KEYCODE.HOME));
  }

  function release(stream = null) {
    for (const [id, pointer] of pointers) {
      if (stream && pointer.stream !== stream) continue;
      pointers.delete(id);
      press(pointer, ACTION.UP);
    }
    for (const [code, key] of keys) {
      if (stream && key.stream !== stream) continue;
      keys.delete(code);
      key.stream.send(control.injectKeycode(ACTION.UP, key.keycode));
    }
  }

  const on = (type, handler, options) => screen.addEventListener(type, handler, options);

  on('pointerdown', (event) => {
    const stream = target();
    if (!stream || pointers.has(event.pointerId)) return;
    const mouse = event.pointerType === 'mouse';
    const role = !mouse || event.button === 0 ? 'touch' : ['touch', 'home', 'back'][event.button];
    if (!role) return;
    event.preventDefault();
    field.focus();
    screen.setPointerCapture(event.pointerId);
    const pointer = { id: event.pointerId, role, stream, mouse };
    moveTo(pointer, event);
    pointers.set(event.pointerId, pointer);
    press(pointer, ACTION.DOWN);
  });

  on('pointermove', (event) => {
    const pointer = pointers.get(event.pointerId);
    if (pointer?.role !== 'touch') return;
    moveTo(pointer, event);
    touch(pointer, ACTION.MOVE);
  });

  const lift = (event) => {
    const pointer = pointers.get(event.pointerId);
    if (!pointer) return;
    pointers.delete(event.pointerId);
    if (pointer.role === 'touch') {
      moveTo(pointer, event);
      lifted.push({ pointer, at: performance.now() });
    }
    press(pointer, ACTION.UP);
  };
  on('pointerup', lift);
  on('pointercancel', lift);
  on('lostpointercapture', lift);
  on('contextmenu', (event) => event.preventDefault());

  on('wheel', (event) => {
    const stream = target();
    if (!stream) return;
    event.preventDefault();
    const { x, y } = videoPoint(event.clientX, event.clientY, screen.getBoundingClientRect(), stream.width, stream.height);
    const { hscroll, vscroll } = scrollAmount(event.deltaX, event.deltaY, event.deltaMode);
    if (!hscroll && !vscroll) return;
    stream.send(control.injectScroll({ x, y, width: stream.width, height: stream.height, hscroll, vscroll }));
  }, { passive: false });

  // Text as the device can take it: typed where its keyboard has the
  // characters, else pasted.
  function sendText(stream, text) {
    if (!text) return;
    if (typeable(text)) {
      for (const message of control.injectText(text)) stream.send(message);
    } else {
      clipboard.type(stream, text);
    }
  }

  const onField = (type, handler) => field.addEventListener(type, handler);

  onField('keydown', (event) => {
    const stream = currentStream();
    // An input method's keys compose in the field; what it commits comes as input.
    if (event.isComposing || event.keyCode === 229) return;
    const meaning = stream && mapKey(event);
    if (!meaning || meaning.paste) return; // Ctrl+V goes on as a paste event; Tab moves the focus
    event.preventDefault();
    if (meaning.text !== undefined) {
      sendText(stream, meaning.text);
      return;
    }
    const held = keys.get(event.code);
    const repeat = held && event.repeat ? held.repeat + 1 : 0;
    keys.set(event.code, { keycode: meaning.keycode, repeat, stream: held?.stream ?? stream });
    stream.send(control.injectKeycode(ACTION.DOWN, meaning.keycode, repeat, meaning.metaState));
  });

  onField('keyup', (event) => {
    const held = keys.get(event.code);
    if (!held) return;
    keys.delete(event.code);
    event.preventDefault();
    held.stream.send(control.injectKeycode(ACTION.UP, held.keycode, 0, metaState(event)));
  });

  // Text that arrives with no key event: an input method's commit, a
  // dictation, an on-screen keyboard. The field only ever holds what is
  // still being composed.
  let composing = false;
  const commit = () => {
    const text = field.value;
    field.value = '';
    const stream = currentStream();
    if (stream) sendText(stream, text);
  };
  onField('compositionstart', () => (composing = true));
  onField('compositionend', () => {
    composing = false;
    commit();
  });
  onField('input', (event) => {
    if (!composing && !event.isComposing) commit();
  });

  // A key or a finger still down when the focus goes would stay pressed on the device.
  onField('blur', () => release());
  window.addEventListener('blur', () => release());
  document.addEventListener('visibilitychange', () => {
    if (document.hidden) release();
  });

  document.addEventListener('paste', (event) => {
    const stream = currentStream();
    const text = event.clipboardData?.getData('text/plain');
    if (!stream || document.activeElement !== field || !text) return;
    event.preventDefault();
    clipboard.paste(stream, text);
  });

  // A turn: the device knew the new size before the page did, so a finger
  // down since before the new size, or lifted while the page did not know
  // it, is lifted (again) with the new size, where it was. The first picture
  // after a turn comes within a second or so.
  const LIFTED_MS = 5000;
  function resized(stream) {
    const rect = screen.getBoundingClientRect();
    const { width, height } = stream;
    const stale = (pointer) => pointer.stream === stream && (pointer.width !== width || pointer.height !== height);
    const now = performance.now();
    const again = lifted.filter(({ pointer, at }) => now - at < LIFTED_MS && stale(pointer)).map(({ pointer }) => pointer);
    lifted = lifted.filter(({ pointer }) => pointer.stream !== stream);
    for (const [id, pointer] of pointers) {
      if (pointer.role !== 'touch' || !stale(pointer)) continue;
      pointers.delete(id);
      again.push(pointer);
    }
    for (const pointer of again) {
      Object.assign(pointer, { width, height }, videoPoint(pointer.clientX, pointer.clientY, rect, width, height));
      touch(pointer, ACTION.UP);
    }
  }

  function watch(stream) {
    stream.on('resize', () => resized(stream));
    stream.on('event', (event) => {
      if (event?.event === 'input' && event.state === 'refused') say(INPUT_REFUSED_TEXT);
    });
  }

  return { release, watch };
}
