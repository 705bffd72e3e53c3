// The lab's front for tests: Debian's nginx with the configuration from
// deploy/nginx/, rendered by its own scripts (make-hosts.sh for the hosts,
// make-cert.sh for a certificate, add-user.sh for the password file) into a
// temporary folder, listening on a free loopback port. `Lab` puts it in front
// of several USB hosts, each with its own ADB server, simulated device and
// service, as a lab has them.

import { execFile } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import https from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';

import { AdbServer, Child, SOURCE_DIR, Service, SimulatedDevice, freePort, portOpen, waitFor } from './rig.js';
import { openWebSocket } from './websocket_client.js';

export const NGINX = process.env.NGINX || '/usr/sbin/nginx';
export const FRONT_DIR = join(SOURCE_DIR, 'deploy', 'nginx');

// Why the front cannot run here, or null.
export function missingFrontPrerequisite() {
  if (!existsSync(NGINX)) return `${NGINX} is missing (apt-get install nginx-light)`;
  return null;
}

const run = promisify(execFile);

// Replaces the one line of the shipped configuration that holds `from`; a
// configuration edited so that it holds none, or several, stops the test.
function replaceOnce(text, from, to) {
  const count = text.split(from).length - 1;
  if (count !== 1) throw new Error(`deploy/nginx/scrcpy-lab.conf holds "${from}" ${count} times, not once`);
  return text.replace(from, to);
}

export class Nginx {
  // hosts: [{ name, address }]. options:
  //   serverName  the name in the certificate and the URL (default lab.test)
  //   users       { name: password } for the password file
  //   hostHeader  what the front passes as Host (default: as shipped, $http_host)
  static async start(hosts, { serverName = 'lab.test', users = { tester: 'correct horse' }, hostHeader } = {}) {
    const front = new Nginx();
    front.dir = mkdtempSync(join(tmpdir(), 'front-'));
    front.serverName = serverName;
    front.users = users;
    front.port = await freePort();
    const labDir = join(front.dir, 'scrcpy-lab');
    mkdirSync(labDir);
    mkdirSync(join(front.dir, 'temp'));

    writeFileSync(join(labDir, 'hosts.txt'), hosts.map((h) => `${h.name} ${h.address}\n`).join(''));
    await run('bash', [join(FRONT_DIR, 'make-hosts.sh'), '--name', serverName, '--listen', `127.0.0.1:${front.port}`,
      join(labDir, 'hosts.txt')]);
    await run('bash', [join(FRONT_DIR, 'make-cert.sh'), labDir, serverName, '127.0.0.1']);
    for (const [user, password] of Object.entries(users)) {
      const child = execFile('bash', [join(FRONT_DIR, 'add-user.sh'), join(labDir, 'htpasswd'), user]);
      child.stdin.end(`${password}\n`);
      const code = await new Promise((resolve) => child.on('exit', resolve));
      if (code !== 0) throw new Error(`add-user.sh ${user} failed`);
    }
    front.ca = readFileSync(join(labDir, 'lab.crt'));
    front.certFile = join(labDir, 'lab.crt');

    let site = readFileSync(join(FRONT_DIR, 'scrcpy-lab.conf'), 'utf8');
    if (hostHeader) site = replaceOnce(site, 'proxy_set_header Host $http_host;', `proxy_set_header Host ${hostHeader};`);
    writeFileSync(join(front.dir, 'scrcpy-lab.conf'), site);

    // What Debian's /etc/nginx/nginx.conf gives the site, in the temporary folder.
    const temp = join(front.dir, 'temp');
    writeFileSync(join(front.dir, 'nginx.conf'), `
daemon off;
master_process on;
worker_processes 1;
pid ${join(front.dir, 'nginx.pid')};
error_log ${join(front.dir, 'error.log')} notice;
${process.getuid() === 0 ? 'user root;' : ''}
events { worker_connections 1024; }
http {
    access_log ${join(front.dir, 'access.log')};
    client_body_temp_path ${temp}/body;
    proxy_temp_path ${temp}/proxy;
    fastcgi_temp_path ${temp}/fastcgi;
    uwsgi_temp_path ${temp}/uwsgi;
    scgi_temp_path ${temp}/scgi;
    include scrcpy-lab.conf;
}
`);
    front.child = new Child([NGINX, '-p', `${front.dir}/`, '-c', 'nginx.conf', '-e', join(front.dir, 'error.log')]);
    await waitFor(async () => {
      if (front.child.process.exitCode !== null) {
        throw new Error(`nginx exited: ${front.child.stderr}${front.errorLog()}`);
      }
      return portOpen(front.port);
    }, 'nginx');
    front.url = `https://${serverName}:${front.port}/`;
    return front;
  }

  errorLog() {
    const file = join(this.dir, 'error.log');
    return existsSync(file) ? readFileSync(file, 'utf8') : '';
  }

  get masterPid() {
    return this.child.process.pid;
  }

  // The worker processes: the master's children.
  workerPids() {
    return readdirSync('/proc').filter((name) => /^\d+$/.test(name)).filter((pid) => {
      try {
        const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
        return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]) === this.masterPid;
      } catch {
        return false;
      }
    }).map(Number);
  }

  // The Authorization header for auth: undefined gives the first user's,
  // null none, { user, password } those.
  authorization(auth) {
    if (auth === null) return {};
    const [user, password] = auth ? [auth.user, auth.password] : Object.entries(this.users)[0];
    return { Authorization: `Basic ${Buffer.from(`${user}:${password}`).toString('base64')}` };
  }

  // The Host a browser sends for the front's URL.
  get host() {
    return `${this.serverName}:${this.port}`;
  }

  // GET path (relative to the front's root) over TLS, the certificate checked
  // against the server name. Resolves with { status, headers, body }.
  get(path, { auth, headers = {} } = {}) {
    return new Promise((resolve, reject) => {
      const request = https.get({
        host: '127.0.0.1',
        port: this.port,
        path: `/${path}`,
        headers: { Host: this.host, ...this.authorization(auth), ...headers },
        ca: this.ca,
        servername: this.serverName,
        agent: false,
      }, (response) => {
        let body = '';
        response.setEncoding('utf8');
        response.on('data', (data) => (body += data));
        response.on('end', () => resolve({ status: response.statusCode, headers: response.headers, body }));
      });
      request.on('error', reject);
    });
  }

  // A WebSocket to path through the front, as the page at the front's URL
  // opens it: Origin is the front's origin.
  websocket(path, { auth, origin = this.url.slice(0, -1), keep } = {}) {
    return openWebSocket(`wss://127.0.0.1:${this.port}/${path}`, {
      headers: { Host: this.host, Origin: origin, ...this.authorization(auth) },
      ca: this.ca,
      servername: this.serverName,
      keep,
    });
  }

  async stop() {
    await this.child.stop();
    rmSync(this.dir, { recursive: true, force: true });
  }
}

// One USB host: its ADB server, a simulated device attached to it, and its
// service on loopback, which admits the front's name (allowedHosts) in Host.
export class LabHost {
  static async start(name, deviceFlags, allowedHosts = 'lab.test') {
    const host = new LabHost();
    host.name = name;
    host.adb = await AdbServer.start();
    host.device = await SimulatedDevice.start(host.adb, deviceFlags);
    host.allowedHosts = allowedHosts;
    await host.startService();
    host.address = `127.0.0.1:${host.service.port}`;
    return host;
  }

  // The service alone stops and starts again (on the same port, which the
  // front names), as a host's service does when it is restarted.
  async stopService() {
    await this.service.stop();
    this.service = null;
  }

  async startService() {
    this.service = await Service.start({ ADB_PORT: String(this.adb.port), ALLOWED_HOSTS: this.allowedHosts }, undefined, this.servicePort);
    this.servicePort = this.service.port;
  }

  async stop() {
    await this.service?.stop();
    await this.device?.stop();
    await this.adb?.stop();
    this.service = this.device = this.adb = null;
  }
}

// A lab: hosts lab-a, lab-b, ... and nginx in front of them with TLS and a
// password. For a browser:
//   browser = await launchBrowser([`--host-resolver-rules=${lab.hostResolverRule}`]);
//   context = await browser.newContext({ httpCredentials: lab.credentials, ignoreHTTPSErrors: true });
//   page.goto(lab.url)
// (lab.certFile is the certificate, for a client that checks it).
// lab.hosts[i].stop() takes a host away. deviceFlags are the simulated
// devices' flags: one list for all, or a function of the host's index (to
// tell the devices apart, say by --model).
export class Lab {
  static async start({ hosts = 2, deviceFlags = ['--loop'], ...frontOptions } = {}) {
    const lab = new Lab();
    lab.hosts = [];
    const flagsOf = typeof deviceFlags === 'function' ? deviceFlags : () => deviceFlags;
    try {
      for (let i = 0; i < hosts; i++) {
        lab.hosts.push(await LabHost.start(`lab-${String.fromCharCode(97 + i)}`, flagsOf(i), frontOptions.serverName));
      }
      lab.front = await Nginx.start(lab.hosts, frontOptions);
    } catch (error) {
      await lab.stop();
      throw error;
    }
    lab.url = lab.front.url;
    lab.certFile = lab.front.certFile;
    const [user, password] = Object.entries(lab.front.users)[0];
    lab.credentials = { username: user, password };
    lab.hostResolverRule = `MAP ${lab.front.serverName} 127.0.0.1`;
    return lab;
  }

  host(name) {
    return this.hosts.find((h) => h.name === name);
  }

  async stop() {
    await this.front?.stop();
    for (const host of this.hosts) await host.stop();
  }
}
