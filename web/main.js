// The page: the device picker, the overview of every device while none is
// open, the open device (kept in the address as #device=SERIAL, or
// #device=HOST/SERIAL on a lab page), its state, the quality menu and the
// device's buttons. A stream that ends says why in plain words and comes
// back by itself when that may pass. Every URL is relative to the page, so it
// works unchanged under any path of a front that strips it.

import { attachCapture } from './capture.js';
import { attachClipboard } from './clipboard.js';
import * as control from './control.js';
import { ANSWER_TIMEOUT_MS, DevicePicker, POLL_MS, addressOf, parseDeviceKey, readManifest, watchedBy } from './devices.js';
import { attachInput } from './input.js';
import { KEYCODE } from './input_map.js';
import { mimeType } from './mp4.js';
import { videoScreen } from './mse_player.js';
import { Overview } from './overview.js';
import { PRESETS, describePreset, lowerPreset, presetById, streamUrl } from './quality.js';
import { OFFLINE, explainEnding } from './reasons.js';
import { Reconnector } from './reconnect.js';
import { attachSendFiles } from './send_files.js';
import { attachSound } from './sound.js';
import { Stream } from './stream.js';

const $ = (id) => document.getElementById(id);
let screen = $('screen'); // a canvas for WebCodecs, replaced by a <video> for MSE
const still = $('still'); // the last picture of a stream that ended, dimmed
const status = $('status');
const rate = $('rate');
const others = $('others');
const reconnect = $('reconnect');
const deviceButtons = document.querySelectorAll('#buttons [data-action]');
const deviceStatus = $('device-status');
const qualityMenu = $('quality');

let stream = null;
let openKey = null; // the device shown, or tried last
let opening = 0; // counts the streams opened, so that an old one's news is not taken for the new one's
let unsupported = null; // why this browser cannot show the video, once known
let hosts = []; // [{ name, base }]; one host named '' for a single instance
let lab = false;
let release = () => {}; // lets go of keys and pointers held on a stream
let capture = null; // the Screenshot and Record buttons
let input = null; // keys, pointers and text on the screen
let sendFiles = null; // the Send file button and drops
let openTarget = null; // { base, serial } of the device shown
let notice = ''; // said after the stream's state until the quality is picked again
let watchers = null; // the open device's streams, as the service last said (null: unknown)
let hostTrouble = ''; // said after a stream's state while its host's list fails
let streamingText = ''; // the stream's own words while it streams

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
const asked = () => `; asked ${describePreset(preset)}${notice ? `. ${notice}` : ''}${hostTrouble ? `. ${hostTrouble}` : ''}`;

function showState(name, text) {
  document.body.dataset.state = name;
  if (name === 'streaming' && text) streamingText = text;
  if (text) status.textContent = name === 'streaming' ? `${text}${asked()}` : text;
  reconnect.hidden = !['ended', 'failed', 'reconnecting'].includes(name);
  for (const button of deviceButtons) button.disabled = !['waiting', 'streaming', 'reopening'].includes(name);
  if (name !== 'streaming') rate.textContent = '';
  fullscreen.disabled = !openKey;
  capture?.update();
  sendFiles?.update();
  showOthers();
}

// Another viewer on the open phone: both control it, and each should know.
// The count holds this page's own stream once it streams.
function showOthers() {
  const count = watchers ?? 0;
  others.textContent = stream?.state === 'streaming' && count > 1
    ? `Someone else is on this phone too (${watchedBy(count)}): touches and keys from each of you reach it.`
    : '';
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

// The last picture stays, dimmed, over the screen while the stream is away.
function keepStill() {
  const source = screen;
  const width = source instanceof HTMLVideoElement ? source.videoWidth : source.width;
  const height = source instanceof HTMLVideoElement ? source.videoHeight : source.height;
  if (!width || !height || !source.style.width) return;
  still.width = width;
  still.height = height;
  still.getContext('2d').drawImage(source, 0, 0, width, height);
  still.style.width = source.style.width;
  still.style.height = source.style.height;
  still.hidden = false;
}

const deviceName = (key) => {
  const { host: name, serial } = parseDeviceKey(key, lab);
  const device = picker.host(name)?.devices.find((entry) => entry.serial === serial);
  return { host: name, serial, model: device?.model || '' };
};

// The tab's title names the lab and the open device.
function showTitle() {
  const place = lab ? `${location.hostname} lab` : 'scrcpy-relay';
  if (!openKey) {
    document.title = place;
    return;
  }
  const { host, serial, model } = deviceName(openKey);
  document.title = `${model || serial}${host ? ` on ${host}` : ''} · ${place}`;
}

// Files are named after the host and the model, as people call the phone.
const recordingName = () => {
  const { host, serial, model } = deviceName(openKey);
  return [host, model ? model.replace(/\s+/g, '-') : serial].filter(Boolean).join('_');
};

const reconnector = new Reconnector(() => open(openKey, true), (ending, msLeft) => {
  const when = msLeft === null ? '' : ` Trying again in ${Math.ceil(msLeft / 1000)} s…`;
  showState(ending.retry === 'waits' ? 'ended' : 'reconnecting', `${ending.cause} ${ending.next}${when}`);
});

// again: the same device once more, after its stream ended.
function open(key, again = false) {
  stream?.close();
  stream = null;
  openTarget = null;
  if (!again) {
    reconnector.cancel();
    still.hidden = true;
    watchers = null;
    hostTrouble = '';
  }
  openKey = key;
  picker.select(key);
  overview?.show(!key);
  showTitle();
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
  const mine = ++opening;
  const opened = new Stream(serial, screen, {
    state: (state, text) => {
      if (mine !== opening) return;
      if (state === 'ended' || state === 'failed') {
        showState('reconnecting', 'The stream ended; finding out why…');
        ended(opened, host, text);
        return;
      }
      if (state === 'streaming') {
        reconnector.succeeded();
        still.hidden = true;
      }
      if (again && state === 'connecting') {
        // The dimmed picture stays until the new stream draws.
        showState('reconnecting', `Reconnecting to ${serial}…`);
        return;
      }
      showState(state, text);
    },
    resize: fit,
    closing: (closed) => release(closed),
    slow: () => slowDecoder(key),
    sound: (text) => sound.failed(key, text),
  }, { url: sound.url(streamUrl(host.base, serial, preset), key), ...sound.options(key) });
  sound.attach(opened, key);
  opened.on('event', (event) => {
    if (event.event !== 'watchers' || mine !== opening) return;
    watchers = Number(event.count) || 0;
    showOthers();
  });
  stream = opened;
  openTarget = { base: host.base, serial };
  input?.watch(stream);
  clipboard.watch(stream);
  sendFiles?.update();
  screen.focus();
}

// The stream ended: why, from its close and a fresh look at its host's list.
async function ended(closed, host, text) {
  keepStill();
  const listed = picker.host(host.name);
  const list = navigator.onLine ? await picker.fetchList(listed) : null;
  if (stream !== closed) return; // another device, or another try, since
  if (list) picker.show(listed, list);
  const ending = explainEnding({
    close: closed.closedBy ?? null, text, opened: closed.opened, wire: closed.wire, online: navigator.onLine,
    host: host.name, list, serial: closed.serial,
  });
  const then = list?.error ? undefined : list?.devices.find((entry) => entry.serial === closed.serial) ?? null;
  reconnector.ended(ending, then);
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

const openFromList = (key) => {
  document.body.classList.remove('drawer-open');
  if (key === addressKey()) open(key); // the address stays, so no hashchange
  else location.hash = `device=${addressOf(key, lab)}`;
};

let overview = null;
// Each new answer of a host: the overview's tiles, and the open device's
// stream, which may wait for its phone to be listed again.
function hostChanged(host) {
  overview?.host(host);
  if (!openKey) return;
  const { host: name, serial } = parseDeviceKey(openKey, lab);
  if (name !== host.name) return;
  const device = host.error ? undefined : host.devices.find((entry) => entry.serial === serial) ?? null;
  reconnector.listed(device);
  if (device) {
    watchers = device.watchers ?? watchers;
    showOthers();
    showTitle();
  }
  // Streaming through a host whose list fails: the picture may have stopped.
  const trouble = host.error ? `${host.name || 'The service'} does not answer its device list (${host.error.error}): the picture may have stopped` : '';
  if (trouble === hostTrouble) return;
  hostTrouble = trouble;
  if (stream?.state === 'streaming') status.textContent = `${streamingText}${asked()}`;
}

const picker = new DevicePicker($('device-list'), deviceStatus, openFromList, hostChanged);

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
reconnect.addEventListener('click', () => {
  const key = openKey ?? addressKey();
  if (reconnector.waiting && key === openKey) reconnector.now();
  else open(key);
});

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
  else if (openKey) screen.closest('main').requestFullscreen().then(() => screen.focus(), () => {});
});

// The network: the page says so, and a stream that waits for it opens at once when it is back.
const offline = $('offline');
const showNetwork = () => {
  offline.hidden = navigator.onLine;
  offline.textContent = navigator.onLine ? '' : `${OFFLINE.cause} ${OFFLINE.next}`;
};
window.addEventListener('offline', () => {
  showNetwork();
  // A stream would wait for its connection to time out, looking live: it
  // ends now and opens again as soon as the network is back.
  if (!stream || stream.finished) return;
  keepStill();
  stream.close();
  reconnector.ended(OFFLINE, undefined);
});
window.addEventListener('online', () => {
  showNetwork();
  reconnector.online();
});
showNetwork();

// On a narrow screen the list is a drawer over the page, opened and closed by its button.
const drawer = $('drawer-toggle');
drawer.addEventListener('click', () => {
  const open = document.body.classList.toggle('drawer-open');
  drawer.setAttribute('aria-expanded', String(open));
});
$('all-devices').addEventListener('click', (event) => {
  event.preventDefault();
  document.body.classList.remove('drawer-open');
  if (addressKey() !== null) location.hash = '';
  else open(null);
});

const sound = attachSound({ button: $('sound'), volume: $('volume'), mute: $('mute'), note: $('sound-note') }, () => screen, () => openKey && open(openKey));

// For the console and the browser tests.
window.viewerStats = () => stream?.stats() ?? null;
window.viewerTimeline = () => stream?.timeline ?? [];
window.viewerStream = () => stream;
window.viewerSound = () => sound.state();
window.viewerOverview = () => overview?.stats() ?? [];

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
capture = attachCapture({ screenshot: $('screenshot'), record: $('record'), indicator: $('recording') }, screen, live, say, recordingName);
hosts = await loadHosts();
lab = hosts.some((host) => host.name);
// A lab's front signs its users out at /logout.
$('sign-out').hidden = !lab;
overview = new Overview($('overview'), choice.player ?? null, openFromList);
overview.setOrder(hosts.map((host) => host.name));
window.addEventListener('hashchange', () => open(addressKey()));
picker.start(hosts);
open(addressKey());
