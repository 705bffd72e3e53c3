// Figures of the viewer in headless chromium against the built service, the
// ADB server and the simulated device (30 fps clip). Prints, asserts nothing:
//   time from opening a device to its first drawn picture, through WebCodecs
//     (a secure page) and through MSE (an insecure one),
//   time from the device's write of a picture to its draw on the canvas
//     (WebCodecs) and to its presentation (MSE, requestVideoFrameCallback),
//   pictures drawn per second against the clip's rate,
//   the decoder's queue while the device sends as fast as it can,
//   the size of the page and every file it loads.
// Usage: node tests/web/bench.js   (RELAY_BINARY: the service, default build/scrcpy-relay)
//   BENCH_SECONDS: seconds of pictures per latency run (default 15)
//   BENCH_BEFORE: path of another build of the service, whose page's latency is measured too

import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';

import { AdbServer, SOURCE_DIR, Service, SimulatedDevice, launchBrowser, missingPrerequisite, waitFor } from './browser/rig.js';

const missing = await missingPrerequisite();
if (missing) {
  console.error(`bench: ${missing}`);
  process.exit(1);
}

const CLIP_FPS = 30;
const OPENS = 5;
const LATENCY_SECONDS = Number(process.env.BENCH_SECONDS || 15);
const SETTLE_PICTURES = 30; // the first second of a stream is its start, not its pace
const quantile = (values, q) => [...values].sort((a, b) => a - b)[Math.floor(values.length * q)];
const median = (values) => quantile(values, 0.5);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const figures = (values) => `median ${median(values).toFixed(1)} ms, p90 ${quantile(values, 0.9).toFixed(1)} ms`;

const adb = await AdbServer.start();
const device = await SimulatedDevice.start(adb);
const service = await Service.start({ ADB_PORT: String(adb.port) });
// BENCH_BEFORE: another build of the service, whose page is measured beside this one.
const beforeService = process.env.BENCH_BEFORE ? await Service.start({ ADB_PORT: String(adb.port) }, process.env.BENCH_BEFORE) : null;
const browser = await launchBrowser();
const page = await browser.newPage({ viewport: { width: 1280, height: 760 } });
const stats = () => page.evaluate(() => window.viewerStats());
const latencyDevices = {};
const clipDir = mkdtempSync(join(tmpdir(), 'bench-clip-'));

// The clip with a filler unit behind each picture, in the same write: the
// service sends a unit when the next start code arrives, so each picture's
// last slice goes out as soon as the device wrote it, as streams opened with
// options will send whole pictures. The viewer drops filler.
function clipWithFiller() {
  const data = readFileSync(join(SOURCE_DIR, 'tests/data/video.h264'));
  const starts = [];
  for (let i = data.indexOf(Buffer.from([0, 0, 0, 1])); i !== -1; i = data.indexOf(Buffer.from([0, 0, 0, 1]), i + 4)) starts.push(i);
  const parts = [];
  starts.forEach((start, n) => {
    parts.push(data.subarray(start, starts[n + 1] ?? data.length));
    const type = data[start + 4] & 0x1f;
    if (type === 1 || type === 5) parts.push(Buffer.from([0, 0, 0, 1, 0x0c, 0xff, 0x80]));
  });
  const path = join(clipDir, 'video_filler.h264');
  writeFileSync(path, Buffer.concat(parts));
  return path;
}

// Times of each picture on a WebCodecs page, taken around the page's own
// calls, so that any build's page can be measured: the decode call (the
// picture is complete) and the canvas draw of its frame.
function watchDecoder() {
  const pictures = new Map(); // chunk timestamp -> { picture, arrivedAt, shownAt, bytes }
  const now = () => performance.timeOrigin + performance.now();
  window.benchTimeline = () => [...pictures.values()];
  const decode = VideoDecoder.prototype.decode;
  VideoDecoder.prototype.decode = function (chunk) {
    pictures.set(chunk.timestamp, { picture: pictures.size, arrivedAt: now(), shownAt: null, bytes: chunk.byteLength });
    return decode.call(this, chunk);
  };
  const drawImage = CanvasRenderingContext2D.prototype.drawImage;
  CanvasRenderingContext2D.prototype.drawImage = function (image, ...rest) {
    const result = drawImage.call(this, image, ...rest);
    const entry = image instanceof VideoFrame && pictures.get(image.timestamp);
    if (entry) entry.shownAt = now();
    return result;
  };
}

// Device write -> shown, per picture, on a device of its own that writes one
// picture per write at the clip's pace and logs each write's time. Both
// clocks are this machine's: the page's is performance.timeOrigin + now().
async function latency(label, url, path, clip = 'plain') {
  latencyDevices[clip] ??= await SimulatedDevice.start(adb, ['--loop', '--fps', String(CLIP_FPS),
    ...(clip === 'filler' ? ['--video', clipWithFiller()] : [])]);
  const dev = latencyDevices[clip];
  // The previous stream's server has stopped writing.
  await waitFor(() => dev.events('server_exit').length >= dev.events('launch').length, 'the last server to exit');
  const launches = dev.events('launch').length;
  const other = await browser.newPage({ viewport: { width: 1280, height: 760 } });
  if (path === 'WebCodecs') await other.addInitScript(watchDecoder);
  await other.goto(`${url}#device=${encodeURIComponent(dev.serial)}`);
  await waitFor(() => dev.events('launch').length > launches, 'the launch');
  await sleep((LATENCY_SECONDS * 1000) + (SETTLE_PICTURES * 1000) / CLIP_FPS);
  const { timeline, player } = await other.evaluate(() => ({
    timeline: window.benchTimeline?.() ?? window.viewerTimeline(),
    player: window.viewerStats().player ?? 'WebCodecs',
  }));
  await other.close();
  if (player !== path) throw new Error(`${url} played through ${player}, not ${path}`);
  const events = dev.events();
  const since = events.findLastIndex((e) => e.event === 'launch');
  // Picture n of the stream is the device's write n (its frame number when it logs one).
  const writes = events.slice(since).filter((e) => e.event === 'video');
  const writeOf = new Map(writes.map((e, i) => [e.frame ?? i, e]));
  const rows = timeline.filter((t) => t.picture >= SETTLE_PICTURES && writeOf.has(t.picture));
  const filler = clip === 'filler' ? 7 : 0; // bytes of the device's write that are no picture
  const misplaced = rows.filter((t) => t.bytes !== undefined && t.bytes + filler !== writeOf.get(t.picture).bytes).length;
  const at = (t) => writeOf.get(t.picture).ts * 1000;
  const arrived = rows.map((t) => t.arrivedAt - at(t));
  const shown = rows.filter((t) => t.shownAt !== null).map((t) => t.shownAt - at(t));
  const verb = path === 'MSE' ? 'presented' : 'drawn';
  console.log(`${label}, ${rows.length} pictures: write -> ${verb} ${figures(shown)}; write -> complete ${figures(arrived)}; ` +
    `${rows.length - shown.length} never ${verb}${misplaced ? `; ${misplaced} pictures not matched by size` : ''}`);
}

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

  // Time to the first picture: open the device several times, on each path.
  for (const [path, url] of [['WebCodecs', service.url], ['MSE', service.insecureUrl]]) {
    const opens = [];
    for (let i = 0; i < OPENS; i++) {
      await page.goto('about:blank'); // a new page each time, not a same-page address change
      await page.goto(`${url}#device=${encodeURIComponent(device.serial)}`);
      const first = await waitFor(async () => (await stats())?.firstFrameMs != null && stats(), 'the first picture');
      if (first.player !== path) throw new Error(`${url} played through ${first.player}, not ${path}`);
      opens.push(first);
    }
    const firstFrame = opens.map((s) => s.firstFrameMs);
    const connected = opens.map((s) => s.connectedMs);
    console.log(`${path}: open -> first picture shown: median ${median(firstFrame).toFixed(0)} ms (${firstFrame.map((v) => v.toFixed(0)).join(', ')} ms)`);
    console.log(`  of which open -> WebSocket open: median ${median(connected).toFixed(0)} ms`);
  }
  await page.goto(`${service.url}#device=${encodeURIComponent(device.serial)}`);
  await waitFor(async () => (await stats())?.firstFrameMs != null, 'the first picture');

  // Device write -> shown, per picture: a device of its own, which writes one
  // picture per write at the clip's pace and logs each write's time. Both
  // clocks are this machine's: the page's is performance.timeOrigin + now().
  await latency('WebCodecs, plain stream', service.url, 'WebCodecs');
  await latency('MSE, plain stream', service.insecureUrl, 'MSE');
  if (beforeService) await latency(`WebCodecs, plain stream, ${process.env.BENCH_BEFORE}`, beforeService.url, 'WebCodecs');
  await latency('WebCodecs, whole pictures at once (filler behind each)', service.url, 'WebCodecs', 'filler');
  await latency('MSE, whole pictures at once (filler behind each)', service.insecureUrl, 'MSE', 'filler');
  if (beforeService) await latency(`WebCodecs, whole pictures at once, ${process.env.BENCH_BEFORE}`, beforeService.url, 'WebCodecs', 'filler');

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
  for (const dev of Object.values(latencyDevices)) await dev.stop();
  rmSync(clipDir, { recursive: true, force: true });
  await beforeService?.stop();
  await browser.close();
  await service.stop();
  await device.stop();
  await adb.stop();
}
