// The device's sound in headless Debian chromium (autoplay allowed): the
// Sound button, WebCodecs' AudioDecoder into the AudioWorklet kept beside
// the picture by PTS, a still screen, slow pictures, the notes for a phone
// without sound, a browser that starts sound only at a click, mute and
// volume, MSE's Opus track, and a recording with sound that ffprobe reads.
// The stream comes from a peer that speaks the relay subprotocol (the
// service's side is built apart) in front of the built service, which
// serves the page and the device list. Run directly: exit status 77 means a
// prerequisite is missing.

import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { RelayPeer } from './relay_peer.js';
import { INSECURE_HOST, openPage, startRig, waitFor, waitForPictures } from './rig.js';
import { hasFfprobe, probeStreams } from '../unit/helpers.js';

const SYNC_LIMIT_MS = 40;
const SYNC_SECONDS = 30;
let rig;
let device;
let peer;
const dir = mkdtempSync(join(tmpdir(), 'sound-test-'));

before(async () => {
  rig = await startRig({ environment: { ALLOWED_HOSTS: INSECURE_HOST }, browserArgs: ['--autoplay-policy=no-user-gesture-required'] });
  [device] = rig.devices;
  peer = await RelayPeer.start(rig.service.port);
});

after(async () => {
  await peer?.stop();
  await rig?.stop();
  rmSync(dir, { recursive: true, force: true });
});

const address = (base = peer.url) => `${base}#device=${encodeURIComponent(device.serial)}`;
const insecureAddress = () => address(`http://${INSECURE_HOST}:${peer.port}/`);
const stats = (page) => page.evaluate(() => window.viewerStats());
const soundState = (page) => page.evaluate(() => window.viewerSound());
const asksSound = (connection) => new URL(connection.url, 'http://x').searchParams.get('audio') === '1';

// A page with Sound remembered on, or off.
async function pageWithSound(url, on, setup = () => {}) {
  const page = await openPage(rig.browser);
  await page.addInitScript((value) => localStorage.setItem('scrcpy-relay.sound', value), on ? 'on' : 'off');
  await setup(page);
  await page.goto(url);
  return page;
}

// The sound's clock against the picture's, as the page measured them: [{ at, error }].
const syncSamples = (page) => page.evaluate(() => window.viewerStream().audio.sync.map(({ at, error }) => ({ at, error })));
const worst = (samples) => samples.reduce((max, { error }) => Math.max(max, Math.abs(error)), 0);

test('Sound at a click: the stream opens again with sound, which keeps within 40 ms of the picture for 30 s, through a still screen', async () => {
  const from = peer.connections.length;
  const page = await pageWithSound(address(), false);
  const plain = await peer.connection(from);
  assert.equal(asksSound(plain), false);
  plain.play();
  await waitForPictures(page, 10);
  assert.equal(await page.getAttribute('#sound', 'aria-pressed'), 'false');

  await page.click('#sound');
  const connection = await peer.connection(from + 1);
  assert.equal(asksSound(connection), true, connection.url);
  assert.equal(await page.getAttribute('#sound', 'aria-pressed'), 'true');
  assert.equal(await page.evaluate(() => localStorage.getItem('scrcpy-relay.sound')), 'on');
  connection.play();
  connection.playAudio();

  const first = await waitFor(async () => {
    const s = await stats(page);
    return s?.audio?.firstHeardAt && s.firstFrameMs !== null && s;
  }, 'the first sound');
  const { firstHeardAt, firstDrawnAt } = await page.evaluate(() => ({ firstHeardAt: window.viewerStream().audio.firstHeardAt, firstDrawnAt: window.viewerStream().player.firstDrawnAt }));
  assert.ok(firstHeardAt - firstDrawnAt <= 300, `the first sound ${Math.round(firstHeardAt - firstDrawnAt)} ms after the first picture`);
  assert.equal(first.audio.failed, false);

  // A third of the way in, the screen stands still for three seconds of sound.
  const played = async () => (await stats(page)).audio.played ?? 0;
  await waitFor(async () => (await syncSamples(page)).length > 0 && (await played()) >= 10 * 48000, '10 s of sound', 60000);
  connection.stop();
  const stillFrom = await played();
  // A picture on its way, or waiting for its sound, is drawn first.
  await waitFor(async () => (await played()) >= stillFrom + 0.5 * 48000, 'half a second of sound');
  const drawnStill = (await stats(page)).drawn;
  await waitFor(async () => (await played()) >= stillFrom + 3 * 48000, 'three seconds of sound with no pictures');
  const still = await stats(page);
  assert.equal(still.drawn, drawnStill, 'no pictures came');
  const resumedAt = await page.evaluate(() => performance.now());
  connection.play();

  const samples = await waitFor(async () => {
    const all = await syncSamples(page);
    return all.length && all.at(-1).at - all[0].at >= SYNC_SECONDS * 1000 && all;
  }, `${SYNC_SECONDS} s of sound beside pictures`, 90000);
  connection.stopAudio();
  const sent = connection.audioSent;
  const end = await stats(page);
  assert.ok(worst(samples) <= SYNC_LIMIT_MS, `the sound was ${worst(samples).toFixed(1)} ms off the picture at worst (${samples.length} samples)`);
  // While the screen stood still the sound ran free, with no picture to measure against, and was measured again after.
  const gap = samples.reduce((longest, { at }, i) => (i ? Math.max(longest, at - samples[i - 1].at) : 0), 0);
  assert.ok(gap >= 2000, `the longest time without a measure: ${Math.round(gap)} ms`);
  assert.ok(samples.at(-1).at - resumedAt > 10000, 'measured again once pictures came');
  const decoded = end.audio.decoded;
  assert.ok(decoded >= 0.95 * sent, `${decoded} of ${sent} packets decoded`);
  assert.deepEqual(page.errors(), []);
  await page.close();
});

test('pictures 150 ms later than their sound: the sound waits for them (silence first) and stays within 40 ms', async () => {
  const from = peer.connections.length;
  const page = await pageWithSound(address(), true);
  const connection = await peer.connection(from);
  assert.equal(asksSound(connection), true);
  connection.play('video.h264', 30, { lateMs: 150 });
  connection.playAudio();
  // Judged once the sound has moved to the pictures: from its first silence on.
  const { at: settledAt } = await waitFor(async () => {
    const s = await stats(page);
    return s?.audio?.inserts >= 1 && { at: await page.evaluate(() => performance.now()) };
  }, 'the sound to wait for the pictures');
  const samples = await waitFor(async () => {
    const all = (await syncSamples(page)).filter(({ at }) => at > settledAt + 200);
    return all.length && all.at(-1).at - all[0].at >= 5000 && all;
  }, '5 s of sound beside pictures');
  assert.ok(worst(samples) <= SYNC_LIMIT_MS, `the sound was ${worst(samples).toFixed(1)} ms off the picture at worst`);
  const end = await stats(page);
  assert.ok(end.audio.insertedMs >= 50, `${end.audio.insertedMs} ms of silence played`);
  connection.stop();
  connection.stopAudio();
  assert.deepEqual(page.errors(), []);
  await page.close();
});

test("a phone without sound: video alone and a note; a phone whose encoder fails: a note, and the stream opens again without sound", async () => {
  const cases = [
    ['disabled', /cannot share its sound \(Android 10 or older\), or it could not capture it/],
    ['error', /^Sound could not be captured/],
  ];
  for (const [reason, note] of cases) {
    const from = peer.connections.length;
    const page = await pageWithSound(address(), true);
    const connection = await peer.connection(from);
    assert.equal(asksSound(connection), true);
    connection.play();
    connection.send(JSON.stringify({ event: 'audio', state: 'unavailable', reason }));
    await waitFor(async () => note.test((await soundState(page)).note), `the note (${reason})`);
    if (reason === 'error') {
      // The scrcpy server exits after this: the page does not wait for it.
      const again = await peer.connection(from + 1);
      assert.equal(asksSound(again), false, again.url);
      again.play();
      await waitForPictures(page, 10, 'pictures without sound');
      assert.match((await soundState(page)).note, note, 'the note stays');
      assert.equal(await page.getAttribute('#sound', 'aria-pressed'), 'true', 'Sound stays on for the next phone');
      again.stop();
    } else {
      await waitForPictures(page, 10, 'pictures without sound');
      assert.equal(peer.connections.length, from + 1, 'the same stream goes on');
    }
    connection.stop();
    assert.deepEqual(page.errors(), []);
    await page.close();
  }
});

// A browser that starts sound only at a click, as Chrome and Firefox do
// (headless chromium starts it at once): a new AudioContext is suspended, and
// resumes only within a click or key press.
function soundNeedsClick() {
  const Native = window.AudioContext;
  window.AudioContext = class extends Native {
    constructor(options) {
      super(options);
      if (!navigator.userActivation.isActive) this.suspend();
    }

    resume() {
      return navigator.userActivation.isActive ? super.resume() : Promise.resolve();
    }
  };
}

test('Sound remembered on after a reload: the stream asks for sound at once, and a click on the page starts it', async () => {
  const from = peer.connections.length;
  const page = await pageWithSound(address(), true, (p) => p.addInitScript(soundNeedsClick));
  const connection = await peer.connection(from);
  assert.equal(asksSound(connection), true);
  connection.play();
  connection.playAudio();
  await waitForPictures(page, 10);
  const waiting = await waitFor(async () => {
    const state = await soundState(page);
    return state.context === 'suspended' && state;
  }, 'a suspended context');
  assert.match(waiting.note, /click the page to start it/);
  assert.equal((await stats(page)).audio.firstHeardAt, null, 'nothing heard before the click');
  await page.click('#status');
  await waitFor(async () => (await stats(page)).audio.firstHeardAt !== null, 'the sound after the click');
  assert.deepEqual(await soundState(page), { on: true, muted: false, volume: 100, gain: 1, context: 'running', note: '' });
  assert.equal(peer.connections.length, from + 1, 'the click opened nothing again');
  connection.stop();
  connection.stopAudio();
  assert.deepEqual(page.errors(), []);
  await page.close();
});

test('mute and volume do not open the stream again; a muted sound keeps no picture waiting; both are remembered', async () => {
  const from = peer.connections.length;
  const page = await pageWithSound(address(), true);
  const connection = await peer.connection(from);
  // Late sound (the pictures are early) makes the pictures wait for it while it is heard.
  connection.play();
  connection.playAudio();
  await waitFor(async () => (await stats(page))?.audio?.firstHeardAt, 'the first sound');
  const waits = () => page.evaluate(() => window.viewerStream().audio.holds.at(-1)?.ms ?? null);
  await waitFor(async () => (await waits()) > 0, 'pictures waiting for their sound');

  await page.click('#mute');
  assert.deepEqual(await soundState(page), { on: true, muted: true, volume: 100, gain: 0, context: 'running', note: '' });
  assert.equal(await page.getAttribute('#mute', 'aria-pressed'), 'true');
  await waitFor(async () => (await waits()) === 0, 'pictures drawn at once');
  await page.click('#mute');
  await page.fill('#volume', '50');
  assert.deepEqual(await soundState(page), { on: true, muted: false, volume: 50, gain: 0.25, context: 'running', note: '' });
  assert.equal(peer.connections.length, from + 1, 'no stream opened again');
  await page.reload();
  const again = await peer.connection(from + 1);
  again.play();
  await waitForPictures(page, 5);
  assert.deepEqual({ ...(await soundState(page)), context: undefined }, { on: true, muted: false, volume: 50, gain: 0.25, context: undefined, note: '' });
  for (const c of [connection, again]) {
    c.stop();
    c.stopAudio();
  }
  assert.deepEqual(page.errors(), []);
  await page.close();
});

test('MSE (an insecure page): the sound is a track of the stream, plays on through a still screen, and the pictures go on after it', async () => {
  const from = peer.connections.length;
  const page = await pageWithSound(insecureAddress(), true);
  const connection = await peer.connection(from);
  connection.play();
  connection.playAudio();
  const playing = await waitForPictures(page, 30);
  assert.equal(playing.player, 'MSE');
  const media = () => page.evaluate(() => {
    const video = document.querySelector('video');
    return { time: video.currentTime, audioBytes: video.webkitAudioDecodedByteCount, muted: video.muted, volume: video.volume };
  });
  const heard = await waitFor(async () => {
    const m = await media();
    return m.audioBytes > 0 && m;
  }, 'decoded sound');
  assert.deepEqual({ muted: heard.muted, volume: heard.volume }, { muted: false, volume: 1 });
  assert.equal((await stats(page)).audio.muxed, true);

  connection.stop();
  const stillAt = (await media()).time;
  // The pictures already in the stream are shown first.
  await waitFor(async () => (await media()).time >= stillAt + 1, 'a second of sound');
  const drawn = (await stats(page)).drawn;
  const still = await waitFor(async () => {
    const m = await media();
    return m.time >= stillAt + 3 && m;
  }, 'three seconds of sound with no pictures');
  assert.ok(still.audioBytes > heard.audioBytes);
  assert.equal((await stats(page)).drawn, drawn, 'no new pictures');
  connection.play();
  const after = await waitForPictures(page, 30, 'pictures after the still screen');
  // Not far behind the newest sound, which came on time: no more than the lag it keeps plus a jump's worth.
  assert.ok(after.audio.lagMs < 1000, `${after.audio.lagMs} ms behind the newest sound`);
  assert.ok(after.audio.placed >= 0.95 * connection.audioSent - 10, `${after.audio.placed} of ${connection.audioSent} packets in the stream`);
  connection.stop();
  connection.stopAudio();
  assert.deepEqual(page.errors(), []);
  await page.close();
});

test('a recording with sound has an h264 and an opus track of the same length', { skip: !hasFfprobe && 'ffprobe is not installed' }, async () => {
  const from = peer.connections.length;
  const page = await pageWithSound(address(), true, (p) => p.addInitScript(() => delete window.showSaveFilePicker));
  const connection = await peer.connection(from);
  connection.play();
  connection.playAudio();
  await waitForPictures(page, 10);
  await page.click('#record');
  const start = connection.audioSent;
  await waitFor(() => connection.audioSent >= start + 150, 'three seconds of sound');
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#record')]);
  const path = join(dir, download.suggestedFilename());
  await download.saveAs(path);
  const { streams } = probeStreams(path);
  assert.deepEqual(streams.map((s) => [s.codec_type, s.codec_name]), [['video', 'h264'], ['audio', 'opus']]);
  const [video, audio] = streams;
  assert.ok(video.duration >= 3 && Math.abs(video.duration - audio.duration) < 0.1, `${video.duration} s of video, ${audio.duration} s of sound`);
  connection.stop();
  connection.stopAudio();
  assert.deepEqual(page.errors(), []);
  await page.close();
});
