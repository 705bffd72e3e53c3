// Input never stays stuck, and the keyboard can leave the screen: headless
// Debian chromium against the built service, the real ADB server and two
// simulated devices. Run directly: exit status 77 means a prerequisite is missing.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { controlMessagesAfter, openPage, startRig, waitFor, waitForPictures } from './rig.js';

let rig;
let first;
let second;
let page;

before(async () => {
  rig = await startRig({ deviceFlags: [['--loop', '--fps', '60'], ['--loop', '--fps', '60']] });
  [first, second] = rig.devices;
  page = await openPage(rig.browser, rig.service.url);
});

after(async () => {
  await rig?.stop();
});

const u32 = (n) => (n >>> 0).toString(16).padStart(8, '0');
const keycode = (action, code) => `00${action}${u32(code)}${u32(0)}${u32(0)}`;
const ENTER_DOWN = keycode('00', 66);
const ENTER_UP = keycode('01', 66);
const count = (device) => device.events('control_message').length;

async function openDevice(device) {
  await page.evaluate((serial) => (location.hash = `device=${encodeURIComponent(serial)}`), device.serial);
  await waitFor(async () => (await page.evaluate(() => window.viewerStats()))?.serial === device.serial, `${device.serial} open`);
  return waitForPictures(page, 3, `pictures of ${device.serial}`);
}

async function screenCentre() {
  const box = await page.locator('#screen').boundingBox();
  return { x: Math.round(box.x + box.width / 2), y: Math.round(box.y + box.height / 2) };
}

// Ways the page lets go while something is held on the first device.
const switches = {
  'the address names the other device': () => page.evaluate((serial) => (location.hash = `device=${encodeURIComponent(serial)}`), second.serial),
  'the other device is clicked in the list': () => page.click(`#device-list li[data-serial="${second.serial}"] button`),
};
const focusLosses = {
  'the window loses the focus': () => page.evaluate(() => window.dispatchEvent(new Event('blur'))),
  'the page is hidden': () => page.evaluate(() => {
    Object.defineProperty(document, 'hidden', { value: true, configurable: true });
    document.dispatchEvent(new Event('visibilitychange'));
    delete document.hidden;
  }),
};

test('a key held while switching devices is released on the first device; the second gets no stray key-up', async () => {
  for (const [name, change] of Object.entries(switches)) {
    await openDevice(first);
    await page.focus('#screen');
    const from = count(first);
    await page.keyboard.down('Enter');
    await controlMessagesAfter(first, from, 1, `${name}: the key down`);
    const fromSecond = count(second);
    await change();
    const released = await controlMessagesAfter(first, from, 2, `${name}: the key up on the first device`);
    assert.deepEqual(released.map((m) => m.hex), [ENTER_DOWN, ENTER_UP], name);
    await waitFor(async () => (await page.evaluate(() => window.viewerStats()))?.serial === second.serial, `${name}: the second device`);
    await waitForPictures(page, 3, `${name}: pictures of the second device`);
    // The key comes up over the second device's screen: nothing goes out.
    // Typed text after it is the positive control that shows what arrived.
    await page.focus('#screen');
    await page.keyboard.up('Enter');
    await page.keyboard.press('x');
    const arrived = await controlMessagesAfter(second, fromSecond, 1, `${name}: the typed text`);
    assert.deepEqual(arrived.map((m) => m.type), ['INJECT_TEXT'], name);
  }
});

test('a finger held while switching devices is lifted where it was, on the first device', async () => {
  await openDevice(first);
  const { x, y } = await screenCentre();
  const from = count(first);
  await page.mouse.move(x, y);
  await page.mouse.down();
  const [down] = await controlMessagesAfter(first, from, 1, 'the touch down');
  const fromSecond = count(second);
  await switches['the address names the other device']();
  const [, up] = await controlMessagesAfter(first, from, 2, 'the touch up');
  assert.deepEqual({ type: up.type, action: up.action, x: up.x, y: up.y }, { type: 'INJECT_TOUCH_EVENT', action: 1, x: down.x, y: down.y });
  await waitForPictures(page, 3, 'pictures of the second device');
  await page.mouse.up();
  await page.focus('#screen');
  await page.keyboard.press('x');
  const arrived = await controlMessagesAfter(second, fromSecond, 1, 'the typed text');
  assert.deepEqual(arrived.map((m) => m.type), ['INJECT_TEXT']);
});

test('a key held when the page loses the focus or is hidden is released', async () => {
  await openDevice(first);
  for (const [name, lose] of Object.entries(focusLosses)) {
    await page.focus('#screen');
    const from = count(first);
    await page.keyboard.down('Enter');
    await controlMessagesAfter(first, from, 1, `${name}: the key down`);
    await lose();
    const released = await controlMessagesAfter(first, from, 2, `${name}: the key up`);
    assert.deepEqual(released.map((m) => m.hex), [ENTER_DOWN, ENTER_UP], name);
    await page.keyboard.up('Enter');
  }
});

test('Tab moves the focus out of the screen and sends nothing; the Tab and Esc buttons send the device\'s keys', async () => {
  await openDevice(first);
  await page.focus('#screen');
  const from = count(first);
  // The screen's keyboard focus is its hidden text field.
  await page.keyboard.press('Tab');
  assert.ok(!['screen', 'screen-keys'].includes(await page.evaluate(() => document.activeElement?.id)));
  await page.keyboard.press('Shift+Tab');
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'screen-keys');
  // The buttons are the positive control: theirs are the first messages since.
  await page.click('button[data-action="tab"]');
  await page.click('button[data-action="escape"]');
  const sent = await controlMessagesAfter(first, from, 4, 'the Tab and Esc buttons');
  assert.deepEqual(sent.map((m) => m.hex), [keycode('00', 61), keycode('01', 61), keycode('00', 111), keycode('01', 111)]);
  assert.deepEqual(page.errors(), []);
});
