// The viewer's shell on one instance, in headless Debian chromium against the
// built service, the real ADB server and the simulated device: the quality
// menu and the options the page asks for, the device list's poll while the
// tab is hidden, and the open device marked in the list. Run directly (node
// page_shell.test.js): exit status 77 means a prerequisite is missing.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { AdbServer, Service, SimulatedDevice, collectErrors, hideableTab, launchBrowser, missingPrerequisite, waitFor } from './rig.js';

const missing = await missingPrerequisite();
if (missing) {
  console.log(`# skipped: ${missing}`);
  process.exit(77);
}

const PRESET_OPTIONS = {
  best: { max_size: '0', video_bit_rate: '8000000', max_fps: '60' },
  balanced: { max_size: '1080', video_bit_rate: '4000000', max_fps: '30' },
  saver: { max_size: '480', video_bit_rate: '1000000', max_fps: '15' },
  monitor: { max_size: '480', video_bit_rate: '4000000', max_fps: '1' },
};

let adb;
let device;
let service;
let browser;
let context;
let page;
const pageErrors = [];
const sockets = []; // every WebSocket URL a page of the context opened

before(async () => {
  adb = await AdbServer.start();
  device = await SimulatedDevice.start(adb);
  service = await Service.start({ ADB_PORT: String(adb.port) });
  browser = await launchBrowser();
  // One context: its pages share their storage, as the tabs of one browser.
  context = await browser.newContext({ viewport: { width: 1280, height: 760 } });
  await context.exposeFunction('recordSocket', (url) => sockets.push(url));
  await context.addInitScript(() => {
    const Native = WebSocket;
    window.WebSocket = class extends Native {
      constructor(url, protocols) {
        super(url, protocols);
        window.recordSocket(String(url));
      }
    };
    // The device list's requests (the pushed list is one), counted in the page.
    window.deviceLists = 0;
    const nativeFetch = window.fetch;
    window.fetch = (resource, options) => {
      if (/api\/device/.test(String(resource))) window.deviceLists++;
      return nativeFetch(resource, options);
    };
  });
  await context.addInitScript(hideableTab);
  page = await context.newPage();
  collectErrors(page, pageErrors);
});

after(async () => {
  await browser?.close();
  await service?.stop();
  await device?.stop();
  await adb?.stop();
});

const stats = (on = page) => on.evaluate(() => window.viewerStats());
const statusText = () => page.textContent('#status');
const deviceAddress = () => `${service.url}#device=${encodeURIComponent(device.serial)}`;

async function waitForFrames(count, what, on = page) {
  const start = (await stats(on))?.drawn ?? 0;
  return waitFor(async () => {
    const now = await stats(on);
    return now && now.state === 'streaming' && now.drawn >= start + count && now;
  }, what);
}

// The next WebSocket opened after `from`, as a URL.
async function nextSocket(from, what) {
  return new URL(await waitFor(() => sockets[from], what));
}

function assertAsks(url, presetId, what) {
  assert.equal(url.pathname, `/websocket/${encodeURIComponent(device.serial)}`, what);
  assert.deepEqual(Object.fromEntries(url.searchParams), PRESET_OPTIONS[presetId], what);
}

test('a device opens with the Best preset, and the status says what was asked and what arrives', async () => {
  const from = sockets.length;
  await page.goto(deviceAddress());
  assertAsks(await nextSocket(from, 'the stream'), 'best', 'the first stream');
  assert.equal(await page.inputValue('#quality'), 'best');
  await waitForFrames(5, 'five drawn frames');
  assert.match(await statusText(), new RegExp(`^${device.serial}: 480×272, played through WebCodecs; asked Best \\(device size, 60 fps, 8 Mbit/s\\)$`));
  // The rates come once a second, beside the status line (which screen readers announce).
  await waitFor(async () => /^\d+ fps, [\d.]+ Mbit\/s$/.test(await page.textContent('#rate')), 'the rates beside the status');
});

test('another preset reopens the stream with its options, and is remembered across reloads and tabs', async () => {
  const launches = device.events('launch').length;
  const from = sockets.length;
  await page.selectOption('#quality', 'saver');
  assertAsks(await nextSocket(from, 'the reopened stream'), 'saver', 'after the change');
  await waitFor(() => device.events('launch').length === launches + 1, 'a new launch on the device');
  await waitForFrames(5, 'frames after the change');
  assert.match(await statusText(), /; asked Data saver \(480 px, 15 fps, 1 Mbit\/s\)$/);

  // A fresh page offers the subprotocol again; a service from before it
  // fails that handshake (after launching) and is asked again plainly.
  const reloaded = sockets.length;
  await page.reload();
  assertAsks(await nextSocket(reloaded, 'the stream after the reload'), 'saver', 'after the reload');
  assert.equal(await page.inputValue('#quality'), 'saver');
  await waitForFrames(5, 'frames after the reload');

  const tab = await context.newPage();
  const opened = sockets.length;
  await tab.goto(deviceAddress());
  assertAsks(await nextSocket(opened, 'the stream of another tab'), 'saver', 'in another tab');
  await waitFor(async () => (await stats(tab))?.drawn > 0, 'a picture in the other tab');
  // One launch per WebSocket; each is logged before the tab goes, so the next test counts from after them.
  await waitFor(() => device.events('launch').length === launches + sockets.length - from, 'the launches of the other tab');
  await tab.close();
});

test('Monitor asks for the plain launch\'s numbers as options', async () => {
  const launches = device.events('launch').length;
  const from = sockets.length;
  await page.selectOption('#quality', 'monitor');
  assertAsks(await nextSocket(from, 'the Monitor stream'), 'monitor', 'Monitor');
  await waitForFrames(1, 'a frame of the Monitor stream');
  assert.equal(device.events('launch').length, launches + sockets.length - from);
  const launch = device.events('launch').at(-1);
  // The numbers of the plain launch, now with each picture whole as it is written.
  assert.equal(launch.settings.send_frame_meta, true);
  assert.deepEqual(
    { max_size: launch.options.max_size, max_fps: launch.options.max_fps, video_bit_rate: launch.options.video_bit_rate },
    { max_size: '480', max_fps: '1', video_bit_rate: '4000000' });
  await page.selectOption('#quality', 'best');
  assertAsks(await nextSocket(from + 1, 'the stream back at Best'), 'best', 'back at Best');
});

test('the open device carries aria-current in the list, and only it', async () => {
  const current = page.locator('#device-list [aria-current]');
  await page.locator(`#device-list li[data-serial="${device.serial}"] button[aria-current="true"]`).waitFor();
  assert.equal(await current.count(), 1);
  await page.evaluate(() => (location.hash = ''));
  await waitFor(async () => (await page.evaluate(() => document.body.dataset.state)) === 'idle', 'the idle page');
  assert.equal(await current.count(), 0);
  // The mark survives the list's redraw, which a new state brings.
  await page.click(`#device-list li[data-serial="${device.serial}"] button`);
  await current.waitFor();
  const hint = page.locator(`#device-list li[data-serial="${device.serial}"] .hint`);
  device.command('vanish');
  await waitFor(async () => /offline/.test(await hint.textContent()), 'the device offline in the list');
  assert.equal(await current.count(), 1);
  device.command('reappear');
  await waitFor(async () => (await hint.textContent()) === 'ready', 'the device back in the list', 40000);
});

test('a hidden tab stops following the device list; shown, it follows again at once', async () => {
  const control = await context.newPage(); // a shown tab, following all along
  await control.goto(deviceAddress());
  const listed = (on, serial) => on.locator(`#device-list li.device[data-serial="${serial}"]`).count();
  // The count at the moment of hiding holds every request already started.
  const atHide = await page.evaluate(() => {
    window.setHidden(true);
    return window.deviceLists;
  });
  const added = await SimulatedDevice.start(adb);
  try {
    await control.locator(`#device-list li.device[data-serial="${added.serial}"]`).waitFor();
    assert.equal(await listed(page, added.serial), 0, 'the hidden tab heard of the new device');
    assert.equal(await page.evaluate(() => window.deviceLists), atHide, 'the hidden tab asked');
    // Shown again: it follows the list at once, with one request, and has the news.
    const atShow = await page.evaluate(() => {
    window.setHidden(false);
    return window.deviceLists;
  });
    assert.equal(atShow, atHide + 1, 'no request at once when shown');
    await page.locator(`#device-list li.device[data-serial="${added.serial}"]`).waitFor();
  } finally {
    await added.stop();
  }
  // The device gone: both tabs hear of it, and neither asks for it.
  await waitFor(async () => (await listed(page, added.serial)) === 0 && (await listed(control, added.serial)) === 0, 'the device gone from both tabs');
  assert.equal(await page.evaluate(() => window.deviceLists), atHide + 1, 'the tab asked again instead of being told');
  await control.close();
});

test('no page error on the way', () => {
  assert.deepEqual(pageErrors.filter((e) => !/WebSocket connection to .* failed/.test(e)), []);
});
