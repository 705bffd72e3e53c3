// Figures of the lab's front (deploy/nginx in Debian's nginx, TLS and a
// password) against the service reached directly. Prints, asserts nothing:
//   in headless chromium, the time from opening a device on the page to its
//   first drawn picture, the lab page at https://lab.test against the
//   service's own page at http://127.0.0.1, median and range over RUNS opens;
//   the time from asking for a stream to its upgrade (101), and from the
//   upgrade to the first video message, median and range over RUNS opens;
//   CPU seconds per GB relayed while the simulated device floods (--fast):
//   nginx's worker (TLS included) beside the service, the ADB server and the
//   device, through the front and directly.
// Every stream asks for what the page's Best preset asks, so the service
// reads the device's frame meta as it does for the page.
// Usage: node tests/web/front_bench.js   (RELAY_BINARY: the service; FRONT_BENCH_RUNS, FRONT_BENCH_SECONDS)

import { readFileSync } from 'node:fs';

import { Lab, missingFrontPrerequisite } from './browser/front.js';
import { launchBrowser, missingPrerequisite, waitFor } from './browser/rig.js';
import { openWebSocket } from './browser/websocket_client.js';

const missing = (await missingPrerequisite()) ?? missingFrontPrerequisite();
if (missing) {
  console.error(`front_bench: ${missing}`);
  process.exit(1);
}

const OPTIONS = '?max_fps=0&max_size=0&video_bit_rate=8000000';

const RUNS = Number(process.env.FRONT_BENCH_RUNS || 10);
const FLOOD_SECONDS = Number(process.env.FRONT_BENCH_SECONDS || 15);
const TICKS = 100; // USER_HZ: /proc reports CPU time in 1/100 s on Linux
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const range = (values) => `${Math.min(...values).toFixed(1)}-${Math.max(...values).toFixed(1)}`;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function cpuSeconds(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / TICKS; // utime, stime
}

// The two ways to a host's stream: through the front, or to the service itself.
function ways(lab) {
  const host = lab.hosts[0];
  const path = `websocket/${host.device.serial}${OPTIONS}`;
  return [
    ['front (TLS)', (options) => lab.front.websocket(`h/${host.name}/${path}`, options)],
    ['direct', (options) => openWebSocket(`ws://${host.address}/${path}`, { headers: { Origin: `http://${host.address}` }, ...options })],
  ];
}

// Open to first drawn picture in the page, through the front and directly.
// Each open loads the page afresh and waits for the device's last scrcpy
// server to end, so that every stream starts from the same state.
async function firstDrawn(lab) {
  const host = lab.hosts[0];
  const { device } = host;
  const browser = await launchBrowser([`--host-resolver-rules=${lab.hostResolverRule}`, '--ignore-certificate-errors']);
  try {
    const context = await browser.newContext({ httpCredentials: lab.credentials, viewport: { width: 1280, height: 760 } });
    const page = await context.newPage();
    const serial = encodeURIComponent(device.serial);
    for (const [name, url] of [
      ['front (TLS), lab page', `${lab.url}#device=${host.name}/${serial}`],
      ['direct, the service\'s page', `http://${host.address}/#device=${serial}`],
    ]) {
      const connected = [];
      const drawn = [];
      for (let i = 0; i < RUNS; i++) {
        const exits = device.events('server_exit').length;
        await page.goto(url);
        const stats = await waitFor(async () => {
          const now = await page.evaluate(() => window.viewerStats());
          return now?.firstFrameMs != null && now;
        }, 'the first picture');
        connected.push(stats.connectedMs);
        drawn.push(stats.firstFrameMs);
        await page.goto('about:blank');
        await waitFor(() => device.events('server_exit').length > exits, 'the scrcpy server to end');
      }
      console.log(`first picture in the page, ${name}: open to first drawn ${median(drawn).toFixed(1)} ms (${range(drawn)}), ` +
        `of which open to WebSocket open ${median(connected).toFixed(1)} ms (${range(connected)}), over ${RUNS} opens`);
    }
  } finally {
    await browser.close();
  }
}

// Each open waits for the device's last scrcpy server to end, so that every
// stream starts from the same state.
async function firstPicture(lab) {
  const { device } = lab.hosts[0];
  for (const [name, open] of ways(lab)) {
    const upgrade = [];
    const first = [];
    for (let i = 0; i < RUNS; i++) {
      const exits = device.events('server_exit').length;
      const start = performance.now();
      const socket = await open();
      const upgraded = performance.now();
      if (socket.status !== 101) throw new Error(`${name}: ${socket.status}`);
      const message = await socket.message();
      upgrade.push(upgraded - start);
      first.push(message.at - upgraded);
      await socket.close();
      await waitFor(() => device.events('server_exit').length > exits, 'the scrcpy server to end');
    }
    console.log(`first picture, ${name}: request to 101 ${median(upgrade).toFixed(1)} ms (${range(upgrade)}), ` +
      `101 to first video message ${median(first).toFixed(1)} ms (${range(first)}), over ${RUNS} opens`);
  }
}

async function flood(lab) {
  const host = lab.hosts[0];
  const processes = () => ({
    nginx: lab.front.workerPids(),
    service: [host.service.child.process.pid],
    'ADB server': [host.adb.child.process.pid],
    device: [host.device.child.process.pid],
  });
  for (const [name, open] of ways(lab)) {
    const socket = await open({ keep: false });
    await waitFor(() => socket.bytes > 10e6, 'the flood to start');
    const pids = processes();
    const cpu = () => Object.fromEntries(Object.entries(pids).map(([k, list]) => [k, list.reduce((s, p) => s + cpuSeconds(p), 0)]));
    const before = { cpu: cpu(), bytes: socket.bytes, at: performance.now() };
    await sleep(FLOOD_SECONDS * 1000);
    const after = { cpu: cpu(), bytes: socket.bytes, at: performance.now() };
    await socket.close();
    const gb = (after.bytes - before.bytes) / 1e9;
    const seconds = (after.at - before.at) / 1000;
    const perGb = Object.keys(pids)
      .filter((k) => name !== 'direct' || k !== 'nginx')
      .map((k) => `${k} ${((after.cpu[k] - before.cpu[k]) / gb).toFixed(2)}`);
    console.log(`flood, ${name}: ${(gb * 1000 / seconds).toFixed(1)} MB/s for ${seconds.toFixed(0)} s; ` +
      `CPU s per GB: ${perGb.join(', ')}`);
  }
}

let lab = await Lab.start({ hosts: 1 });
try {
  await firstDrawn(lab);
  await firstPicture(lab);
} finally {
  await lab.stop();
}
lab = await Lab.start({ hosts: 1, deviceFlags: ['--fast', '--loop'] });
try {
  await flood(lab);
} finally {
  await lab.stop();
}
const load = readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
console.log(`(load average ${load}: the figures are only as quiet as the machine)`);
