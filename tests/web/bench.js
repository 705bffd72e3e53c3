// Figures of the viewer in headless chromium against the built service, the
// ADB server and the simulated device (30 fps clip). Prints, asserts nothing:
//   time from opening a device to its first drawn picture,
//   pictures drawn per second against the clip's rate,
//   the decoder's queue while the device sends as fast as it can,
//   the size of the page and every file it loads.
// Usage: node tests/web/bench.js   (RELAY_BINARY: the service, default build/scrcpy-relay)

import { readFileSync } from 'node:fs';
import { gzipSync } from 'node:zlib';

import { AdbServer, Service, SimulatedDevice, launchBrowser, missingPrerequisite, waitFor } from './browser/rig.js';

const missing = await missingPrerequisite();
if (missing) {
  console.error(`bench: ${missing}`);
  process.exit(1);
}

const CLIP_FPS = 30;
const OPENS = 5;
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const adb = await AdbServer.start();
const device = await SimulatedDevice.start(adb);
const service = await Service.start({ ADB_PORT: String(adb.port) });
const browser = await launchBrowser();
const page = await browser.newPage({ viewport: { width: 1280, height: 760 } });
const stats = () => page.evaluate(() => window.viewerStats());

try {
  // Page size: the page, then every file it and its modules name.
  const page0 = await (await fetch(service.url)).text();
  const folder = page0.match(/assets\/[0-9a-f]+\//)[0]; // relative to the page
  const names = new Set();
  const pending = [...page0.matchAll(new RegExp(`${folder}([\\w.]+)`, 'g'))].map((m) => m[1]);
  const files = { '/': page0 };
  while (pending.length) {
    const name = pending.pop();
    if (names.has(name)) continue;
    names.add(name);
    const text = await (await fetch(`${service.url}${folder}${name}`)).text();
    files[name] = text;
    pending.push(...[...text.matchAll(/from '\.\/([\w.]+)'/g)].map((m) => m[1]));
  }
  const bytes = Object.values(files).reduce((sum, text) => sum + Buffer.byteLength(text), 0);
  const gzipped = Object.values(files).reduce((sum, text) => sum + gzipSync(text).length, 0);
  console.log(`page size: ${bytes} bytes in ${Object.keys(files).length} files (${gzipped} bytes if each were gzipped; served uncompressed)`);

  // Time to the first picture: open the device several times.
  const opens = [];
  for (let i = 0; i < OPENS; i++) {
    await page.goto('about:blank'); // a new page each time, not a same-page address change
    await page.goto(`${service.url}#device=${encodeURIComponent(device.serial)}`);
    const first = await waitFor(async () => (await stats())?.firstFrameMs != null && stats(), 'the first picture');
    opens.push(first);
  }
  const firstFrame = opens.map((s) => s.firstFrameMs);
  const connected = opens.map((s) => s.connectedMs);
  console.log(`open -> first drawn picture: median ${median(firstFrame).toFixed(0)} ms (${firstFrame.map((v) => v.toFixed(0)).join(', ')} ms)`);
  console.log(`  of which open -> WebSocket open: median ${median(connected).toFixed(0)} ms`);

  // Frame rate at the clip's pace, over ten seconds of streaming.
  const before = await stats();
  const t0 = performance.now();
  await sleep(10000);
  const afterPace = await stats();
  const seconds = (performance.now() - t0) / 1000;
  const drawnRate = (afterPace.drawn - before.drawn) / seconds;
  const decodedRate = (afterPace.decoded - before.decoded) / seconds;
  console.log(`frames: ${drawnRate.toFixed(1)} drawn/s, ${decodedRate.toFixed(1)} decoded/s, clip ${CLIP_FPS} fps; ` +
    `${afterPace.replaced - before.replaced} replaced before drawing; decoder queue at most ${afterPace.maxDecodeQueue}`);

  // A burst: the device sends as fast as flow control allows.
  device.command('fast on');
  const burstStart = await stats();
  const t1 = performance.now();
  let maxQueue = 0;
  while (performance.now() - t1 < 5000) {
    const now = await stats();
    maxQueue = Math.max(maxQueue, now.decodeQueueSize, now.maxDecodeQueue);
    await sleep(20);
  }
  device.command('fast off');
  const burstEnd = await stats();
  const burstSeconds = (performance.now() - t1) / 1000;
  console.log(`burst (device unpaced, 5 s): ${((burstEnd.units - burstStart.units) / burstSeconds).toFixed(0)} NAL units/s, ` +
    `${((burstEnd.decoded - burstStart.decoded) / burstSeconds).toFixed(0)} pictures decoded/s, ` +
    `${((burstEnd.drawn - burstStart.drawn) / burstSeconds).toFixed(0)} drawn/s, ` +
    `${((burstEnd.bytes - burstStart.bytes) * 8 / burstSeconds / 1e6).toFixed(1)} Mbit/s; ` +
    `decoder queue at most ${maxQueue}, ${burstEnd.skipped - burstStart.skipped} pictures skipped`);
  // Back at the clip's pace: how long until the queue is empty again.
  const t2 = performance.now();
  await waitFor(async () => (await stats()).decodeQueueSize === 0, 'an empty decoder queue', 60000);
  console.log(`  decoder queue empty ${((performance.now() - t2) / 1000).toFixed(1)} s after the burst`);
  const version = JSON.parse(readFileSync(new URL('./node_modules/playwright-core/package.json', import.meta.url))).version;
  const load = readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
  console.log(`(chromium ${browser.version()}, playwright-core ${version}, load average ${load})`);
} finally {
  await browser.close();
  await service.stop();
  await device.stop();
  await adb.stop();
}
