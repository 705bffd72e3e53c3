// The page: the device picker, the open device (kept in the address as
// #device=SERIAL), its state, and the device's buttons.

import { attachCapture } from './capture.js';
import * as control from './control.js';
import { DevicePicker } from './devices.js';
import { attachInput } from './input.js';
import { KEYCODE } from './input_map.js';
import { mimeType } from './mp4.js';
import { videoScreen } from './mse_player.js';
import { Stream } from './stream.js';

const $ = (id) => document.getElementById(id);
let screen = $('screen'); // a canvas for WebCodecs, replaced by a <video> for MSE
const status = $('status');
const rate = $('rate');
const reconnect = $('reconnect');
const deviceButtons = document.querySelectorAll('#buttons [data-action]');

let stream = null;
let unsupported = null; // why this browser cannot show the video, once known
let release = () => {}; // lets go of keys and pointers held on a stream
let capture = null; // the Screenshot and Record buttons

// WebCodecs exists only in secure contexts (https, or http on 127.0.0.1 and
// localhost); Media Source Extensions play the stream elsewhere.
async function choosePlayer() {
  const probe = { codec: 'avc1.42E01F', codedWidth: 1280, codedHeight: 720 };
  if (typeof VideoDecoder !== 'undefined') {
    const { supported } = await VideoDecoder.isConfigSupported(probe).catch(() => ({ supported: false }));
    if (supported) return { player: 'WebCodecs' };
  }
  if (typeof MediaSource !== 'undefined' && MediaSource.isTypeSupported(mimeType(probe.codec))) return { player: 'MSE' };
  if (typeof VideoDecoder === 'undefined' && typeof MediaSource === 'undefined') {
    return { unsupported: 'This browser has neither a WebCodecs video decoder nor Media Source Extensions, which the viewer needs. Use a current Chrome, Edge, Firefox or Safari.' };
  }
  return { unsupported: 'This browser cannot decode H.264 video (neither with WebCodecs nor through Media Source Extensions), so it cannot show the device.' };
}

const addressSerial = () => new URLSearchParams(location.hash.slice(1)).get('device');

function showState(name, text) {
  document.body.dataset.state = name;
  if (text) status.textContent = text;
  reconnect.hidden = name !== 'ended' && name !== 'failed';
  for (const button of deviceButtons) button.disabled = name !== 'waiting' && name !== 'streaming';
  if (name !== 'streaming') rate.textContent = '';
  capture?.update();
}

// Scales the screen to fit its box, keeping the video's aspect ratio: the
// element's box is the picture, which input.js maps positions through.
function fit() {
  const box = screen.parentElement.getBoundingClientRect();
  const width = stream?.width;
  const height = stream?.height;
  if (!width || !height) return;
  const scale = Math.min(box.width / width, box.height / height);
  screen.style.width = `${Math.floor(width * scale)}px`;
  screen.style.height = `${Math.floor(height * scale)}px`;
}
new ResizeObserver(fit).observe(screen.parentElement);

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
  stream = new Stream(serial, screen, { state: showState, resize: fit, closing: (closed) => release(closed) });
  screen.focus();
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
  // Tab and Escape on the keyboard stay with the browser, so they have buttons.
  tab: () => pressKey(KEYCODE.TAB),
  escape: () => pressKey(KEYCODE.ESCAPE),
};
for (const button of deviceButtons) {
  button.addEventListener('click', () => {
    for (const message of ACTIONS[button.dataset.action]()) stream?.send(message);
    screen.focus(); // keys go to the device, not to the button
  });
}
reconnect.addEventListener('click', () => open(stream?.serial ?? addressSerial()));

// Frames per second and bit rate, once a second, outside the status line that
// screen readers announce.
setInterval(() => {
  if (stream?.state !== 'streaming') return;
  const { fps, bitrate } = stream.sample();
  rate.textContent = `${fps.toFixed(0)} fps, ${(bitrate / 1e6).toFixed(2)} Mbit/s`;
}, 1000);

// Fullscreen shows the picture, its status and its buttons on the whole screen.
const fullscreen = $('fullscreen');
fullscreen.hidden = !document.fullscreenEnabled;
fullscreen.addEventListener('click', () => {
  if (document.fullscreenElement) document.exitFullscreen();
  else screen.closest('main').requestFullscreen().then(() => screen.focus(), () => {});
});

// For the console and the browser tests.
window.viewerStats = () => stream?.stats() ?? null;
window.viewerTimeline = () => stream?.timeline ?? [];

const choice = await choosePlayer();
unsupported = choice.unsupported ?? null;
if (unsupported) {
  const banner = $('unsupported');
  banner.textContent = unsupported;
  banner.hidden = false;
}
if (choice.player === 'MSE') screen = videoScreen(screen);
const live = () => (stream && !stream.finished ? stream : null);
release = attachInput(screen, live);
capture = attachCapture({ screenshot: $('screenshot'), record: $('record') }, screen, live, (text) => (status.textContent = text));
window.addEventListener('hashchange', () => open(addressSerial()));
picker.start();
open(addressSerial());
