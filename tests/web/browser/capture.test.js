// Recording and screenshots in headless Debian chromium against the built
// service, the real ADB server and the simulated device: the files the page
// saves are read by ffprobe (Debian's ffmpeg) and played by the browser.
// Run directly: exit status 77 means a prerequisite is missing.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { openPage, startRig, waitFor, waitForPictures } from './rig.js';

const CLIP = { width: 480, height: 272 };
let rig;
let device;
let page;
const dir = mkdtempSync(join(tmpdir(), 'capture-test-'));

before(async () => {
  rig = await startRig();
  [device] = rig.devices;
  // Recordings as downloads, as in a browser that lets no page write a file.
  page = await openPage(rig.browser);
  await page.addInitScript(() => delete window.showSaveFilePicker);
  await page.goto(`${rig.service.url}#device=${encodeURIComponent(device.serial)}`);
  await waitForPictures(page, 5);
});

after(async () => {
  await rig?.stop();
  rmSync(dir, { recursive: true, force: true });
});

function probe(path) {
  const run = spawnSync('ffprobe', ['-v', 'error', '-count_frames', '-show_entries',
    'stream=codec_name,width,height,nb_read_frames:format=duration', '-of', 'json', path], { encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
  const { streams: [stream], format } = JSON.parse(run.stdout);
  return { codec: stream.codec_name, width: stream.width, height: stream.height, frames: Number(stream.nb_read_frames), duration: Number(format.duration) };
}

// Each picture of a file: its time in seconds and whether it is a key picture.
function probePackets(path) {
  const run = spawnSync('ffprobe', ['-v', 'error', '-show_entries', 'packet=pts_time,flags', '-of', 'json', path], { encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
  return JSON.parse(run.stdout).packets.map((p) => ({ time: Number(p.pts_time), key: p.flags.startsWith('K') }));
}

// Saves the next download the action starts; gives its suggested name and
// path. Two files of a second have one name, so each is kept under a number.
let downloads = 0;
async function download(p, action) {
  const [file] = await Promise.all([p.waitForEvent('download'), action()]);
  const path = join(dir, `${++downloads}-${file.suggestedFilename()}`);
  await file.saveAs(path);
  return { name: file.suggestedFilename(), path };
}

// Files are named after the device's model (here the simulated device's), and the time.
const fileStem = (model) => `${model.replace(/\s+/g, '-')}_\\d{4}-\\d\\d-\\d\\d_\\d\\d-\\d\\d-\\d\\d`;
const MODEL = 'SimPhone';

// Plays a file in a page of its own to its end; gives what the video element says.
async function playInBrowser(path) {
  const player = await openPage(rig.browser);
  const base64 = readFileSync(path).toString('base64');
  const result = await player.evaluate(async (data) => {
    const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
    const video = document.createElement('video');
    video.muted = true;
    video.src = URL.createObjectURL(new Blob([bytes], { type: 'video/mp4' }));
    document.body.append(video);
    await new Promise((resolve, reject) => {
      video.onloadedmetadata = resolve;
      video.onerror = () => reject(new Error(`the video does not load: ${video.error?.message}`));
    });
    video.playbackRate = 4;
    await video.play();
    await new Promise((resolve) => (video.onended = resolve));
    return { width: video.videoWidth, height: video.videoHeight, duration: video.duration, frames: video.getVideoPlaybackQuality().totalVideoFrames };
  }, base64);
  await player.close();
  return result;
}

test('a 3-second recording: saved as the device and the time, ffprobe reads it right, the browser plays it', async () => {
  const record = page.locator('#record');
  assert.equal(await record.textContent(), 'Record');
  // When the page takes each click of the button, before the button's own handler.
  await page.evaluate(() => {
    window.recordClicks = [];
    document.getElementById('record').addEventListener('click', () => window.recordClicks.push(performance.timeOrigin + performance.now()), { capture: true });
  });
  assert.equal(await page.isHidden('#recording'), true);
  await record.click();
  assert.equal(await record.textContent(), 'Stop');
  // The red dot and the running time, from 0:00.
  assert.equal(await page.isVisible('#recording .dot'), true);
  const time = () => page.textContent('#recording .time');
  assert.match(await time(), /^0:0[01]$/);
  // Three seconds of pictures at the clip's 30 fps.
  await waitForPictures(page, 90, 'three seconds of pictures');
  await waitFor(async () => /^0:0[2-9]$/.test(await time()), 'the running time');
  const file = await download(page, () => record.click());
  assert.equal(await record.textContent(), 'Record');
  assert.equal(await page.isHidden('#recording'), true);
  assert.match(file.name, new RegExp(`^${fileStem(MODEL)}\\.mp4$`));
  const probed = probe(file.path);
  assert.deepEqual({ codec: probed.codec, width: probed.width, height: probed.height }, { codec: 'h264', ...CLIP });
  // The file begins at once, with the last key picture that arrived before the
  // click (one every 30 pictures; the page's picture n is the device's frame
  // n), and holds every picture from there to the stop, each at its arrival
  // time, the last one lasting until the stop.
  const [startedAt, stoppedAt] = await page.evaluate(() => window.recordClicks);
  const events = device.events();
  const writes = new Map(events.slice(events.findLastIndex((e) => e.event === 'launch'))
    .filter((e) => e.event === 'video' && !e.config).map((e) => [e.frame, e]));
  const arrived = (await page.evaluate(() => window.viewerTimeline())).filter((t) => t.arrivedAt < stoppedAt);
  const first = arrived.findLastIndex((t) => t.arrivedAt <= startedAt && writes.get(t.picture).key);
  assert.ok(first >= 0 && arrived.length - first > 90, `the last key picture before the click: ${first}`);
  const recorded = arrived.slice(first);
  const packets = probePackets(file.path);
  assert.deepEqual(packets.map((p) => p.key), recorded.map((t) => writes.get(t.picture).key), 'the key pictures of the file');
  const offTime = Math.max(...packets.map((p, i) => Math.abs(p.time - (recorded[i].arrivedAt - recorded[0].arrivedAt) / 1000)));
  assert.ok(offTime < 0.001, `a picture lies ${offTime} s off its arrival`);
  assert.ok(Math.abs(probed.duration - (stoppedAt - recorded[0].arrivedAt) / 1000) < 0.01, `duration ${probed.duration} s`);
  // Arrival times keep the device's pace (on a busy machine below the clip's
  // 30 fps: a late picture shifts the device's schedule), give or take the
  // bunching of a busy machine's network and page: a few pictures' worth.
  const written = writes.get(recorded.at(-1).picture).ts - writes.get(recorded[0].picture).ts;
  assert.ok(Math.abs(packets.at(-1).time - written) <= 6 / 30, `the pictures span ${packets.at(-1).time} s in the file, ${written} s on the device`);
  const played = await playInBrowser(file.path);
  assert.deepEqual({ width: played.width, height: played.height }, CLIP);
  assert.ok(Math.abs(played.duration - probed.duration) < 0.05, `the browser says ${played.duration} s`);
  assert.ok(played.frames >= probed.frames - 2, `the browser played ${played.frames} of ${probed.frames} frames`);
});

test('a rotation while recording saves the file so far and goes on in a new one', async () => {
  const record = page.locator('#record');
  await record.click();
  await waitForPictures(page, 45, 'a key picture and more');
  const first = await download(page, () => page.click('button[data-action="rotate"]'));
  await waitFor(async () => (await page.evaluate(() => window.viewerStats())).width === CLIP.height, 'the portrait picture');
  await waitForPictures(page, 30, 'portrait pictures');
  const second = await download(page, () => record.click());
  const [landscape, portrait] = [probe(first.path), probe(second.path)];
  assert.deepEqual([landscape.width, landscape.height, portrait.width, portrait.height], [480, 272, 272, 480]);
  assert.ok(landscape.frames >= 10 && portrait.frames >= 25, `${landscape.frames} and ${portrait.frames} frames`);
  for (const [name, file] of [['landscape', first], ['portrait', second]]) {
    assert.match(file.name, new RegExp(`^${fileStem(MODEL)}\\.mp4$`), name);
  }
  // Back to landscape for the tests after this one.
  device.command('rotate');
  await waitFor(async () => (await page.evaluate(() => window.viewerStats())).width === CLIP.width, 'the landscape picture again');
});

test('where the browser lets the page write a file, the recording goes to the file picked, written as it goes', async () => {
  // The picker picks a file of the page's own private file system.
  const other = await openPage(rig.browser);
  await other.addInitScript(() => {
    window.showSaveFilePicker = async ({ suggestedName }) => {
      window.pickedName = suggestedName;
      const root = await navigator.storage.getDirectory();
      return root.getFileHandle('recording.mp4', { create: true });
    };
    window.writtenBytes = 0;
    const write = FileSystemWritableFileStream.prototype.write;
    FileSystemWritableFileStream.prototype.write = function (data) {
      window.writtenBytes += data.byteLength ?? 0;
      return write.call(this, data);
    };
  });
  await other.goto(`${rig.service.url}#device=${encodeURIComponent(device.serial)}`);
  await waitForPictures(other, 5);
  await other.click('#record');
  await waitFor(async () => (await other.textContent('#record')) === 'Stop', 'the recording');
  await waitForPictures(other, 60, 'two seconds of pictures');
  // Written while it records, not kept until the stop.
  await waitFor(() => other.evaluate(() => window.writtenBytes > 200000), 'writes to the file while recording');
  await other.click('#record');
  const base64 = await waitFor(() => other.evaluate(async () => {
    const file = await (await (await navigator.storage.getDirectory()).getFileHandle('recording.mp4')).getFile();
    if (!file.size) return null;
    const bytes = new Uint8Array(await file.arrayBuffer());
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    return btoa(text);
  }), 'the file closed');
  const path = join(dir, 'picked.mp4');
  writeFileSync(path, Buffer.from(base64, 'base64'));
  assert.match(await other.evaluate(() => window.pickedName), new RegExp(`^${fileStem(MODEL)}\\.mp4$`));
  const probed = probe(path);
  const packets = probePackets(path);
  assert.deepEqual({ codec: probed.codec, width: probed.width, height: probed.height, firstKey: packets[0].key }, { codec: 'h264', ...CLIP, firstKey: true });
  assert.ok(probed.frames >= 60, `${probed.frames} frames`);
  // The length written over the placeholder at the end: the last picture's end.
  assert.ok(Math.abs(probed.duration - packets.at(-1).time) < 0.5 && probed.duration > 2, `duration ${probed.duration} s, last picture at ${packets.at(-1).time} s`);
  assert.deepEqual(other.errors(), []);
  await other.close();
});

// Width and height from a PNG's IHDR chunk.
const pngSize = (bytes) => ({ width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20) });

test('a screenshot is a PNG of the picture at the video size, on both paths', async () => {
  for (const [name, url] of [['WebCodecs', rig.service.url], ['MSE', rig.service.insecureUrl]]) {
    const other = name === 'WebCodecs' ? page : await openPage(rig.browser, `${url}#device=${encodeURIComponent(device.serial)}`);
    const { player } = await waitForPictures(other, 5);
    assert.equal(player, name);
    const file = await download(other, () => other.click('#screenshot'));
    assert.match(file.name, new RegExp(`^${fileStem(MODEL)}\\.png$`), name);
    const bytes = readFileSync(file.path);
    assert.equal(bytes.subarray(0, 8).toString('hex'), '89504e470d0a1a0a', name);
    assert.deepEqual(pngSize(bytes), CLIP, name);
    // The test pattern does not compress to a blank picture's few hundred bytes.
    assert.ok(bytes.length > 20000, `${name}: ${bytes.length} bytes`);
    assert.deepEqual(other.errors(), [], name);
    if (other !== page) await other.close();
  }
});
