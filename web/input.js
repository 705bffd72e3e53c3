// Pointer, wheel, keyboard and paste on the screen (the canvas or the
// <video>), sent to the device of the current stream as control messages.
// Whatever is held down is released on its own device when the page switches
// devices, loses the focus or is hidden, or the stream ends: nothing stays
// pressed on a phone nobody is looking at.

import * as control from './control.js';
import { KEYCODE, mapKey, metaState, scrollAmount, videoPoint } from './input_map.js';

const { ACTION } = control;

// currentStream() gives the stream to control, or null. Returns release(stream):
// lets go of everything held on that stream (or on any, without one).
export function attachInput(screen, currentStream) {
  const pointers = new Map(); // pointerId -> { role: 'touch', 'back' or 'home', stream, mouse, x, y, width, height }
  const keys = new Map(); // KeyboardEvent.code -> { keycode, repeat, stream } of keys held down

  const target = () => {
    const stream = currentStream();
    return stream && stream.width ? stream : null;
  };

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

  // Where the event is on the picture, in the video size the pointer went down with.
  function moveTo(pointer, event) {
    Object.assign(pointer, videoPoint(event.clientX, event.clientY, screen.getBoundingClientRect(), pointer.width, pointer.height));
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
    screen.focus();
    screen.setPointerCapture(event.pointerId);
    const pointer = { id: event.pointerId, role, stream, mouse, width: stream.width, height: stream.height };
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
    if (pointer.role === 'touch') moveTo(pointer, event);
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

  on('keydown', (event) => {
    const stream = currentStream();
    const meaning = stream && mapKey(event);
    if (!meaning || meaning.paste) return; // Ctrl+V goes on as a paste event; Tab moves the focus
    event.preventDefault();
    if (meaning.text !== undefined) {
      for (const message of control.injectText(meaning.text)) stream.send(message);
      return;
    }
    const held = keys.get(event.code);
    const repeat = held && event.repeat ? held.repeat + 1 : 0;
    keys.set(event.code, { keycode: meaning.keycode, repeat, stream: held?.stream ?? stream });
    stream.send(control.injectKeycode(ACTION.DOWN, meaning.keycode, repeat, meaning.metaState));
  });

  on('keyup', (event) => {
    const held = keys.get(event.code);
    if (!held) return;
    keys.delete(event.code);
    event.preventDefault();
    held.stream.send(control.injectKeycode(ACTION.UP, held.keycode, 0, metaState(event)));
  });

  // A key or a finger still down when the focus goes would stay pressed on the device.
  on('blur', () => release());
  window.addEventListener('blur', () => release());
  document.addEventListener('visibilitychange', () => {
    if (document.hidden) release();
  });

  document.addEventListener('paste', (event) => {
    const stream = currentStream();
    const text = event.clipboardData?.getData('text/plain');
    if (!stream || document.activeElement !== screen || !text) return;
    event.preventDefault();
    stream.send(control.setClipboard(text, { paste: true }));
  });

  return release;
}
