// Files, clipboard, a drag across a turn and non-Latin text: headless Debian
// chromium against the built service, the real ADB server and the simulated
// device (files, installs, control messages), and the stand-in peer of the
// subprotocol where device messages must reach the page. Run directly: exit
// status 77 means a prerequisite is missing.

import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { after, before, test } from 'node:test';

import { RelayPeer } from './relay_peer.js';
import { controlMessagesAfter, openPage, startRig, waitFor, waitForPictures } from './rig.js';

let rig;
let device;
let slow;
let page;
let peer;

before(async () => {
  // The second device shows a picture a second, so a turn reaches the page late.
  rig = await startRig({ deviceFlags: [['--loop'], ['--loop', '--fps', '1']] });
  [device, slow] = rig.devices;
  page = await openPage(rig.browser, `${rig.service.url}#device=${encodeURIComponent(device.serial)}`);
  await waitForPictures(page, 3, 'the first pictures');
  peer = await RelayPeer.start(rig.service.port);
});

after(async () => {
  await peer?.stop();
  await rig?.stop();
});

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
const transferText = () => page.locator('#transfer-text').textContent();
const count = (name) => device.events(name).length;

test('Send file saves files byte for byte in Download, one after the other, and installs an APK', async () => {
  const photo = Buffer.from(Array.from({ length: 700000 }, (_, i) => (i * 7919) % 251));
  const notes = Buffer.from('ж notes, 你好\n');
  const from = count('push');
  await page.setInputFiles('#send-file-input', [
    { name: 'photo 1.jpg', mimeType: 'image/jpeg', buffer: photo },
    { name: 'заметки.txt', mimeType: 'text/plain', buffer: notes },
  ]);
  await waitFor(async () => (await transferText()) === 'Saved to Download/заметки.txt', 'both files saved');
  const pushes = device.events('push').slice(from);
  assert.deepEqual(pushes.map((p) => [p.path, p.size, p.sha256]), [
    ['/sdcard/Download/photo 1.jpg', photo.length, sha256(photo)],
    ['/sdcard/Download/заметки.txt', notes.length, sha256(notes)],
  ]);

  const apk = Buffer.concat([Buffer.from('PK\x03\x04', 'latin1'), photo.subarray(0, 50000)]);
  await page.setInputFiles('#send-file-input', [{ name: 'App.APK', mimeType: 'application/vnd.android.package-archive', buffer: apk }]);
  await waitFor(async () => (await transferText()) === 'Installed App.APK', 'the install');
  const [install] = device.events('install').slice(-1);
  assert.equal(install.sha256, sha256(apk));
  assert.equal(await page.locator('#transfer-progress').evaluate((bar) => bar.value === bar.max), true);

  const notApk = Buffer.from('not a zip');
  await page.setInputFiles('#send-file-input', [{ name: 'broken.apk', mimeType: 'application/octet-stream', buffer: notApk }]);
  await waitFor(async () => (await transferText())?.startsWith('broken.apk: Failure [INSTALL_PARSE_FAILED_NOT_APK'), 'the refusal');
  assert.deepEqual(page.errors().filter((e) => !e.includes('422')), []);
});

test('a file dropped on the screen is saved', async () => {
  const from = count('push');
  await page.evaluate(() => {
    const transfer = new DataTransfer();
    transfer.items.add(new File(['dropped bytes'], 'dropped.txt', { type: 'text/plain' }));
    const stage = document.getElementById('stage');
    stage.dispatchEvent(new DragEvent('dragover', { dataTransfer: transfer, bubbles: true, cancelable: true }));
    stage.dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
  });
  await waitFor(async () => (await transferText()) === 'Saved to Download/dropped.txt', 'the dropped file');
  assert.deepEqual(device.events('push').slice(from).map((p) => p.path), ['/sdcard/Download/dropped.txt']);
});

// The device turns at once and the page learns the new size with the next
// picture (here up to a second later): a finger lifted in between is lifted
// for the old size, which the device drops, so the page lifts it again with
// the new one.
test('a drag across a turn ends with an UP the device takes, and the next tap is one finger', async () => {
  const viewer = await openPage(rig.browser, `${rig.service.url}#device=${encodeURIComponent(slow.serial)}`);
  await waitForPictures(viewer, 2, 'the slow device\'s pictures');
  const stats = () => viewer.evaluate(() => window.viewerStats());
  const before = await stats();
  const box = await viewer.locator('#screen').boundingBox();
  const x = box.x + box.width / 2;
  const y = box.y + box.height / 2;
  const touches = slow.events('touch').length;
  await viewer.mouse.move(x, y);
  await viewer.mouse.down();
  await viewer.mouse.move(x + 20, y + 10);
  await waitFor(() => slow.events('touch').length >= touches + 2, 'the down and the move');
  slow.command('rotate');
  await waitFor(() => slow.events('rotate').length > 0, 'the turn');
  await viewer.mouse.move(x + 30, y + 10);
  await viewer.mouse.up();
  assert.equal((await stats()).width, before.width, 'the page still has the old size');
  await waitFor(() => slow.events('touch_dropped').length >= 2, 'the move and the up for the old size dropped');
  await waitFor(async () => (await stats()).width === before.height, 'the turned picture');
  const up = await waitFor(() => slow.events('touch').slice(touches).find((t) => t.action_name === 'up'), 'an UP the device takes');
  assert.deepEqual([up.pointers_down, up.delivered], [[], true]);

  const next = slow.events('touch').length;
  const turned = await viewer.locator('#screen').boundingBox();
  await viewer.mouse.click(turned.x + turned.width / 2, turned.y + turned.height / 2);
  const tap = await waitFor(() => {
    const found = slow.events('touch').slice(next);
    return found.length >= 2 && found;
  }, 'the tap after the turn');
  assert.deepEqual(tap.map((t) => [t.action_name, t.pointer_count, t.pointers_down]), [['down', 1, [-2]], ['up', 1, []]]);
  await viewer.close();
});

test('non-Latin text reaches the phone: a key carrying "ж" and an input method\'s "你好"', async () => {
  await page.focus('#screen');
  const cdp = await page.context().newCDPSession(page);
  const from = count('control_message');
  await cdp.send('Input.dispatchKeyEvent', { type: 'keyDown', key: 'ж', code: 'Semicolon', text: 'ж' });
  await cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', key: 'ж', code: 'Semicolon' });
  // An input method composes "nihao", then commits the characters: no key event carries them.
  await cdp.send('Input.imeSetComposition', { text: 'nihao', selectionStart: 5, selectionEnd: 5 });
  await cdp.send('Input.insertText', { text: '你好' });
  await page.keyboard.type('ok');
  const sent = await controlMessagesAfter(device, from, 4, 'the text');
  assert.deepEqual(sent.map((m) => [m.type, m.text, m.paste ?? null]), [
    ['SET_CLIPBOARD', 'ж', 1],
    ['SET_CLIPBOARD', '你好', 1],
    ['INJECT_TEXT', 'o', null],
    ['INJECT_TEXT', 'k', null],
  ]);
  assert.ok(sent.slice(0, 2).every((m) => m.sequence > 0));
  await waitFor(() => device.events('paste').some((p) => p.text === '你好'), 'the phone pastes it');
  assert.equal(await page.locator('#screen-keys').inputValue(), '', 'the field keeps nothing');
});

// The page's masked frames, read back from the peer's side of the socket.
function framesFrom(socket) {
  const frames = [];
  let pending = Buffer.alloc(0);
  socket.on('data', (chunk) => {
    pending = Buffer.concat([pending, chunk]);
    for (;;) {
      if (pending.length < 2) return;
      let length = pending[1] & 0x7f;
      let at = 2;
      if (length === 126) {
        if (pending.length < 4) return;
        length = pending.readUInt16BE(2);
        at = 4;
      } else if (length === 127) {
        if (pending.length < 10) return;
        length = Number(pending.readBigUInt64BE(2));
        at = 10;
      }
      if (pending.length < at + 4 + length) return;
      const mask = pending.subarray(at, at + 4);
      const payload = Buffer.from(pending.subarray(at + 4, at + 4 + length).map((b, i) => b ^ mask[i % 4]));
      frames.push({ opcode: pending[0] & 0x0f, payload });
      pending = pending.subarray(at + 4 + length);
    }
  });
  return frames;
}

test('the phone\'s clipboard is in the browser\'s within a second; Ctrl+V pastes on the phone and says so on its ack', async () => {
  const context = await rig.browser.newContext({ viewport: { width: 1280, height: 760 } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: peer.url });
  const viewer = await context.newPage();
  const from = peer.connections.length;
  await viewer.goto(`${peer.url}#device=${encodeURIComponent(device.serial)}`);
  const connection = await peer.connection(from);
  const frames = framesFrom(connection.socket);
  connection.play();
  await waitForPictures(viewer, 3, 'pictures over the subprotocol');

  const text = 'привет 👋';
  const utf8 = Buffer.from(text);
  const length = Buffer.alloc(4);
  length.writeUInt32BE(utf8.length);
  await viewer.focus('#screen');
  const sentAt = Date.now();
  connection.send(Buffer.concat([Buffer.from([0x01, 0x00]), length, utf8]));
  await waitFor(async () => (await viewer.evaluate(() => navigator.clipboard.readText())) === text, 'the phone\'s text in the browser', 1000);
  assert.ok(Date.now() - sentAt < 1000);
  await waitFor(async () => (await viewer.locator('#status').textContent()) === 'Copied from the phone', 'the status line');

  await viewer.evaluate(() => navigator.clipboard.writeText('from the browser 你好'));
  await viewer.keyboard.press('Control+V');
  const message = await waitFor(() => frames.find((f) => f.opcode === 2 && f.payload[0] === 0x09), 'the SET_CLIPBOARD');
  const sequence = message.payload.readBigUInt64BE(1);
  assert.ok(sequence > 0n);
  assert.equal(message.payload[9], 1, 'paste set');
  assert.equal(message.payload.subarray(14).toString(), 'from the browser 你好');
  const ack = Buffer.alloc(10);
  ack.writeUInt8(0x01, 0);
  ack.writeUInt8(0x01, 1);
  ack.writeBigUInt64BE(sequence, 2);
  connection.send(ack);
  await waitFor(async () => (await viewer.locator('#status').textContent()) === 'Pasted', '"Pasted" on the ack');

  // Refused input is said in plain words.
  connection.send('{"event":"input","state":"refused"}');
  await waitFor(async () => (await viewer.locator('#status').textContent()).includes('USB debugging (Security settings)'), 'the hint');
  await context.close();
});
