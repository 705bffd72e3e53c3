// The WebCodecs player's bookkeeping with a stand-in decoder, canvas and
// clock: what it gives the decoder, what it draws, and when it calls for help.

import assert from 'node:assert/strict';
import { beforeEach, test } from 'node:test';

import { SLOW_FOR_MS, WebCodecsPlayer } from '../../../web/webcodecs_player.js';

let now = 0;
Object.defineProperty(performance, 'now', { value: () => now, configurable: true });
let animationFrames = []; // callbacks waiting for the next display refresh
globalThis.requestAnimationFrame = (callback) => animationFrames.push(callback);
const refresh = () => {
  const callbacks = animationFrames;
  animationFrames = [];
  for (const callback of callbacks) callback();
};

class Frame {
  constructor(timestamp) {
    this.timestamp = timestamp;
    this.displayWidth = 480;
    this.displayHeight = 272;
    this.closed = false;
  }

  close() {
    this.closed = true;
  }
}

// Decodes when told to: each decode() waits until output() gives its frame.
class Decoder {
  static all = [];

  constructor({ output, error }) {
    Object.assign(this, { output: output, error, state: 'unconfigured', queue: [], configs: 0 });
    Decoder.all.push(this);
  }

  get decodeQueueSize() {
    return this.queue.length;
  }

  configure() {
    this.state = 'configured';
    this.configs++;
  }

  decode(chunk) {
    if (this.state !== 'configured') throw new Error(`decode while ${this.state}`);
    this.queue.push(chunk);
  }

  // Gives the frames of the oldest `count` pictures.
  give(count = this.queue.length) {
    for (const chunk of this.queue.splice(0, count)) this.output(new Frame(chunk.timestamp));
  }

  reset() {
    this.queue = [];
    this.state = 'unconfigured';
  }

  close() {
    this.state = 'closed';
  }
}
globalThis.VideoDecoder = Decoder;
globalThis.EncodedVideoChunk = class {
  constructor({ type, timestamp }) {
    Object.assign(this, { type, timestamp });
  }
};

const drawn = [];
const canvas = { getContext: () => ({ drawImage: (frame) => drawn.push(frame) }) };
const sps = { codec: 'avc1.64001F', codedWidth: 480, codedHeight: 272 };
const key = { key: true, data: new Uint8Array(10), sps };
const delta = { key: false, data: new Uint8Array(10) };

function newPlayer() {
  const heard = { shown: [], slow: 0, undecodable: [], failed: [] };
  const player = new WebCodecsPlayer(canvas, {
    resize: () => {},
    shown: (picture) => heard.shown.push(picture),
    slow: () => heard.slow++,
    undecodable: (text) => heard.undecodable.push(text),
    failed: (text) => heard.failed.push(text),
  });
  return { player, heard, decoder: Decoder.all.at(-1) };
}

beforeEach(() => {
  drawn.length = 0;
  animationFrames = [];
});

test('a hidden tab (no display refresh) for ten minutes at 60 fps: nothing piles up', () => {
  const { player, heard, decoder } = newPlayer();
  const frames = [];
  const output = decoder.output;
  decoder.output = (frame) => frames.push(frame) && output(frame);
  for (let picture = 0; picture < 36000; picture++) {
    now += 1000 / 60;
    player.push(picture % 600 ? delta : key, picture);
    decoder.give();
  }
  // The first frame is drawn; the rest wait for a refresh that never comes, each replacing the one before.
  assert.equal(drawn.length, 1);
  assert.equal(frames.filter((frame) => !frame.closed).length, 1);
  assert.equal(player.stats().inDecoder, 0);
  refresh();
  assert.deepEqual([drawn.length, heard.shown.at(-1)], [2, 35999]);
});

test('every picture goes to the decoder, however many wait; catching up draws only the newest', () => {
  const { player, heard, decoder } = newPlayer();
  now += 10;
  player.push(key, 0);
  decoder.give();
  refresh();
  // The main thread was busy: 48 pictures arrive at once, and the decoder has all of them.
  for (let picture = 1; picture <= 48; picture++) assert.equal(player.push(delta, picture), true);
  assert.equal(decoder.queue.length, 48);
  decoder.give();
  assert.equal(drawn.length, 1, 'frames decoded while others wait are held');
  refresh();
  assert.deepEqual(heard.shown, [0, 48]);
  assert.equal(player.stats().inDecoder, 0);
  assert.equal(heard.slow, 0);
});

test('a decoder more than a second behind for three seconds is slow; one that catches up is not', () => {
  const cases = [
    // pictures a second, frames the decoder gives per picture it takes, slow calls
    ['keeps up', 60, 1, 0],
    ['half the pace', 60, 0.5, 1],
    ['behind by less than a second', 60, (pictures) => (pictures > 50 ? 1 : 0), 0],
  ];
  for (const [name, fps, pace, expected] of cases) {
    const { player, heard, decoder } = newPlayer();
    let owed = 0;
    for (let picture = 0; picture < fps * (SLOW_FOR_MS / 1000 + 5); picture++) {
      now += 1000 / fps;
      player.push(picture ? delta : key, picture);
      owed += typeof pace === 'function' ? pace(decoder.queue.length) : pace;
      decoder.give(Math.floor(owed));
      owed -= Math.floor(owed);
    }
    assert.equal(heard.slow, expected, name);
  }
});

test('a decoder that fails: a new one waits for the next key picture', () => {
  const { player, heard, decoder } = newPlayer();
  player.push(key, 0);
  player.push(delta, 1);
  decoder.state = 'closed'; // as WebCodecs does before it calls back
  decoder.error(new DOMException('bad picture', 'EncodingError'));
  assert.equal(heard.undecodable.length, 1);
  assert.match(heard.undecodable[0], /bad picture/);
  const fresh = Decoder.all.at(-1);
  assert.notEqual(fresh, decoder);
  assert.equal(player.push(delta, 2), false, 'a picture that needs the ones before');
  assert.equal(player.push(key, 3), true);
  assert.deepEqual([fresh.configs, fresh.queue.length], [1, 1]);
  assert.deepEqual(heard.failed, []);
});

test('a picture that waits for its sound is drawn at its time, and those after it keep their order', () => {
  const timers = [];
  const realSetTimeout = globalThis.setTimeout;
  globalThis.setTimeout = (callback, ms) => timers.push({ callback, at: now + ms }) && timers.length;
  const fire = () => {
    for (const timer of timers.splice(0).filter((t) => t.at <= now)) timer.callback();
  };
  try {
    const waits = new Map([[1, 40], [2, 0]]); // PTS -> ms to wait from now
    const heard = [];
    const player = new WebCodecsPlayer(canvas, {
      resize: () => {},
      shown: (picture) => heard.push(picture),
      drawAt: (pts) => (waits.get(pts) ? now + waits.get(pts) : null),
    });
    const decoder = Decoder.all.at(-1);
    player.push({ ...key, pts: 1 }, 0);
    decoder.give();
    assert.deepEqual(heard, [], 'it waits for its sound');
    now += 10;
    player.push({ ...delta, pts: 2 }, 1);
    decoder.give();
    assert.deepEqual(heard, [], 'the next one, due at once, waits behind it');
    now += 30;
    fire();
    refresh();
    assert.deepEqual(heard, [0, 1]);
    // No sound to wait for: drawn at once, as before.
    now += 20;
    player.push({ ...delta, pts: 3 }, 2);
    decoder.give();
    refresh();
    assert.deepEqual(heard, [0, 1, 2]);
  } finally {
    globalThis.setTimeout = realSetTimeout;
  }
});
