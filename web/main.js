// The page: the device picker, the open device (kept in the address as
// #device=SERIAL, or #device=HOST/SERIAL on a lab page), its state, the
// quality menu and the device's buttons. Every URL is relative to the page,
// so it works unchanged under any path of a front that strips it.

import { attachCapture } from './capture.js';
import { attachClipboard } from './clipboard.js';
import * as control from './control.js';
import { ANSWER_TIMEOUT_MS, DevicePicker, POLL_MS, addressOf, parseDeviceKey, readManifest } from './devices.js';
import { attachInput } from './input.js';
import { KEYCODE } from './input_map.js';
import { mimeType } from './mp4.js';
import { videoScreen } from './mse_player.js';
import { PRESETS, describePreset, lowerPreset, presetById, streamUrl } from './quality.js';
import { attachSendFiles } from './send_files.js';
import { attachSound } from './sound.js';
import { Stream } from './stream.js';

const $ = (id) => document.getElementById(id);
let screen = $('screen'); // a canvas for WebCodecs, replaced by a <video> for MSE
const status = $('status');
const rate = $('rate');
const reconnect = $('reconnect');
const deviceButtons = document.querySelectorAll('#buttons [data-action]');
const deviceStatus = $('device-status');
const qualityMenu = $('quality');

let stream = null;
let openKey = null; // the device shown, or tried last
let unsupported = null; // why this browser cannot show the video, once known
let hosts = []; // [{ name, base }]; one host named '' for a single instance
let lab = false;
let release = () => {}; // lets go of keys and pointers held on a stream
let capture = null; // the Screenshot and Record buttons
let input = null; // keys, pointers and text on the screen
let sendFiles = null; // the Send file button and drops
let openTarget = null; // { base, serial } of the device shown
let notice = ''; // said after the stream's state until the quality is picked again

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

const addressKey = () => new URLSearchParams(location.hash.slice(1)).get('device');

// The quality preset, remembered across visits (storage may be turned off).
const QUALITY_KEY = 'scrcpy-relay.quality';
let preset = presetById((() => {
  try {
    return localStorage.getItem(QUALITY_KEY);
  } catch {
    return null;
  }
})());
qualityMenu.replaceChildren(...PRESETS.map(({ id, label }) => new Option(label, id, false, id === preset.id)));
qualityMenu.title = describePreset(preset);
function usePreset(chosen) {
  preset = chosen;
  qualityMenu.value = preset.id;
  qualityMenu.title = describePreset(preset);
}
qualityMenu.addEventListener('change', () => {
  usePreset(presetById(qualityMenu.value));
  notice = '';
  try {
    localStorage.setItem(QUALITY_KEY, preset.id);
  } catch {
    // Not remembered, but used.
  }
  if (openKey) open(openKey);
});

// What arrives, beside what was asked.
const asked = () => `; asked ${describePreset(preset)}${notice ? `. ${notice}` : ''}`;

function showState(name, text) {
  document.body.dataset.state = name;
  if (text) status.textContent = name === 'streaming' ? `${text}${asked()}` : text;
  reconnect.hidden = name !== 'ended' && name !== 'failed';
  for (const button of deviceButtons) button.disabled = !['waiting', 'streaming', 'reopening'].includes(name);
  if (name !== 'streaming') rate.textContent = '';
  capture?.update();
  sendFiles?.update();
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

function open(key) {
  stream?.close();
  stream = null;
  openTarget = null;
  openKey = key;
  picker.select(key);
  if (!key) {
    showState('idle', 'Pick a device.');
    return;
  }
  if (unsupported) {
    showState('unsupported', unsupported);
    return;
  }
  const { host: name, serial } = parseDeviceKey(key, lab);
  const host = hosts.find((candidate) => candidate.name === name);
  if (!host) {
    showState('missing', name === null
      ? 'Name the host: a device on a lab page opens as #device=HOST/SERIAL.'
      : `hosts.json names no host "${name}".`);
    return;
  }
  stream = new Stream(serial, screen, { state: showState, resize: fit, closing: (closed) => release(closed), slow: () => slowDecoder(key), sound: (text) => sound.failed(key, text) },
    { url: sound.url(streamUrl(host.base, serial, preset), key), ...sound.options(key) });
  sound.attach(stream, key);
  openTarget = { base: host.base, serial };
  input?.watch(stream);
  clipboard.watch(stream);
  sendFiles?.update();
  screen.focus();
}

// The decoder stays behind: the next preset down, on a fresh stream (which
// begins with a key picture); the Quality menu sets it back.
function slowDecoder(key) {
  const lower = lowerPreset(preset);
  if (!lower || key !== openKey) return;
  usePreset(lower);
  notice = `The decoder could not keep up; quality lowered to ${lower.label}`;
  open(key);
}

const picker = new DevicePicker($('device-list'), deviceStatus, (key) => {
  if (key === addressKey()) open(key); // the address stays, so no hashchange
  else location.hash = `device=${addressOf(key, lab)}`;
});

// The hosts: those of hosts.json beside the page, or the service that served
// it (which answers 404). Until it can be read, the page says why and asks
// again, so that a front's mended manifest needs no reload.
async function loadHosts() {
  for (;;) {
    let result;
    try {
      const response = await fetch('hosts.json', { cache: 'no-cache', signal: AbortSignal.timeout(ANSWER_TIMEOUT_MS) });
      result = readManifest(response.status, await response.text(), location.href);
    } catch (error) {
      const why = error.name === 'TimeoutError' ? `no answer within ${ANSWER_TIMEOUT_MS / 1000} s` : 'the service does not answer';
      result = { error: `hosts.json: ${why}` };
    }
    if (!result.error) return result.hosts ?? [{ name: '', base: new URL('.', location.href).href }];
    deviceStatus.classList.add('error');
    deviceStatus.textContent = `The hosts cannot be read: ${result.error}; trying again.`;
    await new Promise((resolve) => setTimeout(resolve, POLL_MS));
  }
}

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
reconnect.addEventListener('click', () => open(openKey ?? addressKey()));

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

const sound = attachSound({ button: $('sound'), volume: $('volume'), mute: $('mute'), note: $('sound-note') }, () => screen, () => openKey && open(openKey));

// For the console and the browser tests.
window.viewerStats = () => stream?.stats() ?? null;
window.viewerTimeline = () => stream?.timeline ?? [];
window.viewerStream = () => stream;
window.viewerSound = () => sound.state();

const choice = await choosePlayer();
unsupported = choice.unsupported ?? null;
if (unsupported) {
  const banner = $('unsupported');
  banner.textContent = unsupported;
  banner.hidden = false;
}
if (choice.player === 'MSE') screen = videoScreen(screen);
sound.screenChanged();
const live = () => (stream && !stream.finished ? stream : null);
const say = (text) => (status.textContent = text);
const clipboard = attachClipboard({ say, copyButton: $('copy-clipboard') }, navigator.clipboard);
input = attachInput(screen, live, { field: $('screen-keys'), clipboard, say });
release = input.release;
sendFiles = attachSendFiles({
  button: $('send-file'), input: $('send-file-input'), dropZone: $('stage'),
  panel: $('transfer'), progress: $('transfer-progress'), label: $('transfer-text'),
}, () => (live() ? openTarget : null));
capture = attachCapture({ screenshot: $('screenshot'), record: $('record') }, screen, live, say);
hosts = await loadHosts();
lab = hosts.some((host) => host.name);
window.addEventListener('hashchange', () => open(addressKey()));
picker.start(hosts);
open(addressKey());
