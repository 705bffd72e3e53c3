// The pure parts of the clipboard, text and file features: scrcpy's device
// messages, what the device's keys can type, the upload requests and what
// their answers say, and the clipboard's way both ways with a stand-in
// browser clipboard and stream.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { attachClipboard } from '../../../web/clipboard.js';
import * as control from '../../../web/control.js';
import { typeable } from '../../../web/input_map.js';
import { describeAnswer, uploadRequest } from '../../../web/send_files.js';

const bytes = (hex) => Uint8Array.from(hex.match(/../g).map((h) => parseInt(h, 16)));

test('device messages as scrcpy 2.4 writes them', () => {
  const text = Buffer.from('привет 👋');
  const length = text.length.toString(16).padStart(8, '0');
  const cases = [
    ['clipboard', bytes(`00${length}${text.toString('hex')}`), { type: 'clipboard', text: 'привет 👋' }],
    ['empty clipboard', bytes('0000000000'), { type: 'clipboard', text: '' }],
    ['ack', bytes('01ffffffffffffff01'), { type: 'ack', sequence: 0xffffffffffffff01n }],
    ['uhid output', bytes('020002000212ab'), { type: 'uhid', id: 2, data: bytes('12ab') }],
    ['a length that does not match', bytes('0000000005616263'), null],
    ['a short ack', bytes('010000'), null],
    ['an unknown type', bytes('07'), null],
    ['nothing', new Uint8Array(0), null],
  ];
  for (const [name, message, expected] of cases) assert.deepEqual(control.readDeviceMessage(message), expected, name);
});

test('only printable ASCII is typed; the rest goes by paste', () => {
  for (const text of ['a', 'Hi, there!', '~{}|']) assert.equal(typeable(text), true, text);
  for (const text of ['ж', 'ü', '你好', '👋', 'a\tb', 'line\n', '']) assert.equal(typeable(text), false, JSON.stringify(text));
});

test('an APK installs, anything else goes to Download, named as the file is', () => {
  const base = 'https://lab.test/h/lab-a/';
  assert.deepEqual(uploadRequest(base, '127.0.0.1:5555', 'Game.APK'),
    { kind: 'app', method: 'POST', url: 'https://lab.test/h/lab-a/api/device/127.0.0.1%3A5555/apps' });
  assert.deepEqual(uploadRequest(base, 'R58M', 'отчёт #1?.pdf'),
    { kind: 'file', method: 'PUT', url: 'https://lab.test/h/lab-a/api/device/R58M/files/%D0%BE%D1%82%D1%87%D1%91%D1%82%20%231%3F.pdf' });
  assert.equal(uploadRequest(base, 'R58M', 'apk.txt').kind, 'file');
});

test('what each answer says', () => {
  const envelope = (status, message) => JSON.stringify({ Status: status, Code: `${status}000`, Message: message, Data: null });
  const cases = [
    ['app', 200, envelope(200, 'Success'), { ok: true, text: 'Installed a.apk' }],
    ['file', 201, envelope(201, 'Created'), { ok: true, text: 'Saved to Download/a.apk' }],
    ['app', 422, envelope(422, 'Failure [INSTALL_FAILED_VERSION_DOWNGRADE]'), { ok: false, text: 'a.apk: Failure [INSTALL_FAILED_VERSION_DOWNGRADE]' }],
    ['file', 413, '<html>413 Request Entity Too Large</html>', { ok: false, text: 'a.apk is too large for this service.' }],
    ['file', 502, envelope(502, 'push /sdcard/Download/a.apk: Broken pipe'), { ok: false, text: 'a.apk could not be sent: push /sdcard/Download/a.apk: Broken pipe' }],
    ['file', 0, '', { ok: false, text: 'a.apk: the upload broke off (the service or the network went away).' }],
  ];
  for (const [kind, status, body, expected] of cases) assert.deepEqual(describeAnswer(kind, 'a.apk', status, body), expected, `${kind} ${status}`);
});

function fakes(writeText) {
  const said = [];
  const copyButton = { hidden: true, title: '', listeners: {}, addEventListener(type, fn) { this.listeners[type] = fn; } };
  const written = [];
  const clipboard = { writeText: async (text) => { await writeText(text); written.push(text); } };
  const handlers = {};
  const sent = [];
  const stream = { on: (name, fn) => (handlers[name] = fn), send: (message) => sent.push(message) };
  const api = attachClipboard({ say: (text) => said.push(text), copyButton }, clipboard);
  api.watch(stream);
  return { api, said, copyButton, written, handlers, sent, stream };
}

const clipboardMessage = (text) => {
  const utf8 = Buffer.from(text);
  return Uint8Array.from([0, ...[24, 16, 8, 0].map((shift) => (utf8.length >>> shift) & 0xff), ...utf8]);
};
const ack = (sequence) => {
  const message = new Uint8Array(9);
  message[0] = 1;
  new DataView(message.buffer).setBigUint64(1, sequence);
  return message;
};

test('the phone\'s text lands on the browser\'s clipboard, or on a Copy button when the browser refuses', async () => {
  const allowed = fakes(async () => {});
  allowed.handlers.device(clipboardMessage('привет'));
  await new Promise((resolve) => setImmediate(resolve));
  assert.deepEqual(allowed.written, ['привет']);
  assert.deepEqual(allowed.said, ['Copied from the phone']);
  assert.equal(allowed.copyButton.hidden, true);

  let refuse = true;
  const refused = fakes(async () => {
    if (refuse) throw new DOMException('Document is not focused.', 'NotAllowedError');
  });
  refused.handlers.device(clipboardMessage('привет 👋'));
  await new Promise((resolve) => setImmediate(resolve));
  assert.equal(refused.copyButton.hidden, false);
  assert.match(refused.said.at(-1), /press Copy/);
  refuse = false;
  await refused.copyButton.listeners.click();
  assert.deepEqual(refused.written, ['привет 👋']);
  assert.equal(refused.copyButton.hidden, true);
  assert.equal(refused.said.at(-1), 'Copied from the phone');
});

test('each text for the phone has its own sequence; only a paste\'s ack is said', () => {
  const { api, said, handlers, sent, stream } = fakes(async () => {});
  api.type(stream, 'ж');
  api.paste(stream, 'from the browser');
  assert.deepEqual(sent.map((m) => [m[0], new DataView(m.buffer).getBigUint64(1), m[9]]), [[9, 1n, 1], [9, 2n, 1]]);
  handlers.device(ack(1n));
  assert.deepEqual(said, []);
  handlers.device(ack(7n));
  assert.deepEqual(said, []);
  handlers.device(ack(2n));
  assert.deepEqual(said, ['Pasted']);
  handlers.device(ack(2n));
  assert.deepEqual(said, ['Pasted'], 'once');
});
