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
import { SINGLE_INSTANCE_ANSWERS, SimulatedDevice, canvasLook, collectErrors, hideableTab, launchBrowser, missingPrerequisite, portOpen, waitFor, waitForPictures } from './rig.js';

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
  context = await browser.newContext({ httpCredentials: lab.credentials, viewport: { width: 1280, height: 760 }, acceptDownloads: true });
});

after(async () => {
  await browser?.close();
  await lab?.stop();
});

// The answers the test brings about itself: a service reached directly has no
// hosts.json, and a stopped host's location answers 502.
const EXPECTED_ANSWERS = [...SINGLE_INSTANCE_ANSWERS, ['api/device/detail', 502], ['api/device', 502], ['api/device/events', 502]];

async function newPage(on = context) {
  const page = await on.newPage();
  collectErrors(page, pageErrors, EXPECTED_ANSWERS);
  page.asked = [];
  page.on('request', (request) => page.asked.push(new URL(request.url()).pathname));
  return page;
}

const address = (host) => `${lab.url}#device=${host.name}/${encodeURIComponent(host.device.serial)}`;
const deviceItem = (page, host, serial = host.device.serial) =>
  page.locator(`#device-list li.host[data-host="${host.name}"] li.device[data-serial="${serial}"]`);
const hostStatus = (page, host) => page.locator(`#device-list li.host[data-host="${host.name}"] .host-status`);
const tiles = (page) => page.evaluate(() => window.viewerOverview());
const state = (page) => page.evaluate(() => document.body.dataset.state);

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

test('both devices are listed under their hosts by their models, the lab named in the title, with a way to sign out', async () => {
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
  assert.equal(await page.title(), 'lab.test lab');
  const signOut = page.locator('#sign-out');
  assert.equal(await signOut.isVisible(), true);
  assert.equal(new URL(await signOut.evaluate((link) => link.href)).pathname, '/logout');
  // The lists come pushed: no device list was asked for.
  assert.deepEqual(page.asked.filter((path) => /api\/device\/detail$|api\/device$/.test(path)), []);
  assert.ok(page.asked.includes(`/h/${hostA.name}/api/device/events`) && page.asked.includes(`/h/${hostB.name}/api/device/events`));
});

test('with no device open, the overview shows every device live, by host; tiles stream only while seen', async () => {
  await waitFor(async () => {
    const now = await tiles(page);
    return now.length === 2 && now.every((tile) => tile.thumbnail === 'live' && tile.drawn > 0);
  }, 'both thumbnails drawing');
  assert.deepEqual(await page.locator('#overview .host-group h2').allTextContents(), [hostA.name, hostB.name]);
  // Nothing of a device while none is open: no picture, no buttons, no fullscreen.
  assert.equal(await page.isHidden('#stage'), true);
  assert.equal(await page.isDisabled('#fullscreen'), true);
  for (const host of [hostA, hostB]) {
    const tile = page.locator(`#overview li.tile[data-host="${host.name}"][data-serial="${host.device.serial}"]`);
    assert.deepEqual({
      model: await tile.locator('.model').textContent(),
      serial: await tile.locator('.serial').textContent(),
      hint: await tile.locator('.hint').textContent(),
      watchers: await tile.locator('.watchers').textContent(),
    }, { model: host.model, serial: host.device.serial, hint: 'ready', watchers: '' }, host.name);
    const look = await tile.locator('canvas').evaluate(canvasLook);
    assert.ok(look.colours > 50 && look.lit > 0.3, `${host.name}'s thumbnail looks blank: ${JSON.stringify(look)}`);
  }
  // Each thumbnail is a stream of a picture a second at 240 px, which nobody counts as watching.
  const launch = hostA.device.events('launch').at(-1);
  assert.deepEqual({ max_fps: launch.options.max_fps, max_size: launch.options.max_size }, { max_fps: '1', max_size: '240' });

  // A tab hidden streams nothing; shown, it streams again.
  await page.evaluate(hideableTab);
  await page.evaluate(() => window.setHidden(true));
  await waitFor(async () => (await tiles(page)).every((tile) => tile.stream === null && tile.thumbnail === 'still'), 'the thumbnails stopped');
  await page.evaluate(() => window.setHidden(false));
  await waitFor(async () => (await tiles(page)).every((tile) => tile.thumbnail === 'live' && tile.drawn > 0), 'the thumbnails back');

  // A window too low for the second host: its tile stops (after a moment), and starts once scrolled to.
  await page.setViewportSize({ width: 1280, height: 260 });
  const below = (now) => now.find((tile) => tile.key.startsWith(`${hostB.name}/`));
  await waitFor(async () => !below(await tiles(page)).visible && below(await tiles(page)).stream === null, 'the tile out of sight stopped');
  assert.equal((await tiles(page)).find((tile) => tile.key.startsWith(`${hostA.name}/`)).thumbnail, 'live');
  await page.locator(`#overview li.tile[data-host="${hostB.name}"]`).scrollIntoViewIfNeeded();
  await waitFor(async () => below(await tiles(page)).thumbnail === 'live', 'the tile scrolled to streaming');
  await page.setViewportSize({ width: 1280, height: 760 });
});

test('a device opens by a click on its tile and draws; a tap reaches that device alone', async () => {
  await page.locator(`#overview li.tile[data-host="${hostB.name}"] button`).click();
  assert.equal(decodeURIComponent(new URL(page.url()).hash), `#device=${hostB.name}/${hostB.device.serial}`);
  const now = await waitForPictures(page, 5, `${hostB.name}'s pictures`);
  assert.deepEqual({ width: now.width, height: now.height }, CLIP);
  assert.match(await page.textContent('#status'), new RegExp(`^${hostB.device.serial}: 480×272`));
  assert.equal(await page.title(), `${hostB.model} on ${hostB.name} · lab.test lab`);
  assert.equal(await page.isHidden('#overview'), true);
  // The overview's streams end with it.
  await waitFor(async () => (await tiles(page)).every((tile) => tile.stream === null), 'the thumbnails closed');

  // The other device streams in a second tab, so its control socket is open
  // through the front while the first tab taps.
  second = await newPage();
  await second.goto(address(hostA));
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

test('a screenshot is named after the host and the model', async () => {
  const [file] = await Promise.all([page.waitForEvent('download'), page.click('#screenshot')]);
  assert.match(file.suggestedFilename(), /^lab-b_Galaxy-Tab-S9_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.png$/);
});

test('two pages on one phone: both say "watched by 2", and each is told that someone else is on it', async () => {
  const watched = (on, host) => deviceItem(on, host).locator('.watchers').textContent().catch(() => '');
  await waitFor(async () => (await watched(page, hostB)) === 'watched by 1', 'watched by 1');
  assert.equal(await page.textContent('#others'), '');
  const third = await newPage();
  await third.goto(address(hostB));
  await waitForPictures(third, 1, 'the second page on the phone');
  for (const [name, on] of [['the first page', page], ['the second page', third]]) {
    await waitFor(async () => (await watched(on, hostB)) === 'watched by 2', `${name}: watched by 2`);
    await waitFor(async () => /^Someone else is on this phone too \(watched by 2\)/.test(await on.textContent('#others')), `${name}: told`);
  }
  // Both go on: pictures keep coming to each.
  await waitForPictures(page, 5, 'the first page goes on');
  await waitForPictures(third, 5, 'the second page goes on');
  await third.close();
  await waitFor(async () => (await watched(page, hostB)) === 'watched by 1', 'back to watched by 1');
  await waitFor(async () => (await page.textContent('#others')) === '', 'nobody else on it');
});

test('a phone plugged in while the page is open is pushed to it, and so is one pulled out', async () => {
  const host = lab.host(hostB.name);
  await page.evaluate(() => {
    window.changes = [];
    const list = document.getElementById('device-list');
    let last = '';
    const look = () => {
      const now = [...list.querySelectorAll('li.device')].map((item) => `${item.dataset.serial}=${item.dataset.state}`).join(' ');
      if (now !== last) window.changes.push({ at: Date.now(), list: (last = now) });
    };
    new MutationObserver(look).observe(list, { subtree: true, childList: true, attributes: true });
    look();
  });
  // The first change since `since` whose list passes the test (the source of a function of the list).
  const seen = (test, what, since = 0) => waitFor(() => page.evaluate(([source, after]) =>
    window.changes.find((change) => change.at >= after && new Function('list', source)(change.list.split(' '))), [test, since]), what);
  const from = page.asked.length;
  const added = await SimulatedDevice.start(host.adb, ['--loop', '--model', 'Pixel 9']);
  let unplugged = false;
  try {
    const attached = await seen(`return list.includes(${JSON.stringify(`${added.serial}=device`)})`, 'the phone plugged in');
    const connectedAt = added.events('cnxn')[0].ts * 1000;
    assert.equal(await deviceItem(page, hostB, added.serial).locator('.model').textContent(), 'Pixel 9');
    // A phone on the network that drops: adb tells its trackers nothing, and the service asks again.
    const vanishing = Date.now();
    added.command('vanish');
    const offline = await seen(`return list.includes(${JSON.stringify(`${added.serial}=offline`)})`, 'the phone offline', vanishing);
    const vanishedAt = added.events('vanish')[0].ts * 1000;
    assert.equal(await deviceItem(page, hostB, added.serial).locator('.hint').textContent(), 'offline: not answering ADB yet; replug it if this stays');
    // Pulled out (adb drops it from its list, as it does an unplugged USB phone).
    const unpluggedAt = Date.now();
    unplugged = true;
    await added.stop();
    const gone = await seen(`return !list.some((entry) => entry.startsWith(${JSON.stringify(`${added.serial}=`)}))`, 'the phone pulled out', unpluggedAt);
    console.log(`# the page listed the phone ${attached.at - connectedAt} ms after it connected, showed it gone ${gone.at - unpluggedAt} ms after adb was told to drop it, and offline ${offline.at - vanishedAt} ms after its connection dropped`);
    // Pushed, not polled: the page asked for no list meanwhile.
    assert.deepEqual(page.asked.slice(from).filter((path) => path.includes('api/device')), []);
  } finally {
    if (!unplugged) await added.stop();
  }
});

test('at 390 px the device list is a drawer that shows every host', async () => {
  const phone = await browser.newContext({ httpCredentials: lab.credentials, viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
  const narrow = await newPage(phone);
  await narrow.goto(address(hostB));
  await waitForPictures(narrow, 1, 'the picture at 390 px');
  const toggle = narrow.locator('#drawer-toggle');
  assert.equal(await toggle.isVisible(), true);
  assert.equal(await narrow.locator('#device-list').isVisible(), false);
  // The picture stays within the window.
  const picture = await narrow.locator('#screen').boundingBox();
  assert.ok(picture.y >= 0 && picture.y + picture.height <= 844 && picture.width <= 390, JSON.stringify(picture));
  await toggle.click();
  assert.equal(await toggle.getAttribute('aria-expanded'), 'true');
  for (const host of [hostA, hostB]) {
    for (const part of [narrow.locator(`#device-list li.host[data-host="${host.name}"] h3`), deviceItem(narrow, host)]) {
      const box = await part.boundingBox();
      assert.ok(box && box.y >= 0 && box.y + box.height <= 844 && box.x >= 0 && box.x + box.width <= 390, `${host.name}: ${JSON.stringify(box)}`);
    }
  }
  // A device picked in the drawer opens, and the drawer closes.
  await deviceItem(narrow, hostA).locator('button').click();
  await waitForPictures(narrow, 1, `${hostA.name} at 390 px`);
  assert.equal(await narrow.locator('#device-list').isVisible(), false);
  // With no device open the overview holds every host, one below the other.
  await narrow.locator('#drawer-toggle').click();
  await narrow.click('#all-devices');
  await narrow.locator('#overview').waitFor();
  for (const host of [hostA, hostB]) {
    const group = narrow.locator(`#overview .host-group[data-host="${host.name}"]`);
    await group.scrollIntoViewIfNeeded();
    assert.equal(await group.isVisible(), true, host.name);
  }
  await phone.close();
});

test('a stopped host: its device stays listed, marked; its stream says why, and comes back by itself when the host does', async () => {
  const host = lab.host(hostA.name);
  const servicePort = host.service.port;
  await host.stopService();
  await waitFor(async () => (await hostStatus(page, hostA).textContent()) === 'Unreachable: service not running', `${hostA.name} unreachable`);
  assert.equal(await hostStatus(page, hostA).getAttribute('title'), 'HTTP status 502 from the front');
  assert.ok(await hostStatus(page, hostA).evaluate((element) => element.classList.contains('error')));
  assert.equal(await deviceItem(page, hostA).getAttribute('data-stale'), '');
  assert.equal(await deviceItem(page, hostA).locator('.hint').textContent(), 'host unreachable');
  // The stream on the stopped host says why, dims its last picture and tries again; the other goes on.
  await waitFor(async () => /^The service on lab-a stopped or cannot be reached\. The stream comes back by itself when it answers again\. Trying again in \d+ s…$/
    .test(await second.textContent('#status')), `${hostA.name}'s stream saying why`);
  assert.equal(await state(second), 'reconnecting');
  assert.equal(await second.isVisible('#still'), true);
  assert.ok((await second.locator('#still').evaluate(canvasLook)).colours > 50, 'the last picture kept');
  const now = await waitForPictures(page, 30, `more pictures from ${hostB.name}`);
  assert.equal(now.serial, hostB.device.serial);
  assert.equal(await hostStatus(page, hostB).textContent(), '');
  // Long enough down that the next try waits several seconds; the host back
  // in the list opens the stream at once.
  await waitFor(async () => /Trying again in ([4-9]|\d\d) s/.test(await second.textContent('#status')), 'a longer wait', 30000);
  await host.startService();
  assert.equal(host.service.port, servicePort);
  const backAt = Date.now();
  const drawing = await waitFor(async () => {
    const stats = await second.evaluate(() => window.viewerStats());
    return stats?.state === 'streaming' && stats.drawn > 0 && stats;
  }, `${hostA.name}'s stream back`);
  console.log(`# the stream drew again ${Date.now() - backAt} ms after the host's service was back`);
  assert.equal(drawing.serial, hostA.device.serial);
  assert.equal(await second.isHidden('#still'), true);
  assert.equal(await hostStatus(second, hostA).textContent(), '');
  await second.close();
});

test('with the first host down the front serves the page from the other, which lists, opens and draws', async () => {
  await lab.hosts[0].stop();
  assert.equal(await portOpen(lab.hosts[0].servicePort), false);
  const fresh = await newPage();
  const response = await fresh.goto(address(hostB));
  assert.equal(response.status(), 200);
  await waitFor(async () => (await hostStatus(fresh, hostA).textContent()) === 'Unreachable: service not running',
    `${hostA.name} unreachable`);
  await deviceItem(fresh, hostB).waitFor();
  await waitForPictures(fresh, 5, `${hostB.name}'s pictures on the page from the stand-in`);
  await fresh.close();
});

test('no page error on the way', () => {
  const expected = /WebSocket connection to .* failed/;
  assert.deepEqual(pageErrors.filter((e) => !expected.test(e)), []);
});
