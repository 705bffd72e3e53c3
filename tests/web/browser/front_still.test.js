// A still screen through the lab's front: a phone whose screen does not change
// sends nothing, and nginx ends a proxied connection after 60 s without data
// by default. The simulated device (without --loop) plays its 3 s clip, then
// keeps its streams open and silent. After more than 60 s of that silence the
// stream through the front (TLS, password) must still be open, and a control
// message must still reach the device and bring the video back. About 75 s.
// Run directly (node front_still.test.js): exit status 77 means a
// prerequisite is missing and nothing ran.

import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { after, before, test } from 'node:test';

import { Lab, missingFrontPrerequisite } from './front.js';
import { SERVICE_BINARY, waitFor } from './rig.js';

const missing = missingFrontPrerequisite() ?? (existsSync(SERVICE_BINARY) ? null : `${SERVICE_BINARY} is missing`);
if (missing) {
  console.log(`# skipped: ${missing}`);
  process.exit(77);
}

const NGINX_DEFAULT_TIMEOUT_MS = 60000;
const SILENCE_MS = NGINX_DEFAULT_TIMEOUT_MS + 8000;
const ROTATE_DEVICE = 0x0b;

let lab;

before(async () => {
  lab = await Lab.start({ hosts: 1, deviceFlags: [] });
});

after(async () => {
  await lab?.stop();
});

test('a stream through the front outlives a still screen of more than 60 s, and its controls still work', async () => {
  const { device } = lab.hosts[0];
  const socket = await lab.front.websocket(`h/lab-a/websocket/${device.serial}?max_fps=30`);
  assert.equal(socket.status, 101);
  await waitFor(() => device.events('video_end').length > 0, 'the end of the clip');
  assert.ok(socket.count > 0, 'no video through the front');

  // The silence, measured from the last message received (nginx read it from
  // the service earlier still), cut short by the connection's end if it comes.
  const lastAt = () => socket.messages.at(-1)?.at ?? 0;
  let ended = false;
  while (!ended && performance.now() - lastAt() < SILENCE_MS) {
    let timer;
    ended = await Promise.race([
      socket.closed.then(() => true),
      new Promise((resolve) => (timer = setTimeout(() => resolve(false), lastAt() + SILENCE_MS - performance.now()))),
    ]);
    clearTimeout(timer);
  }
  const silentFor = Math.round(performance.now() - lastAt());
  assert.equal(ended, false, `the stream ended after ${silentFor} ms of silence`);
  assert.ok(silentFor > NGINX_DEFAULT_TIMEOUT_MS);
  const before = socket.count;

  // The positive control: a message through the same connection turns the
  // device, whose encoder starts again with a new picture.
  const rotations = device.events('control_message').length;
  socket.send([ROTATE_DEVICE]);
  const received = await waitFor(() => device.events('control_message')[rotations], 'the control message at the device');
  assert.equal(received.type, 'ROTATE_DEVICE');
  const isSps = (m) => m.opcode === 2 && (m.data[m.data.indexOf(1) + 1] & 0x1f) === 7;
  await waitFor(() => socket.messages.slice(before).some(isSps), 'a new picture after the rotation');
  assert.equal(socket.socket.destroyed, false);
  await socket.close();
});
