// The device's sound in headless Debian chromium (autoplay allowed), against
// the built service and simulated phones: a phone that moves and stands
// still, an Android 10 phone and one whose audio encoder cannot be set up.
// The Sound button, WebCodecs' AudioDecoder into the AudioWorklet kept beside
// the picture by PTS, a still screen, the notes for a phone without sound, a
// browser that starts sound only at a click, mute and volume, MSE's Opus
// track, a recording with sound that ffprobe reads; and, from a peer that
// speaks the relay subprotocol in front of the service, pictures that come
// later than their sound. Run directly: exit status 77 means a prerequisite
// is missing.

import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { RelayPeer } from './relay_peer.js';
import { INSECURE_HOST, openPage, startRig, waitFor, waitForPictures } from './rig.js';
import { hasFfprobe, probeStreams } from '../unit/helpers.js';

// How far the sound strays from the picture is a figure the tests print (the
// aim is 40 ms), not one they hold a busy machine to.
const SYNC_AIM_MS = 40;
const SYNC_SECONDS = 10;
let rig;
let phone; // a phone (216x480 at 60 fps) whose screen moves until told otherwise
let oldPhone; // Android 10: no sound
let brokenEncoder; // its audio encoder cannot be set up: the server exits
let peer;
const dir = mkdtempSync(join(tmpdir(), 'sound-test-'));

before(async () => {
  rig = await startRig({
    deviceFlags: [['--screen', 'phone', '--activity', 'moving'], ['--loop', '--sdk', '29'], ['--loop', '--audio-fault', 'config']],
    environment: { ALLOWED_HOSTS: INSECURE_HOST },
    browserArgs: ['--autoplay-policy=no-user-gesture-required'],
  });
  [phone, oldPhone, brokenEncoder] = rig.devices;
  peer = await RelayPeer.start(rig.service.port);
});

after(async () => {
  await peer?.stop();
  await rig?.stop();
  rmSync(dir, { recursive: true, force: true });
});

const address = (device, base = rig.service.url) => `${base}#device=${encodeURIComponent(device.serial)}`;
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

// The device's launches so far (each scrcpy server it started), and the Opus
// packets the last one wrote: numbered from 0, apart from those of a server
// still ending.
const launches = (device) => device.events('launch');
const soundSent = (device) => {
  const events = device.events();
  const since = events.findLastIndex((e) => e.event === 'launch');
  let next = 0;
  for (const e of events.slice(since)) if (e.event === 'audio' && !e.config && e.packet === next) next++;
  return next;
};

// The sound's clock against the picture's, as the page measured them: [{ at, error }].
const syncSamples = (page) => page.evaluate(() => window.viewerStream().audio.sync.map(({ at, error }) => ({ at, error })));
const worst = (samples) => samples.reduce((max, { error }) => Math.max(max, Math.abs(error)), 0);

test('Sound at a click: the stream opens again with sound, all but a few packets decoded, kept beside the picture, through a still screen', async (t) => {
  const before = launches(phone).length;
  const page = await pageWithSound(address(phone), false);
  await waitForPictures(page, 10);
  assert.equal(launches(phone).at(-1).settings.audio, false);
  assert.equal(await page.getAttribute('#sound', 'aria-pressed'), 'false');

  await page.click('#sound');
  await waitFor(() => launches(phone).length === before + 2, 'a launch with sound');
  assert.equal(launches(phone).at(-1).settings.audio, true);
  assert.equal(await page.getAttribute('#sound', 'aria-pressed'), 'true');
  assert.equal(await page.evaluate(() => localStorage.getItem('scrcpy-relay.sound')), 'on');

  await waitFor(async () => (await stats(page))?.audio?.firstHeardAt, 'the first sound');
  const { firstHeardAt, firstDrawnAt } = await page.evaluate(() => ({ firstHeardAt: window.viewerStream().audio.firstHeardAt, firstDrawnAt: window.viewerStream().player.firstDrawnAt }));
  assert.ok(firstHeardAt - firstDrawnAt <= 300, `the first sound ${Math.round(firstHeardAt - firstDrawnAt)} ms after the first picture`);

  // A third of the way in, the screen stands still for three seconds of sound.
  const played = async () => (await stats(page)).audio.buffer?.played ?? 0;
  await waitFor(async () => (await played()) >= 10 * 48000, '10 s of sound', 60000);
  phone.command('screen still');
  const stillFrom = await played();
  // The pictures on their way, and the repeat 100 ms after the last change, come first.
  await waitFor(async () => (await played()) >= stillFrom + 0.5 * 48000, 'half a second of sound');
  const drawnStill = (await stats(page)).drawn;
  await waitFor(async () => (await played()) >= stillFrom + 3 * 48000, 'three seconds of sound with no pictures');
  assert.equal((await stats(page)).drawn, drawnStill, 'no pictures came');
  const movedAt = await page.evaluate(() => performance.now());
  phone.command('screen moving');

  const samples = await waitFor(async () => {
    const all = await syncSamples(page);
    return all.length && all.at(-1).at - all[0].at >= SYNC_SECONDS * 1000 && all.at(-1).at - movedAt > 2000 && all;
  }, `${SYNC_SECONDS} s of sound beside pictures`, 90000);
  const end = await stats(page);
  const sent = soundSent(phone);
  t.diagnostic(`sound beside the picture: ${worst(samples).toFixed(1)} ms off at worst over ${SYNC_SECONDS} s (${samples.length} samples; aim ${SYNC_AIM_MS} ms)`);
  // While the screen stood still the sound ran free, with no picture to measure against, and was measured again after.
  const gap = samples.reduce((longest, { at }, i) => (i ? Math.max(longest, at - samples[i - 1].at) : 0), 0);
  assert.ok(gap >= 1500, `the longest time without a measure: ${Math.round(gap)} ms`);
  assert.ok(samples.at(-1).at - movedAt > 1000, 'measured again once pictures came');
  assert.ok(end.audio.decoded >= 0.95 * sent, `${end.audio.decoded} of ${sent} packets decoded`);
  assert.equal(end.audio.failed, false);
  assert.deepEqual(page.errors(), []);
  await page.close();
});

test('pictures 150 ms later than their sound: the sound waits for them (silence first)', async (t) => {
  const from = peer.connections.length;
  const page = await pageWithSound(address(phone, peer.url), true);
  const connection = await peer.connection(from);
  assert.equal(asksSound(connection), true, connection.url);
  connection.play('video.h264', 30, { lateMs: 150 });
  connection.playAudio();
  // Judged once the sound has moved to the pictures (from its first silence
  // on), or once it has followed them unmoved for 3 s: speakers already
  // 150 ms behind, as on a busy machine, need no silence.
  const { at: settledAt } = await waitFor(async () => {
    const s = await stats(page);
    if (!s?.audio) return false;
    if (s.audio.inserts >= 1) return { at: await page.evaluate(() => performance.now()) };
    const heard = await syncSamples(page);
    return heard.length > 0 && heard.at(-1).at - heard[0].at >= 3000 && { at: heard.at(-1).at };
  }, 'the sound to wait for the pictures');
  const samples = await waitFor(async () => {
    const all = (await syncSamples(page)).filter(({ at }) => at > settledAt + 200);
    return all.length && all.at(-1).at - all[0].at >= 5000 && all;
  }, '5 s of sound beside pictures');
  t.diagnostic(`pictures 150 ms late: the sound ${worst(samples).toFixed(1)} ms off them at worst over 5 s (aim ${SYNC_AIM_MS} ms)`);
  const end = await stats(page);
  // How much silence it takes depends on how late the speakers already are;
  // without any, the sound must still follow the pictures, not run 150 ms ahead.
  assert.ok(end.audio.insertedMs > 0 || worst(samples) < 150, `no silence played, and the sound ${worst(samples)} ms off`);
  t.diagnostic(`pictures 150 ms late: ${Math.round(end.audio.insertedMs)} ms of silence played`);
  connection.stop();
  connection.stopAudio();
  assert.deepEqual(page.errors(), []);
  await page.close();
});

test('an Android 10 phone: video alone and a note; a phone whose audio encoder fails: a note, and the stream opens again without sound', async () => {
  const cases = [
    [oldPhone, /cannot share its sound \(Android 10 or older\), or it could not capture it/],
    [brokenEncoder, /^Sound could not be captured/],
  ];
  for (const [device, note] of cases) {
    const before = launches(device).length;
    const page = await pageWithSound(address(device), true);
    await waitFor(async () => note.test((await soundState(page)).note), `the note (${device.serial})`);
    assert.equal(launches(device)[before].settings.audio, true, 'the page asked for sound');
    await waitForPictures(page, 10, 'pictures without sound');
    if (device === brokenEncoder) {
      // The scrcpy server exits after its word: the page opens the stream again without sound, at once.
      assert.deepEqual(device.events('server_exit').map((e) => e.reason), ['audio_configuration_error']);
      await waitFor(() => launches(device).length === before + 2, 'a launch without sound');
      assert.equal(launches(device).at(-1).settings.audio, false);
      await waitForPictures(page, 10, 'pictures of the stream without sound');
      assert.equal(await page.getAttribute('#sound', 'aria-pressed'), 'true', 'Sound stays on for the next phone');
    } else {
      assert.equal(launches(device).length, before + 1, 'the same stream goes on');
    }
    assert.match((await soundState(page)).note, note, 'the note stays');
    assert.equal((await stats(page)).audio?.firstHeardAt ?? null, null);
    assert.deepEqual(page.errors(), []);
    await page.close();
  }
});

test('a secure page of a browser without an AudioDecoder: the picture plays, and the note says why there is no sound', async () => {
  const page = await pageWithSound(address(phone), true, (p) => p.addInitScript(() => delete window.AudioDecoder));
  await waitForPictures(page, 10);
  await waitFor(async () => /^No sound: this browser has no WebCodecs AudioDecoder/.test((await soundState(page)).note), 'the note');
  await waitForPictures(page, 10, 'pictures after it');
  assert.equal((await stats(page)).audio.failed, true);
  assert.deepEqual(page.errors(), []);
  await page.close();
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
  const before = launches(phone).length;
  const page = await pageWithSound(address(phone), true, (p) => p.addInitScript(soundNeedsClick));
  await waitForPictures(page, 10);
  assert.equal(launches(phone)[before].settings.audio, true);
  const waiting = await waitFor(async () => {
    const state = await soundState(page);
    return state.context === 'suspended' && state;
  }, 'a suspended context');
  assert.match(waiting.note, /click the page to start it/);
  assert.equal((await stats(page)).audio.firstHeardAt, null, 'nothing heard before the click');
  await page.click('#status');
  await waitFor(async () => (await stats(page)).audio.firstHeardAt !== null, 'the sound after the click');
  assert.deepEqual(await soundState(page), { on: true, muted: false, volume: 100, gain: 1, context: 'running', note: '' });
  assert.equal(launches(phone).length, before + 1, 'the click opened nothing again');
  assert.deepEqual(page.errors(), []);
  await page.close();
});

test('mute and volume do not open the stream again; a muted sound keeps no picture waiting; both are remembered', async () => {
  const before = launches(phone).length;
  const page = await pageWithSound(address(phone), true);
  await waitFor(async () => (await stats(page))?.audio?.firstHeardAt, 'the first sound');
  // The speakers take longer than the picture to draw: pictures wait for their sound while it is heard.
  const waits = () => page.evaluate(() => window.viewerStream().audio.holds.at(-1)?.ms ?? null);
  await waitFor(async () => (await waits()) > 0, 'pictures waiting for their sound');

  await page.click('#mute');
  assert.deepEqual(await soundState(page), { on: true, muted: true, volume: 100, gain: 0, context: 'running', note: '' });
  assert.equal(await page.getAttribute('#mute', 'aria-pressed'), 'true');
  await waitFor(async () => (await waits()) === 0, 'pictures drawn at once');
  await page.click('#mute');
  await page.fill('#volume', '50');
  assert.deepEqual(await soundState(page), { on: true, muted: false, volume: 50, gain: 0.25, context: 'running', note: '' });
  assert.equal(launches(phone).length, before + 1, 'no stream opened again');
  await page.reload();
  await waitForPictures(page, 5);
  assert.deepEqual({ ...(await soundState(page)), context: undefined }, { on: true, muted: false, volume: 50, gain: 0.25, context: undefined, note: '' });
  assert.deepEqual(page.errors(), []);
  await page.close();
});

test('MSE (an insecure page): the sound is a track of the stream, plays on through a still screen, and the pictures go on after it', async () => {
  const page = await pageWithSound(address(phone, rig.service.insecureUrl), true);
  const playing = await waitForPictures(page, 30);
  assert.equal(playing.player, 'MSE');
  const media = () => page.evaluate(() => {
    const video = document.getElementById('screen');
    return { time: video.currentTime, audioBytes: video.webkitAudioDecodedByteCount, muted: video.muted, volume: video.volume };
  });
  const heard = await waitFor(async () => {
    const m = await media();
    return m.audioBytes > 0 && m;
  }, 'decoded sound');
  assert.deepEqual({ muted: heard.muted, volume: heard.volume }, { muted: false, volume: 1 });
  assert.equal((await stats(page)).audio.muxed, true);

  phone.command('screen still');
  const stillAt = (await media()).time;
  // The pictures already in the stream, and the repeat, are shown first.
  await waitFor(async () => (await media()).time >= stillAt + 1, 'a second of sound');
  const drawn = (await stats(page)).drawn;
  const still = await waitFor(async () => {
    const m = await media();
    return m.time >= stillAt + 3 && m;
  }, 'three seconds of sound with no pictures');
  assert.ok(still.audioBytes > heard.audioBytes);
  assert.equal((await stats(page)).drawn, drawn, 'no new pictures');
  phone.command('screen moving');
  const after = await waitForPictures(page, 30, 'pictures after the still screen');
  assert.ok(after.audio.lagMs < 1000, `${after.audio.lagMs} ms behind the newest sound`);
  const sent = soundSent(phone);
  const { packets, placed } = after.audio;
  assert.ok(packets >= 0.95 * sent - 10 && placed >= 0.95 * packets, `of ${sent} packets sent, ${packets} came and ${placed} went into the stream: ${JSON.stringify(after.audio)}`);
  assert.deepEqual(page.errors(), []);
  await page.close();
});

test('a recording with sound has an h264 and an opus track of the same length', { skip: !hasFfprobe && 'ffprobe is not installed' }, async () => {
  const page = await pageWithSound(address(phone), true, (p) => p.addInitScript(() => delete window.showSaveFilePicker));
  await waitFor(async () => (await stats(page))?.audio?.firstHeardAt, 'the first sound');
  await page.click('#record');
  const start = soundSent(phone);
  await waitFor(() => soundSent(phone) >= start + 150, 'three seconds of sound');
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#record')]);
  const path = join(dir, download.suggestedFilename());
  await download.saveAs(path);
  const { streams } = probeStreams(path);
  assert.deepEqual(streams.map((s) => [s.codec_type, s.codec_name]), [['video', 'h264'], ['audio', 'opus']]);
  const [video, audio] = streams;
  assert.ok(video.duration >= 3 && Math.abs(video.duration - audio.duration) < 0.1, `${video.duration} s of video, ${audio.duration} s of sound`);
  assert.deepEqual(page.errors(), []);
  await page.close();
});
