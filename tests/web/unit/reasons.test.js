import assert from 'node:assert/strict';
import { test } from 'node:test';

import { explainEnding } from '../../../web/reasons.js';

const SERIAL = 'R58M';
const listed = (state, serial = SERIAL) => ({ devices: [{ serial, state }] });
const DOWN = { error: 'service not running', kind: 'down' };
const ADB = { error: 'its ADB server is not running', kind: 'adb' };
const MISSING = { error: 'not set up on the front yet', kind: 'missing' };
const CLOSED = { code: 1006, reason: '' };

test('each way a stream ends: the cause in plain words, the next step, and whether it passes by itself', () => {
  const base = { close: CLOSED, text: '', opened: true, wire: 'units', online: true, host: 'lab-a', list: listed('device'), serial: SERIAL };
  const cases = [
    // name, what the page sees, cause, next, retry
    ['the browser went offline', { online: false, list: null }, /This browser lost its network/, /comes back by itself when the network does/, 'online'],
    ['a close frame says it', { close: { code: 4002, reason: 'unauthorized' }, wire: 'packets' }, /not allowed USB debugging/, /Accept the prompt/, 'waits'],
    ['a close frame wins over the list', { close: { code: 4000, reason: 'server-exited' }, wire: 'packets', list: DOWN }, /scrcpy server on the phone ended/, /by itself/, 'backoff'],
    ['the host\'s service stopped', { list: DOWN }, /^The service on lab-a stopped or cannot be reached\.$/, /comes back by itself when it answers/, 'backoff'],
    ['a single service stopped', { list: DOWN, host: '' }, /^The service stopped or cannot be reached\.$/, /by itself/, 'backoff'],
    ['its ADB server stopped', { list: ADB }, /ADB server does not answer/, /restarts its ADB server/, 'backoff'],
    ['the front does not know the host yet', { list: MISSING, opened: false }, /lab-a is not set up on the front yet/, /reloads nginx/, 'listed'],
    ['the phone is no longer listed', { list: listed('device', 'other') }, /unplugged or went offline/, /Plug it in again/, 'listed'],
    ['a phone the host never listed', { list: listed('device', 'other'), opened: false }, /^The host lab-a does not list the phone R58M\.$/, /pick a phone from the list/, 'listed'],
    ['the phone went offline', { list: listed('offline') }, /^The phone went offline\.$/, /Plug it in again/, 'listed'],
    ['the phone asks for its prompt', { list: listed('unauthorized') }, /not allowed USB debugging/, /Accept the prompt/, 'waits'],
    ['the phone is in recovery', { list: listed('recovery') }, /^The phone is recovery: in recovery, not running Android\.$/, /once it is ready/, 'listed'],
    ['the host refused the stream', { opened: false }, /The service on lab-a refused to open the stream/, /Click Reconnect/, 'waits'],
    ['the subprotocol\'s stream lost its connection', { wire: 'packets' }, /connection to lab-a was lost/, /by itself/, 'backoff'],
    ['the plain wire says nothing', {}, /scrcpy server on the phone stopped, or the service ended it/, /by itself/, 'backoff'],
    ['the page gave up on the video', { close: null, text: 'The video cannot be read: broken.' }, /^The video cannot be read: broken\.$/, /Click Reconnect/, 'waits'],
  ];
  for (const [name, seen, cause, next, retry] of cases) {
    const ending = explainEnding({ ...base, ...seen });
    assert.match(ending.cause, cause, name);
    assert.match(ending.next, next, name);
    assert.equal(ending.retry, retry, name);
  }
});
