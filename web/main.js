// The page: the device picker, the open device (kept in the address as
// #device=SERIAL), its state, and the device's buttons.

import * as control from './control.js';
import { DevicePicker } from './devices.js';
import { attachInput } from './input.js';
import { KEYCODE } from './input_map.js';
import { Stream } from './stream.js';

const $ = (id) => document.getElementById(id);
const canvas = $('screen');
const status = $('status');
const reconnect = $('reconnect');
const deviceButtons = document.querySelectorAll('#buttons [data-action]');

let stream = null;
let unsupported = null; // why this browser cannot show the video, once known

// WebCodecs exists only in secure contexts (https, or http on 127.0.0.1 and localhost).
async function checkSupport() {
  if (typeof VideoDecoder === 'undefined') {
    return isSecureContext
      ? 'This browser has no WebCodecs video decoder, which the viewer needs. Use a current Chrome, Edge, Firefox or Safari.'
      : `The browser offers WebCodecs only to secure pages: open the viewer as http://127.0.0.1:${location.port || 80}/ on the machine that runs the service, or over HTTPS.`;
  }
  const probe = { codec: 'avc1.42E01F', codedWidth: 1280, codedHeight: 720 };
  const { supported } = await VideoDecoder.isConfigSupported(probe).catch(() => ({ supported: false }));
  return supported ? null : 'This browser cannot decode H.264 video with WebCodecs, so it cannot show the device.';
}

const addressSerial = () => new URLSearchParams(location.hash.slice(1)).get('device');

function showState(name, text) {
  document.body.dataset.state = name;
  if (text) status.textContent = text;
  reconnect.hidden = name !== 'ended' && name !== 'failed';
  for (const button of deviceButtons) button.disabled = name !== 'waiting' && name !== 'streaming';
}

// Scales the canvas to fit its box, keeping the video's aspect ratio.
function fit() {
  const box = canvas.parentElement.getBoundingClientRect();
  const width = canvas.width;
  const height = canvas.height;
  if (!width || !height) return;
  const scale = Math.min(box.width / width, box.height / height);
  canvas.style.width = `${Math.floor(width * scale)}px`;
  canvas.style.height = `${Math.floor(height * scale)}px`;
}
new ResizeObserver(fit).observe(canvas.parentElement);

function open(serial) {
  stream?.close();
  stream = null;
  picker.select(serial);
  if (!serial) {
    showState('idle', 'Pick a device.');
    return;
  }
  if (unsupported) {
    showState('unsupported', unsupported);
    return;
  }
  stream = new Stream(serial, canvas, { state: showState, resize: fit });
  canvas.focus();
}

const picker = new DevicePicker($('device-list'), $('device-status'), (serial) => {
  if (serial === addressSerial()) open(serial); // the address stays, so no hashchange
  else location.hash = `device=${encodeURIComponent(serial)}`;
});

// The device's own buttons: a press is a down and an up.
const pressKey = (keycode) => [control.ACTION.DOWN, control.ACTION.UP].map((action) => control.injectKeycode(action, keycode));
const ACTIONS = {
  back: () => [control.backOrScreenOn(control.ACTION.DOWN), control.backOrScreenOn(control.ACTION.UP)],
  home: () => pressKey(KEYCODE.HOME),
  'app-switch': () => pressKey(KEYCODE.APP_SWITCH),
  power: () => pressKey(KEYCODE.POWER),
  'volume-up': () => pressKey(KEYCODE.VOLUME_UP),
  'volume-down': () => pressKey(KEYCODE.VOLUME_DOWN),
  rotate: () => [control.rotateDevice()],
};
for (const button of deviceButtons) {
  button.addEventListener('click', () => {
    for (const message of ACTIONS[button.dataset.action]()) stream?.send(message);
    canvas.focus(); // keys go to the device, not to the button
  });
}
reconnect.addEventListener('click', () => open(stream?.serial ?? addressSerial()));

// Frames per second and bit rate, once a second.
setInterval(() => {
  if (stream?.state !== 'streaming') return;
  const { fps, bitrate } = stream.sample();
  status.textContent = `${stream.serial}: ${stream.width}×${stream.height}, ${fps.toFixed(0)} fps, ${(bitrate / 1e6).toFixed(2)} Mbit/s`;
}, 1000);

// For the console and the browser tests.
window.viewerStats = () => stream?.stats() ?? null;

unsupported = await checkSupport();
if (unsupported) {
  const banner = $('unsupported');
  banner.textContent = unsupported;
  banner.hidden = false;
}
attachInput(canvas, () => (stream && !stream.finished ? stream : null));
window.addEventListener('hashchange', () => open(addressSerial()));
picker.start();
open(addressSerial());
