// Pointer, wheel, keyboard and paste on the canvas, sent to the device of the
// current stream as control messages.

import * as control from './control.js';
import { KEYCODE, mapKey, metaState, scrollAmount, videoPoint } from './input_map.js';

const { ACTION } = control;

// currentStream() gives the stream to control, or null.
export function attachInput(canvas, currentStream) {
  const pointers = new Map(); // pointerId -> what its press does: 'touch', 'back' or 'home'
  const keys = new Map(); // KeyboardEvent.code -> { keycode, repeat } of keys held down

  const target = () => {
    const stream = currentStream();
    return stream && stream.width ? stream : null;
  };

  function touch(stream, event, action) {
    const { x, y } = videoPoint(event.clientX, event.clientY, canvas.getBoundingClientRect(), stream.width, stream.height);
    const mouse = event.pointerType === 'mouse';
    stream.send(control.injectTouch({
      action,
      pointerId: mouse ? control.POINTER_ID_MOUSE : event.pointerId,
      x,
      y,
      width: stream.width,
      height: stream.height,
      pressure: action === ACTION.UP ? 0 : 1,
      // As scrcpy's own client: the button that changed, and those held after the change.
      actionButton: mouse && action !== ACTION.MOVE ? control.BUTTON_PRIMARY : 0,
      buttons: mouse && action !== ACTION.UP ? control.BUTTON_PRIMARY : 0,
    }));
  }

  // A mouse's right button is Back and its middle button Home, as in scrcpy.
  function press(stream, role, action) {
    if (role === 'back') stream.send(control.backOrScreenOn(action));
    if (role === 'home') stream.send(control.injectKeycode(action, KEYCODE.HOME));
  }

  canvas.addEventListener('pointerdown', (event) => {
    const stream = target();
    if (!stream || pointers.has(event.pointerId)) return;
    const role = event.pointerType !== 'mouse' || event.button === 0 ? 'touch' : ['touch', 'home', 'back'][event.button];
    if (!role) return;
    event.preventDefault();
    canvas.focus();
    canvas.setPointerCapture(event.pointerId);
    pointers.set(event.pointerId, role);
    if (role === 'touch') touch(stream, event, ACTION.DOWN);
    else press(stream, role, ACTION.DOWN);
  });

  canvas.addEventListener('pointermove', (event) => {
    const stream = target();
    if (stream && pointers.get(event.pointerId) === 'touch') touch(stream, event, ACTION.MOVE);
  });

  const release = (event) => {
    const role = pointers.get(event.pointerId);
    if (!role) return;
    pointers.delete(event.pointerId);
    const stream = target();
    if (!stream) return;
    if (role === 'touch') touch(stream, event, ACTION.UP);
    else press(stream, role, ACTION.UP);
  };
  canvas.addEventListener('pointerup', release);
  canvas.addEventListener('pointercancel', release);
  canvas.addEventListener('lostpointercapture', release);
  canvas.addEventListener('contextmenu', (event) => event.preventDefault());

  canvas.addEventListener('wheel', (event) => {
    const stream = target();
    if (!stream) return;
    event.preventDefault();
    const { x, y } = videoPoint(event.clientX, event.clientY, canvas.getBoundingClientRect(), stream.width, stream.height);
    const { hscroll, vscroll } = scrollAmount(event.deltaX, event.deltaY, event.deltaMode);
    if (!hscroll && !vscroll) return;
    stream.send(control.injectScroll({ x, y, width: stream.width, height: stream.height, hscroll, vscroll }));
  }, { passive: false });

  canvas.addEventListener('keydown', (event) => {
    const stream = currentStream();
    const meaning = stream && mapKey(event);
    if (!meaning || meaning.paste) return; // Ctrl+V goes on as a paste event
    event.preventDefault();
    if (meaning.text !== undefined) {
      for (const message of control.injectText(meaning.text)) stream.send(message);
      return;
    }
    const held = keys.get(event.code);
    const repeat = held && event.repeat ? held.repeat + 1 : 0;
    keys.set(event.code, { keycode: meaning.keycode, repeat });
    stream.send(control.injectKeycode(ACTION.DOWN, meaning.keycode, repeat, meaning.metaState));
  });

  canvas.addEventListener('keyup', (event) => {
    const held = keys.get(event.code);
    if (!held) return;
    keys.delete(event.code);
    event.preventDefault();
    currentStream()?.send(control.injectKeycode(ACTION.UP, held.keycode, 0, metaState(event)));
  });

  // Keys still down when the focus leaves would stay pressed on the device.
  canvas.addEventListener('blur', () => {
    const stream = currentStream();
    for (const { keycode } of keys.values()) stream?.send(control.injectKeycode(ACTION.UP, keycode));
    keys.clear();
  });

  document.addEventListener('paste', (event) => {
    const stream = currentStream();
    const text = event.clipboardData?.getData('text/plain');
    if (!stream || document.activeElement !== canvas || !text) return;
    event.preventDefault();
    stream.send(control.setClipboard(text, { paste: true }));
  });
}
