// The page on the relay subprotocol, against a peer that speaks it (the
// service's side of it is built apart) in front of the built service, which
// serves the page and the device list. Headless Debian chromium. Run
// directly: exit status 77 means a prerequisite is missing.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { RelayPeer, packetMessage } from './relay_peer.js';
import { openPage, startRig, waitFor, waitForPictures } from './rig.js';
import { BitWriter } from '../unit/helpers.js';

let rig;
let device;
let peer;

before(async () => {
  rig = await startRig();
  [device] = rig.devices;
  peer = await RelayPeer.start(rig.service.port);
});

after(async () => {
  await peer?.stop();
  await rig?.stop();
});

const address = () => `${peer.url}#device=${encodeURIComponent(device.serial)}`;
const stats = (page) => page.evaluate(() => window.viewerStats());

test('whole packets play; device messages, audio and events reach their listeners; a close code is said in words', async () => {
  const from = peer.connections.length;
  const page = await openPage(rig.browser, address());
  const connection = await peer.connection(from);
  assert.match(connection.url, new RegExp(`^/websocket/${encodeURIComponent(device.serial)}\\?`));
  connection.play();
  const now = await waitForPictures(page, 30, 'pictures over the subprotocol');
  assert.deepEqual({ wire: now.wire, width: now.width, height: now.height, player: now.player }, { wire: 'packets', width: 480, height: 272, player: 'WebCodecs' });

  await page.evaluate(() => {
    window.heard = [];
    const stream = window.viewerStream();
    stream.on('device', (bytes) => window.heard.push(['device', [...bytes]]));
    stream.on('audio', ({ config, key, pts, payload }) => window.heard.push(['audio', { config, key, pts, size: payload.length }]));
    stream.on('event', (event) => window.heard.push(['event', event]));
  });
  const clipboard = [0x00, 0, 0, 0, 5, ...Buffer.from('hello')];
  connection.send(Buffer.from([0x01, ...clipboard]));
  connection.send(packetMessage(0x02, { config: true }, Buffer.from('OpusHead\x01\x02\x38\x01\x80\xbb\0\0\0\0\0', 'latin1')));
  connection.send('not JSON');
  connection.send('{"event":"watchers","count":2}');
  const heard = await waitFor(async () => {
    const list = await page.evaluate(() => window.heard);
    return list.length >= 3 && list;
  }, 'the listeners');
  assert.deepEqual(heard, [
    ['device', clipboard],
    ['audio', { config: true, key: false, pts: 0, size: 19 }],
    ['event', { event: 'watchers', count: 2 }],
  ]);

  // The phone still listed as ready: the stream waits for the list to change, or a click.
  connection.close(4001, 'device-gone');
  await waitFor(async () => /^The phone was unplugged or went offline\. Plug it in again/.test(await page.textContent('#status')), 'the end');
  assert.equal(await page.evaluate(() => document.body.dataset.state), 'reconnecting');
  assert.equal(await page.isVisible('#reconnect'), true);
  assert.deepEqual(page.errors(), []);
  await page.close();
});

test('a picture the decoder cannot decode, and no key picture within a second: the stream is opened again', async () => {
  const from = peer.connections.length;
  const page = await openPage(rig.browser, address());
  const connection = await peer.connection(from);
  connection.play();
  await waitForPictures(page, 10, 'the first pictures');
  connection.stop();
  // A slice that names a PPS out of range: the decoder fails on it.
  const broken = new BitWriter().ue(0).ue(5).ue(300).u(32, 0xdeadbeef).unit(0x41);
  connection.send(packetMessage(0, { pts: 1 }, broken));
  const again = await peer.connection(from + 1);
  again.play();
  const now = await waitFor(async () => {
    const s = await stats(page);
    return s.state === 'streaming' && s.reopens === 1 && s.drawn > 20 && s;
  }, 'pictures of the reopened stream');
  assert.equal(now.decoderErrors, 1);
  assert.deepEqual(page.errors(), []);
  await page.close();
});
