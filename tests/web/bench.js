// Figures of the viewer in headless chromium against the built service, the
// ADB server and simulated devices (a 30 fps clip, one picture per write).
// Prints, asserts nothing:
//   the size of the page and every file it loads,
//   time from opening a device to its first shown picture, through WebCodecs
//     (a secure page) and through MSE (an insecure one), on an option stream
//     and on a plain one,
//   time from the device's write of a picture to its draw on the canvas
//     (WebCodecs) and to its presentation (MSE, requestVideoFrameCallback),
//     each picture matched to the device's by its frame index (and checked by
//     its size), on an option stream and on a plain one,
//   pictures drawn per second against the clip's rate,
//   the longest time without a new picture drawn, beside the device's own
//     longest gap between writes,
//   the decoder's queue while the device sends as fast as it can,
//   a phone's pace (60 fps, a key picture every 10 s) through an 800 ms long
//     task: pictures given to the decoder, and when the screen moves again.
// The page's own quality menu is set aside: every WebSocket the page opens
// gets the query of the run, so that which stream is measured is explicit.
// An option stream has each picture sent whole as soon as the device wrote it;
// a plain stream (no query) is the service's plain launch, at one picture a
// second, and each unit is sent when the next one begins.
// Usage: node tests/web/bench.js   (RELAY_BINARY: the service, default build/scrcpy-relay)
//   BENCH_QUERY: the option stream's query (default max_fps=30)
//   BENCH_SECONDS: seconds of pictures per option stream run (default 15)
//   BENCH_PLAIN_SECONDS: seconds of pictures per plain stream run (default 30)
//   BENCH_BEFORE: path of another build of the service, whose page is measured beside this one
//     (a build from before stream options launches its plain launch whatever the query)

import { mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';

import { AdbServer, SOURCE_DIR, Service, SimulatedDevice, launchBrowser, makePhoneClip, missingPrerequisite, waitFor } from './browser/rig.js';

const missing = await missingPrerequisite();
if (missing) {
  console.error(`bench: ${missing}`);
  process.exit(1);
}

const CLIP_FPS = 30;
const OPENS = 5;
const OPTION_QUERY = process.env.BENCH_QUERY ?? 'max_fps=30';
const OPTION_SECONDS = Number(process.env.BENCH_SECONDS || 15);
const PLAIN_SECONDS = Number(process.env.BENCH_PLAIN_SECONDS || 30);
const SETTLE_MS = 1000; // the first second of a stream is its start, not its pace
const FRAME_HEADER = 12; // bytes in front of each packet when the launch has frame meta
const quantile = (values, q) => [...values].sort((a, b) => a - b)[Math.floor(values.length * q)];
const median = (values) => quantile(values, 0.5);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const longestGap = (times) => [...times].sort((a, b) => a - b).reduce((gap, at, i, all) => (i ? Math.max(gap, at - all[i - 1]) : 0), 0);
const figures = (values) => (values.length ? `median ${median(values).toFixed(1)} ms, p90 ${quantile(values, 0.9).toFixed(1)} ms` : 'none');
const STREAMS = [['option', OPTION_QUERY], ['plain', '']];
const streamName = (kind, query) => (query ? `${kind} stream (?${query})` : `${kind} stream (no query)`);

const adb = await AdbServer.start();
const device = await SimulatedDevice.start(adb);
const service = await Service.start({ ADB_PORT: String(adb.port) });
const beforeService = process.env.BENCH_BEFORE ? await Service.start({ ADB_PORT: String(adb.port) }, process.env.BENCH_BEFORE) : null;
const browser = await launchBrowser();
let latencyDevice = null;

// Every WebSocket the page opens asks with this query instead of its own.
function forceQuery(query) {
  const Native = WebSocket;
  window.WebSocket = class extends Native {
    constructor(url, protocols) {
      const asked = new URL(url, location.href);
      asked.search = query;
      super(asked.href, protocols);
    }
  };
}

// Times of each picture on a WebCodecs page, taken around the page's own
// calls, so that any build's page can be measured: the decode call (the
// picture is complete) and the canvas draw of its frame.
function watchDecoder() {
  if (typeof VideoDecoder === 'undefined') return; // about:blank between opens
  const pictures = new Map(); // chunk timestamp -> { picture, bytes, arrivedAt, shownAt }
  const now = () => performance.timeOrigin + performance.now();
  window.benchTimeline = () => [...pictures.values()];
  const decode = VideoDecoder.prototype.decode;
  VideoDecoder.prototype.decode = function (chunk) {
    pictures.set(chunk.timestamp, { picture: pictures.size, bytes: chunk.byteLength, arrivedAt: now(), shownAt: null });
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

async function newPage(query, path) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 760 } });
  await page.addInitScript(forceQuery, query);
  if (path === 'WebCodecs') await page.addInitScript(watchDecoder);
  return page;
}

// The pictures of the device's last stream, by frame index: when its last
// write began (Unix ms) and its bytes without packet headers.
function devicePictures(dev) {
  const events = dev.events();
  const since = events.findLastIndex((e) => e.event === 'launch');
  const launch = events[since];
  const header = launch.settings.send_frame_meta ? FRAME_HEADER : 0;
  const pictures = new Map();
  for (const e of events.slice(since)) {
    if (e.event !== 'video') continue;
    const picture = pictures.get(e.frame) ?? { frame: e.frame, writtenAt: 0, bytes: 0 };
    picture.writtenAt = Math.max(picture.writtenAt, e.ts * 1000);
    picture.bytes += e.bytes - header;
    pictures.set(e.frame, picture);
  }
  return { launch, pictures };
}

// Device write -> shown, per picture, on a device of its own that writes one
// picture per write at the clip's pace and logs each write's time and frame
// index. Both clocks are this machine's: the page's is performance.timeOrigin
// + now(). A picture counts once the stream has settled.
async function latency(label, url, path, query, seconds) {
  latencyDevice ??= await SimulatedDevice.start(adb, ['--loop', '--fps', String(CLIP_FPS)]);
  const dev = latencyDevice;
  // The previous stream's server has stopped writing.
  await waitFor(() => dev.events('server_exit').length >= dev.events('launch').length, 'the last server to exit');
  const launches = dev.events('launch').length;
  const page = await newPage(query, path);
  await page.goto(`${url}#device=${encodeURIComponent(dev.serial)}`);
  await waitFor(() => dev.events('launch').length > launches, 'the launch');
  // Until the device has written the pictures of the run, and the page has
  // shown the last of them; checked once a second, which costs the machine little.
  let last;
  for (let checks = 0; last === undefined; checks++) {
    if (checks > seconds + 30) throw new Error(`${label}: the device did not write the pictures of the run`);
    await sleep(1000);
    const { pictures } = devicePictures(dev);
    const first = pictures.get(0);
    last = first && [...pictures.values()].find((p) => p.writtenAt - first.writtenAt >= SETTLE_MS + seconds * 1000)?.frame;
  }
  const read = () => page.evaluate(() => ({
    timeline: window.benchTimeline?.() ?? window.viewerTimeline(),
    player: window.viewerStats()?.player ?? 'WebCodecs',
  }));
  for (let checks = 0; checks < 10; checks++) {
    if ((await read()).timeline.some((t) => t.picture >= last && t.shownAt !== null)) break;
    await sleep(1000);
  }
  const { timeline, player } = await read();
  await page.close();
  if (player !== path) throw new Error(`${url} played through ${player}, not ${path}`);
  const { launch, pictures } = devicePictures(dev);
  const start = pictures.get(0).writtenAt + SETTLE_MS;
  const rows = timeline.filter((t) => t.picture <= last && pictures.get(t.picture)?.writtenAt >= start);
  const misplaced = rows.filter((t) => t.bytes !== undefined && t.bytes !== pictures.get(t.picture).bytes).length;
  const writtenAt = (t) => pictures.get(t.picture).writtenAt;
  const shownRows = rows.filter((t) => t.shownAt !== null);
  const verb = path === 'MSE' ? 'presented' : 'drawn';
  const { max_fps: fps, max_size: size, video_bit_rate: bitrate, send_frame_meta: meta } = launch.settings;
  console.log(`${label}: launch max_fps=${fps} max_size=${size} video_bit_rate=${bitrate} frame meta ${meta ? 'on' : 'off'}; ${rows.length} pictures`);
  console.log(`  write -> ${verb} ${figures(shownRows.map((t) => t.shownAt - writtenAt(t)))}; ` +
    `write -> complete ${figures(rows.map((t) => t.arrivedAt - writtenAt(t)))}; ` +
    `${rows.length - shownRows.length} never ${verb}${misplaced ? `; ${misplaced} pictures not matched by size` : ''}`);
  // A freeze: the screen longer without a new picture than the device was without writing one.
  console.log(`  longest time without a new picture ${verb}: ${longestGap(shownRows.map((t) => t.shownAt)).toFixed(0)} ms ` +
    `(the device's longest gap between writes: ${longestGap(rows.map(writtenAt)).toFixed(0)} ms)`);
  if (!meta) {
    // A plain stream's last unit of a picture goes out when the next write
    // begins it: the time from there is what the page adds.
    const nextRows = shownRows.filter((t) => pictures.has(t.picture + 1));
    console.log(`  next picture's write -> ${verb} ${figures(nextRows.map((t) => t.shownAt - pictures.get(t.picture + 1).writtenAt))} ` +
      `(the service sends a picture's last unit when the next one begins)`);
  }
}

// A phone's pace: 60 pictures a second, a key picture every 10 s (a clip
// ffmpeg makes here), and the page's main thread busy for 800 ms once.
async function stallRun() {
  const dir = mkdtempSync(join(tmpdir(), 'bench-stall-'));
  const { clip, missing: noClip } = makePhoneClip(dir);
  if (noClip) {
    console.log(`stall: no clip (${noClip})`);
    return;
  }
  const dev = await SimulatedDevice.start(adb, ['--loop', '--fps', '60', '--video', clip]);
  const page = await browser.newPage({ viewport: { width: 1280, height: 760 } });
  await page.addInitScript(forceQuery, 'max_fps=60');
  try {
    await page.goto(`${service.url}#device=${encodeURIComponent(dev.serial)}`);
    const drawn = async (count) => {
      const start = (await page.evaluate(() => window.viewerStats()?.drawn)) ?? 0;
      await waitFor(async () => (await page.evaluate(() => window.viewerStats()?.drawn)) >= start + count, `${count} pictures`);
    };
    await drawn(120);
    const stall = await page.evaluate(() => {
      const start = performance.now();
      while (performance.now() - start < 800);
      return { start: performance.timeOrigin + start, end: performance.timeOrigin + performance.now() };
    });
    await drawn(120);
    const timeline = await page.evaluate(() => window.viewerTimeline());
    const stats = await page.evaluate(() => window.viewerStats());
    const events = dev.events();
    const writes = events.slice(events.findLastIndex((e) => e.event === 'launch')).filter((e) => e.event === 'video' && !e.config);
    const byPicture = new Map(timeline.map((t) => [t.picture, t]));
    const until = timeline.at(-1).arrivedAt - 1000;
    const share = (list) => `${((100 * list.filter((w) => byPicture.get(w.frame)?.decoding).length) / list.length).toFixed(1)} % of ${list.length}`;
    const before = writes.filter((w) => w.ts * 1000 >= writes[0].ts * 1000 + 1000 && w.ts * 1000 < stall.start);
    const afterStall = writes.filter((w) => w.ts * 1000 > stall.start && w.ts * 1000 < until);
    const redrawn = timeline.find((t) => t.shownAt !== null && t.shownAt > stall.end);
    const shownAfter = timeline.filter((t) => t.shownAt !== null && t.shownAt > stall.end).map((t) => t.shownAt);
    console.log(`stall (60 fps, a key picture every 10 s, an 800 ms long task): pictures to the decoder ${share(before)} before, ${share(afterStall)} from the stall on; ` +
      `first draw ${redrawn ? (redrawn.shownAt - stall.end).toFixed(0) : 'never'} ms after the stall; ` +
      `longest time without a draw after it ${longestGap([stall.end, ...shownAfter]).toFixed(0)} ms; decoder queue at most ${stats.maxDecodeQueue}; ${stats.reopens} reopens`);
  } finally {
    await page.close();
    await dev.stop();
    rmSync(dir, { recursive: true, force: true });
  }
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
  const webDir = join(SOURCE_DIR, 'web');
  const onDisk = readdirSync(webDir).reduce((sum, name) => sum + statSync(join(webDir, name)).size, 0);
  console.log(`page size: ${bytes} bytes in ${Object.keys(files).length} files (${gzipped} bytes if each were gzipped; served uncompressed); web/ holds ${onDisk} bytes`);

  // Time to the first picture: open the device several times, on each path and stream.
  const firstPictures = async (label, url, path, query) => {
    const page = await newPage(query, path);
    const opens = [];
    for (let i = 0; i < OPENS; i++) {
      await page.goto('about:blank'); // a new page each time, not a same-page address change
      await page.goto(`${url}#device=${encodeURIComponent(device.serial)}`);
      const first = await waitFor(async () => {
        const stats = await page.evaluate(() => window.viewerStats());
        return stats?.firstFrameMs != null && stats;
      }, 'the first picture');
      if ((first.player ?? 'WebCodecs') !== path) throw new Error(`${url} played through ${first.player}, not ${path}`);
      opens.push(first);
    }
    await page.close();
    const firstFrame = opens.map((s) => s.firstFrameMs);
    const connected = opens.map((s) => s.connectedMs);
    console.log(`${label}: open -> first picture shown: median ${median(firstFrame).toFixed(0)} ms (${firstFrame.map((v) => v.toFixed(0)).join(', ')} ms); ` +
      `of which open -> WebSocket open: median ${median(connected).toFixed(0)} ms`);
  };
  for (const [kind, query] of STREAMS) {
    await firstPictures(`WebCodecs, ${streamName(kind, query)}`, service.url, 'WebCodecs', query);
    await firstPictures(`MSE, ${streamName(kind, query)}`, service.insecureUrl, 'MSE', query);
  }
  if (beforeService) await firstPictures(`WebCodecs, plain stream, ${process.env.BENCH_BEFORE}`, beforeService.url, 'WebCodecs', '');

  for (const [kind, query] of STREAMS) {
    const seconds = query ? OPTION_SECONDS : PLAIN_SECONDS;
    await latency(`WebCodecs, ${streamName(kind, query)}`, service.url, 'WebCodecs', query, seconds);
    await latency(`MSE, ${streamName(kind, query)}`, service.insecureUrl, 'MSE', query, seconds);
  }
  if (beforeService) await latency(`WebCodecs, plain stream, ${process.env.BENCH_BEFORE}`, beforeService.url, 'WebCodecs', '', PLAIN_SECONDS);

  // Frame rate at the clip's pace on an option stream, over ten seconds of streaming.
  const page = await newPage(OPTION_QUERY, 'WebCodecs');
  const stats = () => page.evaluate(() => window.viewerStats());
  await page.goto(`${service.url}#device=${encodeURIComponent(device.serial)}`);
  await waitFor(async () => (await stats())?.firstFrameMs != null, 'the first picture');
  const before = await stats();
  const t0 = performance.now();
  await sleep(10000);
  const afterPace = await stats();
  const seconds = (performance.now() - t0) / 1000;
  const drawnRate = (afterPace.drawn - before.drawn) / seconds;
  const decodedRate = (afterPace.decoded - before.decoded) / seconds;
  console.log(`frames (?${OPTION_QUERY}): ${drawnRate.toFixed(1)} drawn/s, ${decodedRate.toFixed(1)} decoded/s, clip ${CLIP_FPS} fps; ` +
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
    `decoder queue at most ${maxQueue}, ${burstEnd.replaced - burstStart.replaced} frames decoded and not drawn (replaced by a newer one)`);
  // Back at the clip's pace: how long until the queue is empty again.
  const t2 = performance.now();
  await waitFor(async () => (await stats()).decodeQueueSize === 0, 'an empty decoder queue', 60000);
  console.log(`  decoder queue empty ${((performance.now() - t2) / 1000).toFixed(1)} s after the burst`);
  await stallRun();
  const version = JSON.parse(readFileSync(new URL('./node_modules/playwright-core/package.json', import.meta.url))).version;
  const load = readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
  console.log(`(chromium ${browser.version()}, playwright-core ${version}, load average ${load})`);
} finally {
  await latencyDevice?.stop();
  await beforeService?.stop();
  await browser.close();
  await service.stop();
  await device.stop();
  await adb.stop();
}
