// The lab's front (deploy/nginx, rendered by its scripts) in Debian's nginx,
// over TLS, in front of two hosts, each with its own ADB server, simulated
// device and service. Run directly (node front.test.js): exit status 77 means
// a prerequisite is missing and nothing ran.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { Lab, Nginx, missingFrontPrerequisite } from './front.js';
import { SERVICE_BINARY } from './rig.js';
import { existsSync } from 'node:fs';

const missing = missingFrontPrerequisite() ?? (existsSync(SERVICE_BINARY) ? null : `${SERVICE_BINARY} is missing`);
if (missing) {
  console.log(`# skipped: ${missing}`);
  process.exit(77);
}

let lab;
let hostFront; // the same lab, behind a front that passes `Host $host`

before(async () => {
  lab = await Lab.start({ hosts: 2 });
  hostFront = await Nginx.start(lab.hosts, { hostHeader: '$host' });
});

after(async () => {
  await hostFront?.stop();
  await lab?.stop();
});

const serial = (name) => lab.host(name).device.serial;

// Whatever a request gets, page or stream: the status, and for a WebSocket
// that opened, its first message.
async function ask(front, what, auth) {
  if (!what.startsWith('ws:')) return (await front.get(what, { auth })).status;
  const socket = await front.websocket(what.slice(3), { auth });
  if (socket.status !== 101) return socket.status;
  const first = await socket.message();
  await socket.close();
  assert.ok(first && first.opcode === 2, `${what}: no binary message after the upgrade`);
  return 101;
}

test('one password guards the page, the manifest, each host, its device list and its streams', async () => {
  const guarded = ['', 'hosts.json', 'h/lab-a/', 'h/lab-b/api/device', `ws:h/lab-a/websocket/${serial('lab-a')}`];
  const attempts = [
    ['no password', null, 401],
    ['a wrong password', { user: 'tester', password: 'correct horse?' }, 401],
    ['an unknown user', { user: 'someone', password: 'correct horse' }, 401],
    ['the password', undefined, 'passes'],
  ];
  for (const [how, auth, expected] of attempts) {
    for (const what of guarded) {
      const passes = what.startsWith('ws:') ? 101 : 200;
      assert.equal(await ask(lab.front, what, auth), expected === 'passes' ? passes : expected, `${what} with ${how}`);
    }
  }
  // A browser asks for the password when told the realm.
  const refused = await lab.front.get('h/lab-a/api/device', { auth: null });
  assert.equal(refused.headers['www-authenticate'], 'Basic realm="scrcpy lab"');
});

test('the manifest names every host, and each host path reaches that host alone', async () => {
  const manifest = await lab.front.get('hosts.json');
  assert.match(manifest.headers['content-type'], /^application\/json/);
  assert.deepEqual(JSON.parse(manifest.body), [{ name: 'lab-a', url: 'h/lab-a/' }, { name: 'lab-b', url: 'h/lab-b/' }]);

  for (const [name, other] of [['lab-a', 'lab-b'], ['lab-b', 'lab-a']]) {
    const devices = await lab.front.get(`h/${name}/api/device`);
    assert.equal(devices.status, 200);
    assert.ok(devices.body.includes(serial(name)), `h/${name}/api/device: ${devices.body}`);
    assert.ok(!devices.body.includes(serial(other)), `h/${name}/api/device lists ${other}'s device`);
    const page = await lab.front.get(`h/${name}/`);
    assert.match(page.headers['content-type'], /^text\/html/);
  }
  const root = await lab.front.get('');
  assert.equal(root.status, 200);
  assert.match(root.headers['content-type'], /^text\/html/);
  // The address without its slash is sent to the one with it, whatever name
  // and port the browser used.
  const bare = await lab.front.get('h/lab-b');
  assert.equal(bare.status, 301);
  assert.equal(bare.headers.location, '/h/lab-b/');
});

test('the front passes the Host with its port: with $host a stream through a front on port 4xxxx gets 403', async () => {
  const path = `h/lab-b/websocket/${serial('lab-b')}`;
  for (const [front, expected] of [[hostFront, 403], [lab.front, 101]]) {
    assert.notEqual(front.port, 443);
    assert.equal(await ask(front, `ws:${path}`), expected, `through the front whose Host is ${front === hostFront ? '$host' : '$http_host'}`);
  }
});
