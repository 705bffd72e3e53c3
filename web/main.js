// The page: the device picker, the open device (kept in the address as
// #device=SERIAL, or #device=HOST/SERIAL on a lab page), its state, the
// quality menu and the device's buttons. Every URL is relative to the page,
// so it works unchanged under any path of a front that strips it.

import * as control from './control.js';
import { ANSWER_TIMEOUT_MS, DevicePicker, POLL_MS, addressOf, parseDeviceKey, readManifest } from './devices.js';
import { attachInput } from './input.js';
import { KEYCODE } from './input_map.js';
import { PRESETS, describePreset, presetById, streamUrl } from './quality.js';
import { Stream } from './stream.js';

const $ = (id) => document.getElementById(id);
const canvas = $('screen');
const status = $('status');
const reconnect = $('reconnect');
const deviceButtons = document.querySelectorAll('#buttons [data-action]');
const deviceStatus = $('device-status');
const qualityMenu = $('quality');

let stream = null;
let openKey = null; // the device shown, or tried last
let unsupported = null; // why this browser cannot show the video, once known
let hosts = []; // [{ name, base }]; one host named '' for a single instance
let lab = false;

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
qualityMenu.addEventListener('change', () => {
  preset = presetById(qualityMenu.value);
  qualityMenu.title = describePreset(preset);
  try {
    localStorage.setItem(QUALITY_KEY, preset.id);
  } catch {
    // Not remembered, but used.
  }
  if (openKey) open(openKey);
});

// What arrives, beside what was asked.
const asked = () => `; asked ${describePreset(preset)}`;

function showState(name, text) {
  document.body.dataset.state = name;
  if (text) status.textContent = name === 'streaming' ? `${text}${asked()}` : text;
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

function open(key) {
  stream?.close();
  stream = null;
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
  stream = new Stream(serial, canvas, { state: showState, resize: fit }, { url: streamUrl(host.base, serial, preset) });
  canvas.focus();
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
};
for (const button of deviceButtons) {
  button.addEventListener('click', () => {
    for (const message of ACTIONS[button.dataset.action]()) stream?.send(message);
    canvas.focus(); // keys go to the device, not to the button
  });
}
reconnect.addEventListener('click', () => open(openKey ?? addressKey()));

// Frames per second and bit rate, once a second.
setInterval(() => {
  if (stream?.state !== 'streaming') return;
  const { fps, bitrate } = stream.sample();
  status.textContent = `${stream.serial}: ${stream.width}×${stream.height}, ${fps.toFixed(0)} fps, ${(bitrate / 1e6).toFixed(2)} Mbit/s${asked()}`;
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
hosts = await loadHosts();
lab = hosts.some((host) => host.name);
window.addEventListener('hashchange', () => open(addressKey()));
picker.start(hosts);
open(addressKey());
