// The viewer in headless Debian chromium against the built service, the real
// ADB server and the simulated device. Run directly (node viewer.test.js):
// exit status 77 means a prerequisite is missing and nothing ran.
//
// VIEWER_SCREENSHOT=path saves the README's screenshot of the streaming page.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { AdbServer, Service, SimulatedDevice, collectErrors, freePort, launchBrowser, missingPrerequisite, waitFor } from './rig.js';

const missing = await missingPrerequisite();
if (missing) {
  console.log(`# skipped: ${missing}`);
  process.exit(77);
}

const CLIP = { width: 480, height: 272 };
let adb;
let device;
let service;
let browser;
let page;
const pageErrors = [];
const sentKinds = []; // every WebSocket message any page sent, by kind

before(async () => {
  adb = await AdbServer.start();
  // At a phone's 60 pictures a second, the rate the page's default asks for.
  device = await SimulatedDevice.start(adb, ['--loop', '--fps', '60']);
  service = await Service.start({ ADB_PORT: String(adb.port) });
  browser = await launchBrowser();
  page = await browser.newPage({ viewport: { width: 1280, height: 760 } });
  collectErrors(page, pageErrors);
  await page.exposeFunction('recordSend', (kind) => sentKinds.push(kind));
  await page.addInitScript(() => {
    const send = WebSocket.prototype.send;
    WebSocket.prototype.send = function (data) {
      window.recordSend(typeof data === 'string' ? 'text' : data.constructor.name);
      return send.call(this, data);
    };
  });
});

after(async () => {
  await browser?.close();
  await service?.stop();
  await device?.stop();
  await adb?.stop();
});

const stats = () => page.evaluate(() => window.viewerStats());
const state = () => page.evaluate(() => document.body.dataset.state);
const statusText = () => page.textContent('#status');

async function waitForFrames(count, what) {
  const start = (await stats())?.drawn ?? 0;
  return waitFor(async () => {
    const now = await stats();
    return now && now.state === 'streaming' && now.drawn >= start + count && now;
  }, what);
}

// The control messages the device received after the first `from`.
const controlMessages = (from = 0) => device.events('control_message').slice(from);

async function expectControl(action, expectedHex, what) {
  const from = device.events('control_message').length;
  await action();
  const messages = await waitFor(() => {
    const found = controlMessages(from);
    return found.length >= expectedHex.length && found;
  }, what);
  assert.deepEqual(messages.map((m) => m.hex), expectedHex, what);
  return messages;
}

const hex = (...fields) => fields.join('');
const u32 = (n) => (n >>> 0).toString(16).padStart(8, '0');
const u16 = (n) => n.toString(16).padStart(4, '0');

test('the page loads under its content security policy', async () => {
  const response = await page.goto(service.url);
  const headers = response.headers();
  assert.equal(headers['content-type'], 'text/html; charset=utf-8');
  assert.match(headers['content-security-policy'], /script-src 'self'/);
  assert.match(headers['content-security-policy'], /connect-src 'self'/);
  assert.equal(await state(), 'idle');
});

test('the device appears in the picker and opens; frames are decoded and drawn', async () => {
  const item = page.locator(`#device-list li[data-serial="${device.serial}"][data-state="device"] button`);
  await item.waitFor();
  await item.click();
  assert.equal(new URL(page.url()).hash, `#device=${encodeURIComponent(device.serial)}`);
  const now = await waitForFrames(10, 'ten drawn frames');
  assert.deepEqual({ width: now.width, height: now.height }, CLIP);
  assert.equal(now.configures, 1);

  const canvas = await page.evaluate(() => {
    const screen = document.getElementById('screen');
    const pixels = screen.getContext('2d').getImageData(0, 0, screen.width, screen.height).data;
    const colours = new Set();
    let lit = 0;
    for (let i = 0; i < pixels.length; i += 4) {
      colours.add((pixels[i] << 16) | (pixels[i + 1] << 8) | pixels[i + 2]);
      if (pixels[i] + pixels[i + 1] + pixels[i + 2] > 60) lit++;
    }
    return { width: screen.width, height: screen.height, colours: colours.size, lit: lit / (pixels.length / 4) };
  });
  assert.deepEqual({ width: canvas.width, height: canvas.height }, CLIP);
  assert.ok(canvas.colours > 200 && canvas.lit > 0.5, `the canvas looks blank: ${JSON.stringify(canvas)}`);
  assert.match(await statusText(), new RegExp(`${device.serial}: 480×272`));

  if (process.env.VIEWER_SCREENSHOT) {
    await waitFor(async () => /fps/.test(await page.textContent('#rate')), 'the frame rate');
    await page.mouse.move(0, 0);
    await page.screenshot({ path: process.env.VIEWER_SCREENSHOT });
  }
});

test('a click arrives as exactly two touch messages in video pixels', async () => {
  const box = await page.locator('#screen').boundingBox();
  // A whole CSS pixel near a quarter of the picture, and where it lies in the video.
  const px = Math.round(box.x + box.width / 4);
  const py = Math.round(box.y + box.height / 4);
  const x = Math.floor(((px - box.x) * CLIP.width) / box.width);
  const y = Math.floor(((py - box.y) * CLIP.height) / box.height);
  assert.ok(Math.abs(x - 120) <= 1 && Math.abs(y - 68) <= 1, `${x},${y}`);
  const size = hex(u16(CLIP.width), u16(CLIP.height));
  const messages = await expectControl(() => page.mouse.click(px, py), [
    hex('02', '00', 'fffffffffffffffe', u32(x), u32(y), size, 'ffff', u32(1), u32(1)),
    hex('02', '01', 'fffffffffffffffe', u32(x), u32(y), size, '0000', u32(1), u32(0)),
  ], 'the click');
  assert.ok(messages.every((m) => m.size === 32 && m.type === 'INJECT_TOUCH_EVENT'));
});

test('keys: Enter as keycode messages, typed text as INJECT_TEXT, and what the device\'s US keys lack as a paste', async () => {
  // The click gave the canvas the keyboard focus.
  await expectControl(() => page.keyboard.press('Enter'), [
    hex('00', '00', u32(66), u32(0), u32(0)),
    hex('00', '01', u32(66), u32(0), u32(0)),
  ], 'Enter');
  // One key press per character; "ü" as the key of a German keyboard, which
  // Playwright's US layout lacks.
  const text = 'Hi, ü!';
  const cdp = await page.context().newCDPSession(page);
  const germanKey = async (type) => cdp.send('Input.dispatchKeyEvent', { type, key: 'ü', code: 'BracketLeft', text: type === 'keyDown' ? 'ü' : undefined });
  const typed = await expectControl(async () => {
    for (const char of text) {
      if (char === 'ü') {
        await germanKey('keyDown');
        await germanKey('keyUp');
      } else {
        await page.keyboard.press(char);
      }
    }
  }, [...text].map((char) => {
    const utf8 = Buffer.from(char).toString('hex');
    // The page's first SET_CLIPBOARD: sequence 1, paste set.
    return char === 'ü' ? hex('09', '0000000000000001', '01', u32(utf8.length / 2), utf8) : hex('01', u32(utf8.length / 2), utf8);
  }), 'typed text');
  assert.equal(typed.map((m) => m.text).join(''), text);
});

test('the wheel scrolls where the pointer is', async () => {
  const box = await page.locator('#screen').boundingBox();
  const px = Math.round(box.x + box.width / 2);
  const py = Math.round(box.y + box.height / 2);
  const x = Math.floor(((px - box.x) * CLIP.width) / box.width);
  const y = Math.floor(((py - box.y) * CLIP.height) / box.height);
  await page.mouse.move(px, py);
  // One notch down: vertical -1.0, written as -32768.
  await expectControl(() => page.mouse.wheel(0, 100), [
    hex('03', u32(x), u32(y), u16(CLIP.width), u16(CLIP.height), '0000', '8000', u32(0)),
  ], 'the scroll');
});

test('Ctrl+V puts the browser clipboard on the device and pastes it', async () => {
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
  await page.evaluate(() => navigator.clipboard.writeText('from the browser'));
  await page.focus('#screen');
  const utf8 = Buffer.from('from the browser').toString('hex');
  // The page's second SET_CLIPBOARD (the "ü" was the first).
  await expectControl(() => page.keyboard.press('Control+V'), [hex('09', '0000000000000002', '01', u32(utf8.length / 2), utf8)], 'the paste');
});

test('the Back button sends its two messages', async () => {
  await expectControl(() => page.click('button[data-action="back"]'), ['0400', '0401'], 'Back');
});

test('the device rotates: the decoder, the canvas and the status line take the new size, frames keep coming', async () => {
  const from = device.events('control_message').length;
  await page.click('button[data-action="rotate"]');
  const [rotate] = await waitFor(() => controlMessages(from).length > 0 && controlMessages(from), 'Rotate');
  assert.equal(rotate.hex, '0b');
  const now = await waitFor(async () => {
    const s = await stats();
    return s.width === CLIP.height && s;
  }, 'the portrait picture');
  // A finger lifted in the last 5 s (the click test's) may be lifted again
  // with the new size, in case the device had turned before its UP: nothing else.
  const more = controlMessages(from).slice(1).map((m) => m.hex);
  assert.ok(more.every((m) => m.startsWith('0201') && m.slice(36, 44) === u16(CLIP.height) + u16(CLIP.width)), `after Rotate: ${more}`);
  assert.equal(now.configures, 2);
  await waitForFrames(10, 'frames after the rotation');
  const box = await page.locator('#screen').boundingBox();
  assert.ok(Math.abs(box.width / box.height - 272 / 480) < 0.01, `canvas box ${box.width}x${box.height}`);
  assert.deepEqual(await page.evaluate(() => [document.getElementById('screen').width, document.getElementById('screen').height]), [272, 480]);
  assert.match(await statusText(), new RegExp(`^${device.serial}: 272×480, played through WebCodecs`));
  // And back, by the device itself this time.
  device.command('rotate');
  await waitFor(async () => (await stats()).width === CLIP.width, 'the landscape picture again');
  await waitForFrames(10, 'frames after turning back');
  assert.match(await statusText(), new RegExp(`^${device.serial}: 480×272, played through WebCodecs`));
});

test('the browser goes offline: the stream says so and waits; back online, it streams again at once', async () => {
  await waitForFrames(2, 'frames before');
  await page.context().setOffline(true);
  await waitFor(async () => (await state()) === 'reconnecting', 'the stream waiting for the network');
  assert.equal(await statusText(), 'This browser lost its network connection. The stream comes back by itself when the network does.');
  assert.equal(await page.textContent('#offline'), 'This browser lost its network connection. The stream comes back by itself when the network does.');
  assert.ok(await page.isVisible('#still'), 'the last picture, dimmed');
  const launches = device.events('launch').length;
  await page.context().setOffline(false);
  await waitFor(async () => {
    const now = await stats();
    return now?.state === 'streaming' && now.drawn > 0;
  }, 'a new stream once online');
  assert.equal(device.events('launch').length, launches + 1);
  assert.ok(await page.isHidden('#offline'));
  assert.ok(await page.isHidden('#still'));
});

test('a reload reopens the device from the address', async () => {
  await page.reload();
  const now = await waitForFrames(5, 'frames after the reload');
  assert.equal(now.serial, device.serial);
});

test('the device vanishes: the stream says why; it returns: the stream comes back by itself', async () => {
  device.command('vanish');
  await waitFor(async () => ['reconnecting', 'ended'].includes(await state()), 'the stream ended');
  await waitFor(async () => /^The phone (was unplugged or went offline|went offline)\. Plug it in again/.test(await statusText()), 'the reason');
  assert.equal(await state(), 'reconnecting');
  assert.ok(await page.isVisible('#still'), 'the last picture, dimmed');
  const item = (deviceState) => page.locator(`#device-list li[data-serial="${device.serial}"][data-state="${deviceState}"]`);
  await item('offline').waitFor();
  const launches = device.events('launch').length;
  device.command('reappear');
  // adb retries a vanished `adb connect` device every 10 s at most; the stream opens once it is listed.
  await waitFor(async () => {
    const now = await stats();
    return now?.state === 'streaming' && now.drawn >= 5;
  }, 'frames of a new stream after the device came back', 40000);
  assert.equal(device.events('launch').length, launches + 1, 'one launch, once the device was back');
  assert.ok(await page.isHidden('#still'));
  assert.ok(await page.isHidden('#reconnect'));
});

test('without WebCodecs and MSE, or without H.264, the page says so and opens nothing', async () => {
  const cases = [
    ['no VideoDecoder, no MediaSource', () => {
      delete window.VideoDecoder;
      delete window.MediaSource;
    }, /neither a WebCodecs video decoder nor Media Source Extensions/],
    ['no H.264 decoder', () => {
      VideoDecoder.isConfigSupported = async () => ({ supported: false });
      MediaSource.isTypeSupported = () => false;
    }, /cannot decode H\.264/],
  ];
  const launches = device.events('launch').length;
  for (const [name, script, message] of cases) {
    const other = await browser.newPage();
    await other.addInitScript(script);
    await other.goto(`${service.url}#device=${encodeURIComponent(device.serial)}`);
    await other.locator('#unsupported').waitFor();
    assert.match(await other.textContent('#unsupported'), message, name);
    await waitFor(async () => (await other.evaluate(() => document.body.dataset.state)) === 'unsupported', `${name}: the state`);
    assert.match(await other.textContent('#status'), message, name);
    await other.close();
  }
  assert.equal(device.events('launch').length, launches);
});

test('an address naming a phone the service does not list says so, and waits for it', async () => {
  // An escaped "/" splits the path, so the service answers 404 instead of 101.
  await page.goto(`${service.url}#device=a%2Fb`);
  await waitFor(async () => /^The service does not list the phone a\/b\. Plug it in, or pick a phone/.test(await statusText()), 'the reason');
  assert.equal(await state(), 'reconnecting');
});

test('an error answer of the device list is shown with its message', async () => {
  const closedAdbPort = String(await freePort());
  const orphan = await Service.start({ ADB_PORT: closedAdbPort });
  try {
    const answer = await (await fetch(`${orphan.url}api/device`)).json();
    const other = await browser.newPage();
    await other.goto(orphan.url);
    await other.locator('#device-status.error').waitFor();
    assert.equal(await other.textContent('#device-status'), 'The device list failed: its ADB server is not running');
    assert.equal(await other.getAttribute('#device-status', 'title'), answer.Message);
    await other.close();
  } finally {
    await orphan.stop();
  }
});

test('only whole binary control messages were ever sent', async () => {
  const chunks = device.events('control').map((e) => e.hex).join('');
  const messages = device.events('control_message').map((e) => e.hex).join('');
  assert.ok(messages.length > 0);
  assert.equal(chunks, messages, 'bytes outside whole control messages reached the device');
  assert.deepEqual(device.events('control_invalid'), []);
  assert.deepEqual(pageErrors.filter((e) => !/WebSocket connection to .* failed/.test(e)), []);
  assert.ok(sentKinds.length >= controlMessages().length - 1); // Rotate from stdin sent nothing
  assert.deepEqual([...new Set(sentKinds)], ['Uint8Array']);
});
