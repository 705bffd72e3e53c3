// Figures of the overview: what a grid of live thumbnails costs. Prints,
// asserts nothing. One host with PHONES simulated phones (the simulator's
// phone mode: a 216x480 screen that moves 5 s and rests 5 s, pictures only
// while it moves), its service, and headless chromium on the service's page
// with no device open, the window tall enough that every tile is seen, over
// SECONDS:
//   the service's CPU (share of one core) and the bytes a second it relays,
//   the ADB server's CPU beside it;
//   the browser's CPU (every process of it) and memory (PSS), and the page's
//   JavaScript heap;
// each with the thumbnails streaming and, as the baseline, with the tab
// hidden (no thumbnail streams; the page still follows the device list).
// Then the device list's push: the time from a phone's connection to the
// ADB server to its tile in the page, and from adb dropping it to the page.
// Usage: node tests/web/overview_bench.js   (RELAY_BINARY: the service; OVERVIEW_BENCH_PHONES, OVERVIEW_BENCH_SECONDS)

import { readFileSync, readdirSync } from 'node:fs';

import { AdbServer, Service, SimulatedDevice, hideableTab, launchBrowser, missingPrerequisite, waitFor } from './browser/rig.js';

const missing = await missingPrerequisite();
if (missing) {
  console.error(`overview_bench: ${missing}`);
  process.exit(1);
}

const PHONES = Number(process.env.OVERVIEW_BENCH_PHONES || 16);
const SECONDS = Number(process.env.OVERVIEW_BENCH_SECONDS || 30);
const TICKS = 100; // USER_HZ
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function stat(pid) {
  const text = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = text.slice(text.lastIndexOf(')') + 2).split(' ');
  return { parent: Number(fields[1]), cpu: (Number(fields[11]) + Number(fields[12])) / TICKS };
}

// Every live process under `root` (itself included).
function tree(root) {
  const parents = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      parents.set(Number(name), stat(name).parent);
    } catch {
      // gone meanwhile
    }
  }
  const found = [root];
  for (let i = 0; i < found.length; i++) for (const [pid, parent] of parents) if (parent === found[i]) found.push(pid);
  return found;
}

const cpuOf = (pids) => pids.reduce((sum, pid) => {
  try {
    return sum + stat(pid).cpu;
  } catch {
    return sum;
  }
}, 0);

const pssOf = (pids) => pids.reduce((sum, pid) => {
  try {
    return sum + Number(/^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'))[1]) * 1024;
  } catch {
    return sum;
  }
}, 0);

// The chromium that playwright started: the new process under this one.
function browserRoot(before) {
  const mine = [...tree(process.pid)].filter((pid) => pid !== process.pid && !before.has(pid));
  return mine.find((pid) => /chrom/.test(readFileSync(`/proc/${pid}/cmdline`, 'utf8')));
}

async function measure(page, pids) {
  const bytes = () => page.evaluate(() => window.viewerOverview().reduce((sum, tile) => sum + (tile.stream?.bytes ?? 0), 0));
  const startCpu = pids.map((group) => cpuOf(group()));
  const startBytes = await bytes();
  const startedAt = performance.now();
  await sleep(SECONDS * 1000);
  const seconds = (performance.now() - startedAt) / 1000;
  const endBytes = await bytes();
  const cpu = pids.map((group, i) => (cpuOf(group()) - startCpu[i]) / seconds);
  const heap = await page.evaluate(() => performance.memory?.usedJSHeapSize ?? 0);
  return { cpu, bytesPerSecond: Math.max(0, endBytes - startBytes) / seconds, heap };
}

const adb = await AdbServer.start();
const phones = [];
let service;
let browser;
try {
  for (let i = 0; i < PHONES; i++) phones.push(await SimulatedDevice.start(adb, ['--screen', 'phone', '--model', `Phone ${i + 1}`]));
  service = await Service.start({ ADB_PORT: String(adb.port) });
  const before = new Set(tree(process.pid));
  browser = await launchBrowser();
  const chromium = browserRoot(before);
  const page = await browser.newPage({ viewport: { width: 1280, height: 2400 } });
  await page.addInitScript(hideableTab);
  await page.goto(service.url);
  await waitFor(async () => {
    const tiles = await page.evaluate(() => window.viewerOverview());
    return tiles.length === PHONES && tiles.every((tile) => tile.thumbnail === 'live');
  }, `${PHONES} live thumbnails`, 120000);
  const groups = [() => [service.child.process.pid], () => [adb.child.process.pid], () => tree(chromium)];
  const live = await measure(page, groups);
  const livePss = pssOf(tree(chromium));
  await page.evaluate(() => window.setHidden(true));
  await waitFor(async () => (await page.evaluate(() => window.viewerOverview())).every((tile) => !tile.stream), 'the thumbnails stopped');
  await sleep(2000);
  const idle = await measure(page, groups);
  const idlePss = pssOf(tree(chromium));
  await page.evaluate(() => window.setHidden(false));

  const percent = (share) => `${(share * 100).toFixed(1)} %`;
  const mib = (bytes) => `${(bytes / 2 ** 20).toFixed(0)} MiB`;
  console.log(`overview of ${PHONES} phones (phone mode, moving 5 s of every 10), ${SECONDS} s each, headless chromium, WebCodecs:`);
  console.log('|  | thumbnails streaming | tab hidden (none) |');
  console.log('|---|---|---|');
  console.log(`| service CPU (of one core) | ${percent(live.cpu[0])} | ${percent(idle.cpu[0])} |`);
  console.log(`| ADB server CPU | ${percent(live.cpu[1])} | ${percent(idle.cpu[1])} |`);
  console.log(`| relayed to the page | ${(live.bytesPerSecond / 1024).toFixed(1)} KiB/s (${(live.bytesPerSecond / 1024 / PHONES).toFixed(2)} KiB/s a phone) | 0 |`);
  console.log(`| browser CPU, every process | ${percent(live.cpu[2])} | ${percent(idle.cpu[2])} |`);
  console.log(`| browser memory (PSS) | ${mib(livePss)} | ${mib(idlePss)} |`);
  console.log(`| page's JavaScript heap | ${mib(live.heap)} | ${mib(idle.heap)} |`);

  // The push: a phone plugged in and pulled out while the page is open.
  await page.evaluate(() => {
    window.changes = [];
    const grid = document.getElementById('overview');
    new MutationObserver(() => window.changes.push({ at: Date.now(), serials: [...grid.querySelectorAll('li.tile')].map((tile) => tile.dataset.serial) }))
      .observe(grid, { subtree: true, childList: true });
  });
  const added = await SimulatedDevice.start(adb, ['--screen', 'phone']);
  const connectedAt = added.events('cnxn')[0].ts * 1000;
  const shown = await waitFor(() => page.evaluate((serial) => window.changes.find((change) => change.serials.includes(serial)), added.serial), 'the new tile');
  const droppedAt = Date.now();
  await added.stop();
  const gone = await waitFor(() => page.evaluate(([serial, after]) => window.changes.find((change) => change.at >= after && !change.serials.includes(serial)), [added.serial, droppedAt]), 'the tile gone');
  console.log(`a phone plugged in: its tile ${shown.at - connectedAt} ms after the ADB server connected to it; pulled out (adb disconnect): gone ${gone.at - droppedAt} ms after`);
} finally {
  await browser?.close();
  await service?.stop();
  for (const phone of phones) await phone.stop();
  await adb.stop();
}
