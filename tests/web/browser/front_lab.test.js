// The lab page through the real front, in headless Debian chromium: nginx with
// the configuration of deploy/nginx (TLS, a password, a path per host) in
// front of two hosts, each with its own ADB server, service and simulated
// device. The browser reaches the front as https://lab.test:PORT/, a name that
// is not localhost, so only TLS makes the page a secure context that may use
// WebCodecs. Run directly (node front_lab.test.js): exit status 77 means a
// prerequisite is missing and nothing ran.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { Lab, missingFrontPrerequisite } from './front.js';
import { SINGLE_INSTANCE_ANSWERS, collectErrors, launchBrowser, missingPrerequisite, waitFor, waitForPictures } from './rig.js';

const missing = (await missingPrerequisite()) ?? missingFrontPrerequisite();
if (missing) {
  console.log(`# skipped: ${missing}`);
  process.exit(77);
}

const CLIP = { width: 480, height: 272 };
// adb writes a model's spaces as "_"; the page shows them as spaces again.
const MODELS = ['Pixel 8', 'Galaxy Tab S9'];

let lab;
let hostA; // { name, device, model }, kept after the host stops
let hostB;
let browser;
let context;
const pageErrors = [];

before(async () => {
  lab = await Lab.start({ hosts: 2, deviceFlags: (i) => ['--loop', '--model', MODELS[i]] });
  [hostA, hostB] = lab.hosts.map(({ name, device }, i) => ({ name, device, model: MODELS[i] }));
  browser = await launchBrowser([`--host-resolver-rules=${lab.hostResolverRule}`, '--ignore-certificate-errors']);
  context = await browser.newContext({ httpCredentials: lab.credentials, viewport: { width: 1280, height: 760 } });
});

after(async () => {
  await browser?.close();
  await lab?.stop();
});

// The answers the test brings about itself: a service reached directly has no
// hosts.json, and a stopped host's location answers 502.
const EXPECTED_ANSWERS = [...SINGLE_INSTANCE_ANSWERS, ['api/device/detail', 502], ['api/device', 502]];

async function newPage() {
  const page = await context.newPage();
  collectErrors(page, pageErrors, EXPECTED_ANSWERS);
  return page;
}

const deviceItem = (page, host) =>
  page.locator(`#device-list li.host[data-host="${host.name}"] li.device[data-serial="${host.device.serial}"]`);
const hostStatus = (page, host) => page.locator(`#device-list li.host[data-host="${host.name}"] .host-status`);

const hex = (...fields) => fields.join('');
const u32 = (n) => (n >>> 0).toString(16).padStart(8, '0');
const u16 = (n) => n.toString(16).padStart(4, '0');

// A click at a share of the picture, and the two touch messages it must make
// at the device: the mouse's pointer id, the position in video pixels, the
// video's size, full pressure and the primary button on the way down.
async function tap(page, share) {
  const box = await page.locator('#screen').boundingBox();
  const px = Math.round(box.x + box.width * share.x);
  const py = Math.round(box.y + box.height * share.y);
  const x = Math.floor(((px - box.x) * CLIP.width) / box.width);
  const y = Math.floor(((py - box.y) * CLIP.height) / box.height);
  const size = hex(u16(CLIP.width), u16(CLIP.height));
  await page.mouse.click(px, py);
  return [
    hex('02', '00', 'fffffffffffffffe', u32(x), u32(y), size, 'ffff', u32(1), u32(1)),
    hex('02', '01', 'fffffffffffffffe', u32(x), u32(y), size, '0000', u32(1), u32(0)),
  ];
}

const touches = (device, from) => device.events('control_message').slice(from);

let page; // the lab page the tests go on with
let second; // a second tab, on the other host's device

test('over HTTPS by the name lab.test the page is a secure context and has WebCodecs; over plain HTTP it is not', async () => {
  page = await newPage();
  const response = await page.goto(lab.url);
  assert.equal(response.status(), 200);
  const where = await page.evaluate(() => ({
    protocol: location.protocol, hostname: location.hostname, secure: isSecureContext, decoder: typeof VideoDecoder,
  }));
  assert.deepEqual(where, { protocol: 'https:', hostname: 'lab.test', secure: true, decoder: 'function' });
  assert.equal(await page.locator('#unsupported').isHidden(), true);

  // The same name without TLS (a host's service, reached directly): neither,
  // and the page falls back to Media Source Extensions.
  const plain = await context.newPage();
  await plain.goto(`http://lab.test:${lab.hosts[0].service.port}/`);
  const insecure = await plain.evaluate(() => ({ secure: isSecureContext, decoder: typeof VideoDecoder }));
  assert.deepEqual(insecure, { secure: false, decoder: 'undefined' });
  await waitFor(async () => (await plain.locator('#screen').evaluate((screen) => screen.tagName)) === 'VIDEO',
    'the page playing through MSE instead');
  assert.equal(await plain.locator('#unsupported').isHidden(), true);
  await plain.close();
});

test('both devices are listed under their hosts by their models', async () => {
  await deviceItem(page, hostA).waitFor();
  await deviceItem(page, hostB).waitFor();
  assert.deepEqual(await page.locator('#device-list li.host h3').allTextContents(), [hostA.name, hostB.name]);
  for (const host of [hostA, hostB]) {
    const item = deviceItem(page, host);
    assert.deepEqual({
      model: await item.locator('.model').allTextContents(),
      serial: await item.locator('.serial').textContent(),
      status: await hostStatus(page, host).textContent(),
    }, { model: [host.model], serial: host.device.serial, status: '' }, host.name);
    assert.equal(await page.locator(`#device-list li.host[data-host="${host.name}"] li.device`).count(), 1, host.name);
  }
});

test('a device opens by a click and draws; a tap reaches that device alone', async () => {
  await deviceItem(page, hostB).locator('button').click();
  assert.equal(decodeURIComponent(new URL(page.url()).hash), `#device=${hostB.name}/${hostB.device.serial}`);
  const now = await waitForPictures(page, 5, `${hostB.name}'s pictures`);
  assert.deepEqual({ width: now.width, height: now.height }, CLIP);
  assert.match(await page.textContent('#status'), new RegExp(`^${hostB.device.serial}: 480×272`));

  // The other device streams in a second tab, so its control socket is open
  // through the front while the first tab taps.
  second = await newPage();
  await second.goto(`${lab.url}#device=${hostA.name}/${encodeURIComponent(hostA.device.serial)}`);
  await waitForPictures(second, 1, `${hostA.name}'s pictures in the second tab`);

  const fromA = hostA.device.events('control_message').length;
  const fromB = hostB.device.events('control_message').length;
  const expectedB = await tap(page, { x: 0.25, y: 0.25 });
  const atB = await waitFor(() => touches(hostB.device, fromB).length >= 2 && touches(hostB.device, fromB), `the tap at ${hostB.name}`);
  assert.deepEqual(atB.map((m) => [m.type, m.action, m.hex]),
    [['INJECT_TOUCH_EVENT', 0, expectedB[0]], ['INJECT_TOUCH_EVENT', 1, expectedB[1]]]);
  assert.deepEqual(atB.map((m) => [m.width, m.height]), [[CLIP.width, CLIP.height], [CLIP.width, CLIP.height]]);

  // The positive control: a tap elsewhere in the second tab reaches the other
  // device, and the first tap is not in front of it.
  const expectedA = await tap(second, { x: 0.75, y: 0.5 });
  const atA = await waitFor(() => touches(hostA.device, fromA).length >= 2 && touches(hostA.device, fromA), `the tap at ${hostA.name}`);
  assert.deepEqual(atA.map((m) => m.hex), expectedA, `${hostA.name} got other touches than its own tab's`);
  assert.notDeepEqual(expectedA, expectedB);
  assert.equal(touches(hostB.device, fromB).length, 2, `${hostB.name} got the second tab's tap`);
  // A tab behind another is painted about once a second: the first goes in front again.
  await page.bringToFront();
});

test('a stopped host shows as unreachable while the other host\'s device streams on', async () => {
  await lab.hosts[0].stop();
  await waitFor(async () => (await hostStatus(page, hostA).textContent()) === 'Unreachable: unexpected answer (HTTP status 502)',
    `${hostA.name} unreachable`);
  assert.ok(await hostStatus(page, hostA).evaluate((element) => element.classList.contains('error')));
  assert.equal(await page.locator(`#device-list li.host[data-host="${hostA.name}"] li.device`).count(), 0);
  // The stream on the stopped host ends; the one on the other goes on drawing.
  await waitFor(async () => (await second.evaluate(() => document.body.dataset.state)) === 'ended', `${hostA.name}'s stream ended`);
  const now = await waitForPictures(page, 30, `more pictures from ${hostB.name}`);
  assert.equal(now.serial, hostB.device.serial);
  assert.deepEqual(await deviceItem(page, hostB).locator('.model').allTextContents(), [hostB.model]);
  assert.equal(await hostStatus(page, hostB).textContent(), '');
  await second.close();
});

test('with the first host down the front serves the page from the other, which lists, opens and draws', async () => {
  const fresh = await newPage();
  const response = await fresh.goto(`${lab.url}#device=${hostB.name}/${encodeURIComponent(hostB.device.serial)}`);
  assert.equal(response.status(), 200);
  await waitFor(async () => (await hostStatus(fresh, hostA).textContent()) === 'Unreachable: unexpected answer (HTTP status 502)',
    `${hostA.name} unreachable`);
  await deviceItem(fresh, hostB).waitFor();
  await waitForPictures(fresh, 5, `${hostB.name}'s pictures on the page from the stand-in`);
  await fresh.close();
});

test('no page error on the way', () => {
  const expected = /WebSocket connection to .* failed/;
  assert.deepEqual(pageErrors.filter((e) => !expected.test(e)), []);
});
