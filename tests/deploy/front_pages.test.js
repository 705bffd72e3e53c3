// The front's own answers, in Debian's nginx rendered from deploy/nginx by its
// scripts: the 401 page is the lab's (and keeps WWW-Authenticate, so browsers
// still ask), a password set by add-user.sh keeps its blanks, no answer names
// nginx's version, the front listens only where make-hosts.sh --listen says,
// and /logout signs chromium out. Its one host is down: none of this needs a
// service. Exit status 77: nginx is missing.

import assert from 'node:assert/strict';
import { connect } from 'node:net';
import { after, before, test } from 'node:test';

import { Nginx, missingFrontPrerequisite } from '../web/browser/front.js';
import { CHROMIUM, freePort, launchBrowser } from '../web/browser/rig.js';
import { existsSync } from 'node:fs';

const missing = missingFrontPrerequisite();
if (missing) {
  console.log(`# skipped: ${missing}`);
  process.exit(77);
}

let front;

before(async () => {
  // add-user.sh is given each password on stdin; one keeps blanks at both ends.
  const users = { tester: 'correct horse', spaced: '  blanks at both ends  ' };
  front = await Nginx.start([{ name: 'lab-a', address: `127.0.0.1:${await freePort()}` }], { users });
});

after(async () => {
  await front?.stop();
});

const REALM = 'Basic realm="scrcpy lab"';
const noVersion = (answer, what) => {
  assert.equal(answer.headers.server, 'nginx', `${what}: Server header`);
  assert.doesNotMatch(answer.body, /nginx\/|\d+\.\d+\.\d+/, `${what}: the body names a version`);
};

test('every 401 is the lab page of its own, with the realm that makes browsers ask', async () => {
  const cases = [
    ['the page, no password', '', null],
    ['a device list, no password', 'h/lab-a/api/device', null],
    ['a wrong password', 'hosts.json', { user: 'tester', password: 'correct horse ' }],
    ['an unknown user', 'hosts.json', { user: 'nobody', password: 'correct horse' }],
    ['a password without its blanks', 'hosts.json', { user: 'spaced', password: 'blanks at both ends' }],
    ['/logout, the password', 'logout', undefined],
  ];
  for (const [what, path, auth] of cases) {
    const answer = await front.get(path, { auth });
    assert.equal(answer.status, 401, what);
    assert.equal(answer.headers['www-authenticate'], REALM, what);
    assert.equal(answer.headers['content-type'], 'text/html; charset=utf-8', what);
    assert.equal(answer.headers['cache-control'], 'no-store', what);
    assert.match(answer.body, /<h1>lab\.test: sign in<\/h1>/, what);
    assert.match(answer.body, /Ask the lab's admin for one/, what);
    assert.match(answer.body, /<a href="\/logout">/, what);
    noVersion(answer, what);
  }
});

test('a password with blanks at both ends signs in as it is', async () => {
  const answer = await front.get('hosts.json', { auth: { user: 'spaced', password: front.users.spaced } });
  assert.equal(answer.status, 200);
});

test("nginx's other answers name no version either", async () => {
  const cases = [
    ['a host that is down', 'h/lab-a/', 502],
    ['the 401 page asked for itself', '.scrcpy-lab/401.html', 404],
    ['the manifest', 'hosts.json', 200],
  ];
  for (const [what, path, status] of cases) {
    const answer = await front.get(path);
    assert.equal(answer.status, status, what);
    noVersion(answer, what);
  }
});

test('the front listens on the address given to make-hosts.sh, not on every interface', async () => {
  const reaches = (host) => new Promise((resolve) => {
    const socket = connect(front.port, host);
    socket.on('connect', () => socket.end(() => resolve(true)));
    socket.on('error', () => resolve(false));
  });
  assert.equal(await reaches('127.0.0.1'), true);
  // Another loopback address of this machine, where a front on every interface answers too.
  assert.equal(await reaches('127.0.0.2'), false);
});

test('/logout signs chromium out: the next page asks for the password again', { skip: !existsSync(CHROMIUM) && `${CHROMIUM} is missing` }, async () => {
  const browser = await launchBrowser([`--host-resolver-rules=MAP ${front.serverName} 127.0.0.1`]);
  try {
    const context = await browser.newContext({ ignoreHTTPSErrors: true });
    const page = await context.newPage();
    // The browser's password dialog: the user signs in once, then cancels
    // every dialog after that.
    const cdp = await context.newCDPSession(page);
    const [user, password] = Object.entries(front.users)[0];
    let signIn = true;
    const dialogs = [];
    cdp.on('Fetch.requestPaused', (event) => cdp.send('Fetch.continueRequest', { requestId: event.requestId }).catch(() => {}));
    cdp.on('Fetch.authRequired', (event) => {
      dialogs.push(new URL(event.request.url).pathname);
      const authChallengeResponse = signIn ? { response: 'ProvideCredentials', username: user, password } : { response: 'CancelAuth' };
      signIn = false;
      cdp.send('Fetch.continueWithAuth', { requestId: event.requestId, authChallengeResponse }).catch(() => {});
    });
    await cdp.send('Fetch.enable', { handleAuthRequests: true, patterns: [{ urlPattern: '*' }] });
    // The manifest is revalidated on every load, so each load asks the front.
    const load = async (path) => (await page.goto(`${front.url}${path}`)).status();

    assert.equal(await load('hosts.json'), 200);
    assert.deepEqual(dialogs.splice(0), ['/hosts.json']);
    assert.equal(await load('hosts.json'), 200, 'signed in, the browser keeps the password');
    assert.deepEqual(dialogs.splice(0), []);

    assert.equal(await load('logout'), 401);
    assert.match(await page.textContent('h1'), /lab\.test: sign in/);
    assert.equal(await load('hosts.json'), 401, 'after /logout the password is forgotten');
    assert.deepEqual(dialogs.splice(0).filter((path) => path === '/hosts.json'), ['/hosts.json']);
  } finally {
    await browser.close();
  }
});
