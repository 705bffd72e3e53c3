// The viewer behind a front, in headless Debian chromium: under a path prefix
// the front strips, and as a lab page over two hosts (two ADB servers with a
// simulated device each, two services) named by the front's hosts.json. Run
// directly (node lab.test.js): exit status 77 means a prerequisite is missing.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { AdbServer, ReverseProxy, Service, SimulatedDevice, canvasLook, collectErrors, launchBrowser, missingPrerequisite, waitFor, waitForPictures } from './rig.js';

const missing = await missingPrerequisite();
if (missing) {
  console.log(`# skipped: ${missing}`);
  process.exit(77);
}

const CLIP = { width: 480, height: 272 };
const hosts = {}; // name -> { adb, device, service }
let proxy;
let browser;
const pages = [];
const pageErrors = [];

const manifest = (...entries) => ({ body: JSON.stringify(entries.map(([name, url]) => ({ name, url }))) });
const LAB = manifest(['lab-a', 'h/lab-a/'], ['lab-b', 'h/lab-b/']);
// The error answers this test brings about: an instance has no hosts.json,
// the front fails for it, an older instance has no detail list, a stopped host.
// A host whose list the front answers itself has no event stream; neither has the older instance.
const EXPECTED_ANSWERS = [['hosts.json', 404], ['/hosts.json', 502], ['/h/old/api/device/detail', 404], ['/h/lab-b/api/device/detail', 502],
  ['/h/lab-b/api/device/events', 502], ['/h/fixture/api/device/events', 404], ['/h/old/api/device/events', 404]];

// A host whose detail list comes from the front, with a model as adb writes it
// and an unauthorised device (which has no model).
const FIXTURE_DETAIL = {
  body: JSON.stringify({
    Status: 200, Code: '200000', Message: 'Success',
    Data: [
      { Id: 'R58M20ABCDE', Type: 'device', Product: 'husky', Model: 'Pixel_8_Pro', Device: 'husky', TransportId: '7' },
      { Id: 'emulator-5554', Type: 'unauthorized', Product: '', Model: '', Device: '', TransportId: '8' },
    ],
  }),
};

before(async () => {
  for (const [name, flags] of [['lab-a', ['--loop']], ['lab-b', ['--loop', '--model', 'Lab_Tablet']]]) {
    const adb = await AdbServer.start();
    const device = await SimulatedDevice.start(adb, flags);
    const service = await Service.start({ ADB_PORT: String(adb.port) });
    hosts[name] = { adb, device, service };
  }
  proxy = await ReverseProxy.start({
    routes: [
      { prefix: '/', port: hosts['lab-a'].service.port }, // the page itself
      { prefix: '/h/lab-a/', port: hosts['lab-a'].service.port },
      { prefix: '/h/lab-b/', port: hosts['lab-b'].service.port },
      { prefix: '/h/silent/', silent: true },
      { prefix: '/h/old/', port: hosts['lab-a'].service.port }, // an older instance: no detail list
      { prefix: '/h/buffered/', port: hosts['lab-a'].service.port, buffer: true }, // a front that buffers
    ],
    files: {
      '/h/fixture/api/device/detail': FIXTURE_DETAIL,
      '/h/old/api/device/detail': { status: 404, type: 'text/plain', body: '404 page not found\n' },
      '/h/old/api/device/events': { status: 404, type: 'text/plain', body: '404 page not found\n' },
    },
  });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await proxy?.stop();
  for (const { adb, device, service } of Object.values(hosts)) {
    await service.stop();
    await device.stop();
    await adb.stop();
  }
});

// A page that keeps every request and WebSocket URL it makes.
async function newPage() {
  const page = await browser.newPage({ viewport: { width: 1280, height: 760 } });
  page.requested = [];
  page.on('request', (request) => page.requested.push(request.url()));
  page.on('websocket', (socket) => page.requested.push(socket.url()));
  collectErrors(page, pageErrors, EXPECTED_ANSWERS);
  pages.push(page);
  return page;
}

const stats = (page) => page.evaluate(() => window.viewerStats());

async function assertDraws(page, what) {
  const now = await waitForPictures(page, 5, what);
  assert.deepEqual({ width: now.width, height: now.height }, CLIP, what);
  const look = await page.locator('#screen').evaluate(canvasLook);
  assert.ok(look.colours > 200 && look.lit > 0.5, `${what}: the canvas looks blank: ${JSON.stringify(look)}`);
}

const deviceItem = (page, host, serial) =>
  page.locator(`#device-list li.host[data-host="${host}"] li.device[data-serial="${serial}"]`);

test('under a prefix the front strips, the page loads, lists, streams and draws, asking nothing outside it', async () => {
  const { device } = hosts['lab-a'];
  const page = await newPage();
  await page.goto(`${proxy.url}h/lab-a/`);
  // hosts.json reached the service, which has none: the page of one instance.
  const item = page.locator(`#device-list > li.device[data-serial="${device.serial}"][data-state="device"] button`);
  await item.click();
  assert.equal(new URL(page.url()).hash, `#device=${encodeURIComponent(device.serial)}`);
  await assertDraws(page, 'the stream under the prefix');
  assert.equal(await page.locator('#device-list li.host').count(), 0);
  const outside = page.requested.filter((url) => !new URL(url).pathname.startsWith('/h/lab-a/'));
  assert.deepEqual(outside, []);
  const kinds = page.requested.map((url) => new URL(url).pathname.replace(/\/assets\/[0-9a-f]+\//, '/assets/V/'));
  for (const path of ['/h/lab-a/', '/h/lab-a/assets/V/main.js', '/h/lab-a/hosts.json', '/h/lab-a/api/device/events',
    `/h/lab-a/websocket/${encodeURIComponent(device.serial)}`]) {
    assert.ok(kinds.includes(path), `${path} was not asked`);
  }
  await page.close();
});

test('the lab page lists the devices of every host under its name, with names a person knows', async () => {
  proxy.files['/hosts.json'] = manifest(['lab-a', 'h/lab-a/'], ['lab-b', 'h/lab-b/'], ['phones', 'h/fixture'], ['old', 'h/old/']);
  const page = await newPage();
  await page.goto(proxy.url);
  await deviceItem(page, 'lab-a', hosts['lab-a'].device.serial).waitFor();
  await deviceItem(page, 'lab-b', hosts['lab-b'].device.serial).waitFor();
  await deviceItem(page, 'phones', 'R58M20ABCDE').waitFor();
  await deviceItem(page, 'old', hosts['lab-a'].device.serial).waitFor();
  assert.deepEqual(await page.locator('#device-list li.host h3').allTextContents(), ['lab-a', 'lab-b', 'phones', 'old']);
  // What each button says: model, serial, state.
  const button = async (host, serial) => {
    const item = deviceItem(page, host, serial);
    return { model: await item.locator('.model').allTextContents(), serial: await item.locator('.serial').textContent() };
  };
  assert.deepEqual(await button('phones', 'R58M20ABCDE'), { model: ['Pixel 8 Pro'], serial: 'R58M20ABCDE' });
  assert.deepEqual(await button('phones', 'emulator-5554'), { model: [], serial: 'emulator-5554' });
  assert.match(await deviceItem(page, 'phones', 'emulator-5554').locator('.hint').textContent(), /^unauthorized: accept/);
  assert.ok(await deviceItem(page, 'phones', 'emulator-5554').locator('button').isDisabled());
  // The models the simulated devices give in their banners, through the ADB servers.
  assert.deepEqual(await button('lab-a', hosts['lab-a'].device.serial), { model: ['SimPhone'], serial: hosts['lab-a'].device.serial });
  assert.deepEqual(await button('lab-b', hosts['lab-b'].device.serial), { model: ['Lab Tablet'], serial: hosts['lab-b'].device.serial });
  // An older instance, whose detail list answers 404, lists serials.
  assert.deepEqual(await button('old', hosts['lab-a'].device.serial), { model: [], serial: hosts['lab-a'].device.serial });
  assert.equal(await page.textContent('#device-status'), '');
  await page.close();
  proxy.files['/hosts.json'] = LAB;
});

test('a host behind a front that holds streams back is asked for its list in turn', async () => {
  proxy.files['/hosts.json'] = manifest(['lab-a', 'h/lab-a/'], ['buffered', 'h/buffered/']);
  const page = await newPage();
  await page.goto(proxy.url);
  await deviceItem(page, 'lab-a', hosts['lab-a'].device.serial).waitFor();
  // The pushed list never comes through: after its wait, the page polls.
  await deviceItem(page, 'buffered', hosts['lab-a'].device.serial).waitFor();
  const asked = () => page.requested.filter((url) => new URL(url).pathname === '/h/buffered/api/device/detail').length;
  const first = asked();
  await waitFor(() => asked() >= first + 2, 'two more polls of the host behind the buffering front');
  // Once: the page does not keep trying to push through it.
  assert.equal(page.requested.filter((url) => new URL(url).pathname === '/h/buffered/api/device/events').length, 1);
  // The other host is pushed all along.
  assert.equal(page.requested.filter((url) => new URL(url).pathname === '/h/lab-a/api/device/detail').length, 0);
  await page.close();
  proxy.files['/hosts.json'] = LAB;
});

test('a device opens on its own host by a click and by #device=HOST/SERIAL', async () => {
  const page = await newPage();
  await page.goto(proxy.url);
  const cases = [
    ['lab-b', 'click', async (serial) => deviceItem(page, 'lab-b', serial).locator('button').click()],
    ['lab-a', 'address', async (serial) => page.goto(`${proxy.url}#device=lab-a/${encodeURIComponent(serial)}`)],
  ];
  for (const [name, how, openIt] of cases) {
    const { device } = hosts[name];
    const other = Object.values(hosts).find((host) => host.device !== device).device;
    const what = `${name} by ${how}`;
    await deviceItem(page, name, device.serial).waitFor();
    // The overview's thumbnails launch before the count; opening a device ends them.
    await waitFor(async () => {
      const tiles = await page.evaluate(() => window.viewerOverview());
      return how !== 'click' || (tiles.length === 2 && tiles.every((tile) => tile.thumbnail === 'live'));
    }, `${what}: the thumbnails`);
    const launches = device.events('launch').length;
    const otherLaunches = other.events('launch').length;
    const asked = page.requested.length;
    await openIt(device.serial);
    assert.equal(decodeURIComponent(new URL(page.url()).hash), `#device=${name}/${device.serial}`, what);
    await assertDraws(page, what);
    // One launch per WebSocket: a service from before the subprotocol fails
    // the page's first handshake (after launching), and the page asks again plainly.
    const attempts = page.requested.slice(asked).filter((url) => url.startsWith('ws:') && !url.includes('thumbnail=1'));
    assert.ok(attempts.length >= 1 && attempts.length <= 2, `${what}: ${attempts.length} WebSockets`);
    assert.equal(device.events('launch').length, launches + attempts.length, what);
    assert.equal(other.events('launch').length, otherLaunches, `${what}: the other host launched`);
    const socket = attempts[0];
    assert.equal(new URL(socket).pathname, `/h/${name}/websocket/${encodeURIComponent(device.serial)}`, what);
    const current = page.locator('#device-list [aria-current="true"]');
    assert.equal(await current.count(), 1, what);
    assert.equal(await current.locator('xpath=ancestor::li[@data-key]').getAttribute('data-key'), `${name}/${device.serial}`, what);
  }
  // A host the manifest does not name opens nothing, and says so.
  await page.goto(`${proxy.url}#device=lab-x/${encodeURIComponent(hosts['lab-a'].device.serial)}`);
  await waitFor(async () => (await page.evaluate(() => document.body.dataset.state)) === 'missing', 'the missing host');
  assert.equal(await page.textContent('#status'), 'hosts.json names no host "lab-x".');
  assert.equal(await stats(page), null);
  await page.close();
});

test('a stopped host and a silent one show as unreachable in plain words; the others stay listed', async () => {
  proxy.files['/hosts.json'] = manifest(['lab-a', 'h/lab-a/'], ['lab-b', 'h/lab-b/'], ['quiet', 'h/silent/']);
  const page = await newPage();
  await page.goto(`${proxy.url}#device=lab-b/${encodeURIComponent(hosts['lab-b'].device.serial)}`);
  await waitForPictures(page, 1, 'the stream of lab-b');
  const hostStatus = (name) => page.locator(`#device-list li.host[data-host="${name}"] .host-status`);
  const shown = async (name) => ({ text: await hostStatus(name).textContent(), detail: await hostStatus(name).getAttribute('title') });
  await waitFor(async () => (await hostStatus('quiet').textContent()) === 'Unreachable: service not running', 'the silent host unreachable');
  assert.deepEqual(await shown('quiet'), { text: 'Unreachable: service not running', detail: 'no answer within 4 s' });
  await hosts['lab-b'].service.stop();
  await waitFor(async () => (await hostStatus('lab-b').textContent()) === 'Unreachable: service not running', 'the stopped host unreachable');
  assert.deepEqual(await shown('lab-b'), { text: 'Unreachable: service not running', detail: 'HTTP status 502 from the front' });
  assert.ok(await hostStatus('lab-b').evaluate((element) => element.classList.contains('error')));
  // Its device stays in the list, marked, and its stream says why and tries again.
  const stale = deviceItem(page, 'lab-b', hosts['lab-b'].device.serial);
  assert.equal(await stale.getAttribute('data-stale'), '');
  assert.equal(await stale.locator('.hint').textContent(), 'host unreachable');
  await waitFor(async () => (await page.evaluate(() => document.body.dataset.state)) === 'reconnecting', 'the stream of lab-b reconnecting');
  assert.match(await page.textContent('#status'), /^The service on lab-b stopped or cannot be reached\. The stream comes back by itself when it answers again\./);
  // The other host is still asked and listed: its device opens and draws.
  const { device } = hosts['lab-a'];
  await deviceItem(page, 'lab-a', device.serial).locator('button').click();
  await assertDraws(page, 'lab-a while lab-b is down');
  assert.equal(await hostStatus('lab-a').textContent(), '');
  await page.close();
});

test('a hosts.json that cannot be read is shown, and asked again until it can', async () => {
  const cases = [
    ['the front fails', { status: 502, type: 'text/plain', body: 'bad gateway' }, 'hosts.json: HTTP status 502'],
    ['not JSON', { type: 'text/html', body: '<html></html>' }, 'hosts.json is not JSON'],
    ['not a list', { body: '{"lab-a": "h/lab-a/"}' }, 'hosts.json must be a list of hosts: [{"name": "lab-a", "url": "h/lab-a/"}]'],
  ];
  for (const [name, file, why] of cases) {
    proxy.files['/hosts.json'] = file;
    const page = await newPage();
    await page.goto(`${proxy.url}#device=lab-a/${encodeURIComponent(hosts['lab-a'].device.serial)}`);
    const message = `The hosts cannot be read: ${why}; trying again.`;
    await waitFor(async () => (await page.textContent('#device-status')) === message, `${name}: the message`);
    assert.equal(await page.locator('#device-list li').count(), 0, name);
    proxy.files['/hosts.json'] = LAB;
    await deviceItem(page, 'lab-a', hosts['lab-a'].device.serial).waitFor();
    await waitForPictures(page, 1, `${name}: the device in the address`);
    assert.equal(await page.textContent('#device-status'), '', name);
    await page.close();
  }
});

test('no page error on the way', () => {
  assert.deepEqual(pageErrors.filter((e) => !/WebSocket connection to .* failed/.test(e)), []);
});
