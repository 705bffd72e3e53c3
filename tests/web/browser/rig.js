// The real parts for the browser tests: Debian's ADB server on a private port,
// the simulated device attached to it, the built service, and Debian's
// chromium driven by playwright-core. Everything runs on loopback and is
// stopped by its PID.

import { execFile, spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer as createHttpServer, request as httpRequest } from 'node:http';
import { createServer, connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { splitAnnexB } from '../../../web/relay_wire.js';

export const SOURCE_DIR = fileURLToPath(new URL('../../..', import.meta.url));
export const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
export const SERVICE_BINARY = process.env.RELAY_BINARY || join(SOURCE_DIR, 'build', 'scrcpy-relay');

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls until the check gives something truthy. The limit only turns a hang
// into a failure with a name; nothing is timed.
export async function waitFor(check, what, limitMs = 30000) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`gave up waiting for ${what}`);
    await sleep(50);
  }
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export const portOpen = (port) =>
  new Promise((resolve) => {
    const socket = connect(port, '127.0.0.1');
    socket.on('connect', () => socket.end(() => resolve(true)));
    socket.on('error', () => resolve(false));
  });

// A child process whose output is kept; stop() ends it by its PID.
export class Child {
  constructor(argv, options = {}) {
    this.process = spawn(argv[0], argv.slice(1), { stdio: ['pipe', 'pipe', 'pipe'], ...options });
    this.stdout = '';
    this.stderr = '';
    this.process.stdout.on('data', (data) => (this.stdout += data));
    this.process.stderr.on('data', (data) => (this.stderr += data));
    this.exited = new Promise((resolve) => this.process.on('exit', resolve));
  }

  async stop() {
    if (this.process.exitCode !== null || this.process.signalCode !== null) return;
    process.kill(this.process.pid, 'SIGTERM');
    const killed = await Promise.race([this.exited.then(() => true), sleep(5000)]);
    if (!killed) {
      process.kill(this.process.pid, 'SIGKILL');
      await this.exited;
    }
  }
}

export class AdbServer {
  static async start() {
    const server = new AdbServer();
    server.port = await freePort();
    // Its own HOME keeps the server's key files out of the user's ~/.android.
    server.home = mkdtempSync(join(tmpdir(), 'adb-home-'));
    server.child = new Child(['adb', '-P', String(server.port), 'nodaemon', 'server'], {
      env: { ...process.env, HOME: server.home },
    });
    await waitFor(() => portOpen(server.port), 'the ADB server');
    return server;
  }

  async adb(...args) {
    const { stdout } = await promisify(execFile)('adb', ['-P', String(this.port), ...args], {
      env: { ...process.env, HOME: this.home },
    });
    return stdout;
  }

  async state(serial) {
    const line = (await this.adb('devices')).split('\n').find((l) => l.startsWith(`${serial}\t`));
    return line ? line.split('\t')[1] : null;
  }

  async stop() {
    await this.child.stop();
    rmSync(this.home, { recursive: true, force: true });
  }
}

// tools/adbsim, attached with `adb connect`; its event log is JSON lines.
export class SimulatedDevice {
  static async start(adb, flags = ['--loop']) {
    const device = new SimulatedDevice();
    device.adbServer = adb;
    device.dir = mkdtempSync(join(tmpdir(), 'adbsim-'));
    device.log = join(device.dir, 'events.jsonl');
    // The 480x272 fixtures as they are (the clip mode); '--screen', 'phone' among the flags gives a phone.
    device.child = new Child(['python3', join(SOURCE_DIR, 'tools/adbsim/adbsim.py'), '--log', device.log, '--screen', 'clip', ...flags]);
    const line = await waitFor(() => device.child.stdout.split('\n').find((l) => l.includes('"port"')), 'the simulated device');
    device.serial = JSON.parse(line).serial;
    await adb.adb('connect', device.serial);
    await waitFor(async () => (await adb.state(device.serial)) === 'device', `${device.serial} to attach`);
    return device;
  }

  command(line) {
    this.child.process.stdin.write(`${line}\n`);
  }

  events(name) {
    if (!existsSync(this.log)) return [];
    // A line still being written has no newline yet: it is read next time.
    const text = readFileSync(this.log, 'utf8');
    return text.slice(0, text.lastIndexOf('\n') + 1).split('\n').filter(Boolean).map((l) => JSON.parse(l)).filter((e) => !name || e.event === name);
  }

  async stop() {
    // Detached first, so that the ADB server does not retry a device that is gone.
    await this.adbServer.adb('disconnect', this.serial).catch(() => {});
    await this.child.stop();
    rmSync(this.dir, { recursive: true, force: true });
  }
}

export class Service {
  // port: where it listens (default: a free port), say the port of one stopped before.
  static async start(environment, binary = SERVICE_BINARY, port = null) {
    const service = new Service();
    service.port = port ?? await freePort();
    service.dir = mkdtempSync(join(tmpdir(), 'relay-'));
    // The simulated device checks only that the server file was pushed.
    const serverFile = join(service.dir, 'scrcpy-server');
    writeFileSync(serverFile, 'placeholder: the simulated device does not run it\n');
    // INSECURE_HOST is a name the service does not know by itself (it would answer 421).
    service.child = new Child([binary], {
      env: { ...process.env, SERVER_ADDRESS: `127.0.0.1:${service.port}`, SCRCPY_SERVER_SOURCE: serverFile, ALLOWED_HOSTS: INSECURE_HOST, ...environment },
    });
    await waitFor(() => portOpen(service.port), `the service (${service.child.stderr})`);
    service.url = `http://127.0.0.1:${service.port}/`;
    service.insecureUrl = `http://${INSECURE_HOST}:${service.port}/`;
    return service;
  }

  async stop() {
    await this.child.stop();
    rmSync(this.dir, { recursive: true, force: true });
  }
}

// A front as a reverse proxy would be: a route strips its prefix and forwards
// requests and WebSocket upgrades to a service on loopback, keeping the Host
// header (the service compares the Origin with it). The longest prefix wins;
// "/" takes what no other route does. A path one "/" short of a route is
// redirected to it. `files` are answered by the front itself (hosts.json) and
// may change between requests. A route with `silent: true` takes requests and
// never answers; one with `buffer: true` holds each answer back until it is
// whole, as a front that buffers does (a stream of events never comes); one
// with `plainWire: true` drops a WebSocket's subprotocol offer, so that the
// service behind answers as one from before the channel wire.
export class ReverseProxy {
  static async start({ routes = [], files = {} } = {}) {
    const proxy = new ReverseProxy();
    proxy.routes = routes; // [{ prefix: '/h/lab-a/', port }]
    proxy.files = files; // path -> { status = 200, type = 'application/json', body }
    proxy.sockets = new Set();
    proxy.server = createHttpServer((request, response) => proxy.forward(request, response));
    proxy.server.on('upgrade', (request, socket, head) => proxy.upgrade(request, socket, head));
    proxy.server.on('connection', (socket) => proxy.track(socket));
    proxy.port = await new Promise((resolve, reject) => {
      proxy.server.on('error', reject);
      proxy.server.listen(0, '127.0.0.1', () => resolve(proxy.server.address().port));
    });
    proxy.url = `http://127.0.0.1:${proxy.port}/`;
    return proxy;
  }

  track(socket) {
    this.sockets.add(socket);
    socket.on('close', () => this.sockets.delete(socket));
  }

  match(url) {
    const path = url.split('?')[0];
    const route = this.routes.filter((r) => path.startsWith(r.prefix)).sort((a, b) => b.prefix.length - a.prefix.length)[0];
    return route && { route, target: `/${url.slice(route.prefix.length)}` };
  }

  forward(request, response) {
    const path = request.url.split('?')[0];
    const file = this.files[path];
    if (file) {
      response.writeHead(file.status ?? 200, { 'content-type': file.type ?? 'application/json' });
      response.end(file.body ?? '');
      return;
    }
    if (this.routes.some((r) => r.prefix === `${path}/`)) {
      response.writeHead(301, { location: `${path}/` }).end();
      return;
    }
    const found = this.match(request.url);
    if (!found) {
      response.writeHead(404, { 'content-type': 'text/plain' }).end('no route\n');
      return;
    }
    if (found.route.silent) return;
    const headers = { ...request.headers, connection: 'close' };
    delete headers['keep-alive'];
    const upstream = httpRequest({ host: '127.0.0.1', port: found.route.port, method: request.method, path: found.target, headers, agent: false },
      (answer) => {
        if (!found.route.buffer) {
          response.writeHead(answer.statusCode, answer.statusMessage, answer.rawHeaders);
          answer.pipe(response);
          return;
        }
        const chunks = [];
        answer.on('data', (chunk) => chunks.push(chunk));
        answer.on('end', () => {
          response.writeHead(answer.statusCode, answer.statusMessage, answer.rawHeaders);
          response.end(Buffer.concat(chunks));
        });
        response.on('close', () => answer.destroy());
      });
    upstream.on('error', (error) => {
      if (!response.headersSent) response.writeHead(502, { 'content-type': 'text/plain' });
      response.end(`bad gateway: ${error.code}\n`);
    });
    request.pipe(upstream);
  }

  upgrade(request, socket, head) {
    const found = this.match(request.url);
    if (found?.route.silent) return;
    if (!found) {
      socket.end('HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\nconnection: close\r\n\r\n');
      return;
    }
    const upstream = connect(found.route.port, '127.0.0.1');
    this.track(upstream);
    let lines = `${request.method} ${found.target} HTTP/1.1\r\n`;
    for (let i = 0; i < request.rawHeaders.length; i += 2) {
      // As a service from before the channel wire: it never hears the offer.
      if (found.route.plainWire && request.rawHeaders[i].toLowerCase() === 'sec-websocket-protocol') continue;
      lines += `${request.rawHeaders[i]}: ${request.rawHeaders[i + 1]}\r\n`;
    }
    let connected = false;
    upstream.on('connect', () => {
      connected = true;
      upstream.write(`${lines}\r\n`);
      if (head.length) upstream.write(head);
      upstream.pipe(socket);
      socket.pipe(upstream);
    });
    upstream.on('error', () => {
      if (!connected) socket.end('HTTP/1.1 502 Bad Gateway\r\ncontent-length: 0\r\nconnection: close\r\n\r\n');
      else socket.destroy();
    });
    socket.on('error', () => upstream.destroy());
    socket.on('close', () => upstream.destroy());
  }

  async stop() {
    const closed = new Promise((resolve) => this.server.close(resolve));
    for (const socket of this.sockets) socket.destroy();
    await closed;
  }
}

// A clip paced as a phone sends: 60 pictures a second, High profile, no B
// pictures (a phone's encoder sends none), one key picture every 600, made by
// Debian's ffmpeg into `dir`. Gives its path, or { missing } without ffmpeg.
export function makePhoneClip(dir) {
  const clip = join(dir, 'long_gop.h264');
  const made = spawnSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc2=size=320x192:rate=60', '-t', '20',
    '-c:v', 'libx264', '-profile:v', 'high', '-pix_fmt', 'yuv420p', '-g', '600', '-keyint_min', '600', '-sc_threshold', '0',
    '-bf', '0', '-threads', '1', '-b:v', '1M', '-f', 'h264', '-y', clip], { encoding: 'utf8' });
  if (made.error?.code === 'ENOENT') return { missing: 'ffmpeg is missing (apt-get install ffmpeg)' };
  if (made.status !== 0) throw new Error(`ffmpeg: ${made.stderr}`);
  // The device writes NAL units with 4-byte start codes, as a phone's encoder does; x264 uses 3 for most.
  const units = splitAnnexB(new Uint8Array(readFileSync(clip)));
  writeFileSync(clip, Buffer.concat(units.map((unit) => Buffer.concat([Buffer.from([0, 0, 0, 1]), unit.subarray(unit[2] === 1 ? 3 : 4)]))));
  return { clip };
}

// Why the browser suite cannot run here, or null.
export async function missingPrerequisite() {
  if (!existsSync(CHROMIUM)) return `${CHROMIUM} is missing (apt-get install chromium)`;
  if (!existsSync(SERVICE_BINARY)) return `${SERVICE_BINARY} is missing (build scrcpy-relay, or set RELAY_BINARY)`;
  try {
    await import('playwright-core');
  } catch {
    return 'playwright-core is missing (npm ci in tests/web)';
  }
  return null;
}

// A name that chromium maps to 127.0.0.1: a page loaded through it is not a
// secure context (no WebCodecs), unlike one on 127.0.0.1 or localhost.
export const INSECURE_HOST = 'viewer.test';

// extraArgs: more chromium switches, e.g. the lab's --host-resolver-rules,
// whose rules join the one for INSECURE_HOST.
export async function launchBrowser(extraArgs = []) {
  const rulesFlag = '--host-resolver-rules=';
  const rules = [`MAP ${INSECURE_HOST} 127.0.0.1`];
  const others = [];
  for (const arg of extraArgs) {
    if (arg.startsWith(rulesFlag)) rules.push(arg.slice(rulesFlag.length).replace(/^"|"$/g, ''));
    else others.push(arg);
  }
  const { chromium } = await import('playwright-core');
  // launch() gives every run a fresh temporary profile.
  return chromium.launch({
    executablePath: CHROMIUM,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      `${rulesFlag}${rules.join(',')}`, ...others],
  });
}

// The whole rig for a test file: the ADB server, simulated devices (one per
// entry of deviceFlags), the service (with `environment` beside its own) and
// the browser (with browserArgs). Exits with status 77 when a prerequisite
// is missing.
export async function startRig({ deviceFlags = [['--loop']], environment = {}, browserArgs = [] } = {}) {
  const missing = await missingPrerequisite();
  if (missing) {
    console.log(`# skipped: ${missing}`);
    process.exit(77);
  }
  const rig = { devices: [] };
  rig.stop = async () => {
    await rig.browser?.close();
    await rig.service?.stop();
    for (const device of rig.devices) await device.stop();
    await rig.adb?.stop();
  };
  try {
    rig.adb = await AdbServer.start();
    for (const flags of deviceFlags) rig.devices.push(await SimulatedDevice.start(rig.adb, flags));
    rig.service = await Service.start({ ADB_PORT: String(rig.adb.port), ...environment });
    rig.browser = await launchBrowser(browserArgs);
  } catch (error) {
    await rig.stop();
    throw error;
  }
  return rig;
}

// Chromium logs every answer with an error status as a console error,
// "Failed to load resource: ... status of 404 (Not Found)", with the request's
// URL as its location. Some are answers the page expects: a single instance
// has no hosts.json. `expected` names them as [path, status] pairs; a path
// without a leading "/" is matched as the end of the URL's path.
export const SINGLE_INSTANCE_ANSWERS = [['hosts.json', 404]];

export function expectedAnswer(message, expected = SINGLE_INSTANCE_ANSWERS) {
  const status = /^Failed to load resource: the server responded with a status of (\d+) /.exec(message.text())?.[1];
  const { url } = message.location();
  if (!status || !url) return false;
  const { pathname } = new URL(url);
  return expected.some(([path, code]) => code === Number(status) &&
    (path.startsWith('/') ? pathname === path : pathname === `/${path}` || pathname.endsWith(`/${path}`)));
}

// Collects a page's errors, answers it expects aside (see expectedAnswer),
// into `errors`.
export function collectErrors(page, errors, expected = SINGLE_INSTANCE_ANSWERS) {
  page.on('pageerror', (error) => errors.push(`page error: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() === 'error' && !expectedAnswer(message, expected)) errors.push(`console: ${message.text()} (${message.location().url})`);
  });
  return errors;
}

// A page that collects its errors; page.errors() gives them (WebSocket
// failures aside, which the tests cause on purpose).
export async function openPage(browser, url) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 760 }, acceptDownloads: true });
  const errors = collectErrors(page, []);
  page.errors = () => errors.filter((e) => !/WebSocket connection to .* failed/.test(e));
  if (url) await page.goto(url);
  return page;
}

// Waits until the page's stream has shown `count` more pictures; returns its stats.
export async function waitForPictures(page, count, what = `${count} pictures`) {
  const stats = () => page.evaluate(() => window.viewerStats());
  const start = (await stats())?.drawn ?? 0;
  return waitFor(async () => {
    const now = await stats();
    return now && now.state === 'streaming' && now.drawn >= start + count && now;
  }, what);
}

// The control messages a device received after the first `from`, once at least `count` are there.
export async function controlMessagesAfter(device, from, count, what) {
  return waitFor(() => {
    const found = device.events('control_message').slice(from);
    return found.length >= count && found;
  }, what);
}

// Run in a page (page.evaluate, or addInitScript before it loads): the test
// may then hide its tab with window.setHidden(true), and show it again;
// headless chromium shows every tab.
export function hideableTab() {
  let hidden = false;
  Object.defineProperty(Document.prototype, 'hidden', { get: () => hidden, configurable: true });
  Object.defineProperty(Document.prototype, 'visibilityState', { get: () => (hidden ? 'hidden' : 'visible'), configurable: true });
  window.setHidden = (value) => {
    hidden = value;
    document.dispatchEvent(new Event('visibilitychange'));
  };
}

// Run on a canvas (locator.evaluate): the share of its pixels that are lit,
// and how many colours it has.
export function canvasLook(canvas) {
  const pixels = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
  const colours = new Set();
  let lit = 0;
  for (let i = 0; i < pixels.length; i += 4) {
    colours.add((pixels[i] << 16) | (pixels[i + 1] << 8) | pixels[i + 2]);
    if (pixels[i] + pixels[i + 1] + pixels[i + 2] > 60) lit++;
  }
  return { colours: colours.size, lit: lit / (pixels.length / 4) };
}
