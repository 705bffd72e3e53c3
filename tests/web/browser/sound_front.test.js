// The device's sound through the lab's front, in headless Debian chromium
// (autoplay allowed): nginx with the configuration of deploy/nginx (TLS, a
// password, a path per host) in front of a host with its own ADB server,
// service and a simulated phone. The sound is the same WebSocket's channel,
// so it plays as it does on the host itself. Run directly: exit status 77
// means a prerequisite is missing and nothing ran.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { Lab, missingFrontPrerequisite } from './front.js';
import { collectErrors, launchBrowser, missingPrerequisite, waitFor } from './rig.js';

const missing = (await missingPrerequisite()) ?? missingFrontPrerequisite();
if (missing) {
  console.log(`# skipped: ${missing}`);
  process.exit(77);
}

let lab;
let browser;
let context;

before(async () => {
  lab = await Lab.start({ hosts: 1, deviceFlags: ['--screen', 'phone', '--activity', 'moving'] });
  browser = await launchBrowser([`--host-resolver-rules=${lab.hostResolverRule}`, '--ignore-certificate-errors',
    '--autoplay-policy=no-user-gesture-required']);
  context = await browser.newContext({ httpCredentials: lab.credentials, viewport: { width: 1280, height: 760 } });
});

after(async () => {
  await browser?.close();
  await lab?.stop();
});

test('through the front, Sound plays the phone\'s sound beside its picture', async (t) => {
  const [host] = lab.hosts;
  const page = await context.newPage();
  const errors = collectErrors(page, [], []);
  await page.addInitScript(() => localStorage.setItem('scrcpy-relay.sound', 'on'));
  await page.goto(`${lab.url}#device=${host.name}/${encodeURIComponent(host.device.serial)}`);
  const stats = () => page.evaluate(() => window.viewerStats());
  const first = await waitFor(async () => {
    const s = await stats();
    return s?.audio?.decoded >= 1 && s;
  }, 'the first sound');
  assert.deepEqual({ wire: first.wire, player: first.player }, { wire: 'packets', player: 'WebCodecs' });
  assert.equal(host.device.events('launch').at(-1).settings.audio, true);

  // Five seconds of sound beside pictures, measured in the page.
  const samples = await waitFor(async () => {
    const all = await page.evaluate(() => window.viewerStream().audio.sync.map(({ at, error }) => ({ at, error })));
    return all.length && all.at(-1).at - all[0].at >= 5000 && all;
  }, '5 s of sound beside pictures');
  const worst = samples.reduce((max, { error }) => Math.max(max, Math.abs(error)), 0);
  t.diagnostic(`through the front: the sound ${worst.toFixed(1)} ms off the picture at worst over 5 s (aim 40 ms)`);
  const events = host.device.events();
  const sent = events.slice(events.findLastIndex((e) => e.event === 'launch')).filter((e) => e.event === 'audio' && !e.config).length;
  const { decoded } = (await stats()).audio;
  assert.ok(decoded >= 0.95 * sent - 5, `${decoded} of ${sent} packets decoded`);
  assert.deepEqual(errors, []);
  await page.close();
});
