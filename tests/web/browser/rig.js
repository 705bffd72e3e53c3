// The real parts for the browser tests: Debian's ADB server on a private port,
// the simulated device attached to it, the built service, and Debian's
// chromium driven by playwright-core. Everything runs on loopback and is
// stopped by its PID.

import { spawn, execFile } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer, connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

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

const portOpen = (port) =>
  new Promise((resolve) => {
    const socket = connect(port, '127.0.0.1');
    socket.on('connect', () => socket.end(() => resolve(true)));
    socket.on('error', () => resolve(false));
  });

// A child process whose output is kept; stop() ends it by its PID.
class Child {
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
    device.child = new Child(['python3', join(SOURCE_DIR, 'tools/adbsim/adbsim.py'), '--log', device.log, ...flags]);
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
    return readFileSync(this.log, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)).filter((e) => !name || e.event === name);
  }

  async stop() {
    // Detached first, so that the ADB server does not retry a device that is gone.
    await this.adbServer.adb('disconnect', this.serial).catch(() => {});
    await this.child.stop();
    rmSync(this.dir, { recursive: true, force: true });
  }
}

export class Service {
  static async start(environment, binary = SERVICE_BINARY) {
    const service = new Service();
    service.port = await freePort();
    service.dir = mkdtempSync(join(tmpdir(), 'relay-'));
    // The simulated device checks only that the server file was pushed.
    const serverFile = join(service.dir, 'scrcpy-server');
    writeFileSync(serverFile, 'placeholder: the simulated device does not run it\n');
    service.child = new Child([binary], {
      env: { ...process.env, SERVER_ADDRESS: `127.0.0.1:${service.port}`, SCRCPY_SERVER_SOURCE: serverFile, ...environment },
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

export async function launchBrowser() {
  const { chromium } = await import('playwright-core');
  // launch() gives every run a fresh temporary profile.
  return chromium.launch({
    executablePath: CHROMIUM,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      `--host-resolver-rules=MAP ${INSECURE_HOST} 127.0.0.1`],
  });
}

// The whole rig for a test file: the ADB server, simulated devices (one per
// entry of deviceFlags), the service and the browser. Exits with status 77
// when a prerequisite is missing.
export async function startRig({ deviceFlags = [['--loop']] } = {}) {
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
    rig.service = await Service.start({ ADB_PORT: String(rig.adb.port) });
    rig.browser = await launchBrowser();
  } catch (error) {
    await rig.stop();
    throw error;
  }
  return rig;
}

// A page that collects its errors; page.errors() gives them (WebSocket
// failures aside, which the tests cause on purpose).
export async function openPage(browser, url) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 760 }, acceptDownloads: true });
  const errors = [];
  page.on('pageerror', (error) => errors.push(`page error: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() === 'error') errors.push(`console: ${message.text()}`);
  });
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
