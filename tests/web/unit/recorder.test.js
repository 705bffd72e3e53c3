import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, test } from 'node:test';

import { AccessUnitAssembler } from '../../../web/access_units.js';
import { Recorder } from '../../../web/recorder.js';
import { clipUnits, decodeErrors, hasFfprobe, opusPackets, packetTimes, probe, probeStreams } from './helpers.js';

const dir = mkdtempSync(join(tmpdir(), 'recorder-test-'));
after(() => rmSync(dir, { recursive: true, force: true }));

// The chunks of clips as the stream gives them, one after the other.
function chunksOf(...names) {
  const assembler = new AccessUnitAssembler();
  return names.flatMap((name) => clipUnits(name).flatMap((unit) => assembler.push(unit)));
}

// Records chunks arriving at the given times (ms), from chunk `from` on, stops
// at `stopAt`. inPlace: each file is written as a file on disk is (a
// placeholder initialisation segment first, the real one over it at the end);
// else as one kept in the page (the real one in front at the end).
async function record(chunks, times, { from = 0, stopAt, inPlace = false, limit = Infinity, sound = [] }) {
  const files = [];
  const recorder = new Recorder(({ startedAt }) => {
    const parts = [];
    return {
      inPlace,
      limit,
      write: (bytes) => parts.push(bytes),
      finish: (info) => {
        let bytes = Buffer.concat(parts);
        if (inPlace) {
          assert.equal(info.init.length, parts[0].length, 'the initialisation segment keeps its size');
          Buffer.from(info.init).copy(bytes, 0);
        } else {
          bytes = Buffer.concat([info.init, bytes]);
        }
        files.push({ ...info, startedAt, bytes });
      },
    };
  });
  // Pictures and sound ({ at, packet }) in the order they arrive.
  const events = [...chunks.map((chunk, i) => ({ at: times[i], chunk, i })), ...sound].sort((a, b) => a.at - b.at);
  for (const event of events) {
    if (event.packet) recorder.pushAudio(event.packet);
    else if (event.i >= from) recorder.push(event.chunk, event.at, Boolean(event.chunk.redo));
  }
  const stopped = recorder.stop(stopAt);
  return files.map((file, n) => {
    const path = join(dir, `${n}-${Math.random().toString(36).slice(2)}.mp4`);
    writeFileSync(path, file.bytes);
    return { ...file, path, stopped };
  });
}

// 30 pictures a second with a few milliseconds of jitter, from t = 1000 ms.
const arrivals = (count) => Array.from({ length: count }, (_, i) => 1000 + i * (1000 / 30) + ((i * 7) % 5));
const near = (actual, expected, what) => assert.ok(Math.abs(actual - expected) < 0.0005, `${what}: ${actual} is not ${expected}`);

for (const inPlace of [false, true]) {
  test(`a recording starts at the first key picture; each picture lasts until the next arrives, the last until the stop (${inPlace ? 'written in place' : 'kept in the page'})`, { skip: !hasFfprobe && 'ffprobe is not installed' }, async () => {
    const chunks = chunksOf('video.h264');
    const times = arrivals(chunks.length);
    const stopAt = times[89] + 20;
    // Given pictures from 10 on: the file begins with the key picture 30.
    const [file, ...more] = await record(chunks, times, { from: 10, stopAt, inPlace });
    assert.equal(more.length, 0);
    assert.equal(file.pictures, 60);
    assert.equal(file.next, 'stop');
    assert.equal(file.startedAt.getTime(), Math.trunc(performance.timeOrigin + times[30]));
    const seconds = (stopAt - times[30]) / 1000;
    near(file.duration, seconds, 'duration');
    const probed = probe(file.path);
    assert.deepEqual({ ...probed, duration: undefined, format_duration: undefined },
      { codec_name: 'h264', profile: 'Constrained Baseline', width: 480, height: 272, nb_read_frames: '60', duration: undefined, format_duration: undefined });
    near(Number(probed.duration), seconds, 'ffprobe duration');
    // Each picture at its arrival; the last one's duration makes up the total above.
    packetTimes(file.path).forEach(({ pts }, i) => near(pts, (times[30 + i] - times[30]) / 1000, `picture ${i}`));
    assert.equal(decodeErrors(file.path), '');
  });
}

test('a file past its size limit ends at the next key picture; the next one goes on from there', { skip: !hasFfprobe && 'ffprobe is not installed' }, async () => {
  const chunks = chunksOf('video.h264');
  const times = arrivals(chunks.length);
  // A limit that the first picture passes: every key picture begins a file.
  const files = await record(chunks, times, { stopAt: times[89] + 20, limit: 1 });
  assert.deepEqual(files.map((f) => [f.pictures, f.next, probe(f.path).nb_read_frames, decodeErrors(f.path)]),
    [[30, 'size', '30', ''], [30, 'size', '30', ''], [30, 'stop', '30', '']]);
  near(files[0].duration, (times[30] - times[0]) / 1000, 'first file');
  assert.equal(files[1].startedAt.getTime(), Math.trunc(performance.timeOrigin + times[30]));
});

test('a rotation ends the file; the next one starts with the new size', { skip: !hasFfprobe && 'ffprobe is not installed' }, async () => {
  const chunks = chunksOf('video.h264', 'video_portrait.h264');
  const times = arrivals(chunks.length);
  const files = await record(chunks, times, { stopAt: times.at(-1) + 33 });
  assert.deepEqual(files.map((f) => {
    const { width, height, nb_read_frames: frames } = probe(f.path);
    return { width, height, frames, pictures: f.pictures, errors: decodeErrors(f.path) };
  }), [
    { width: 480, height: 272, frames: '90', pictures: 90, errors: '' },
    { width: 272, height: 480, frames: '90', pictures: 90, errors: '' },
  ]);
  // The last landscape picture lasts until the first portrait one arrived.
  near(files[0].duration, (times[90] - times[0]) / 1000, 'first file');
  assert.equal(files[1].startedAt.getTime(), Math.trunc(performance.timeOrigin + times[90]));
  assert.deepEqual(files.map((f) => f.next), ['rotation', 'stop']);
});

test('a first picture sent again whole replaces its first try', { skip: !hasFfprobe && 'ffprobe is not installed' }, async () => {
  const chunks = chunksOf('video_slices.h264');
  assert.equal(chunks[1].redo, true);
  const [file] = await record(chunks, arrivals(chunks.length), { stopAt: 5000 });
  assert.equal(file.pictures, 30);
  assert.equal(probe(file.path).nb_read_frames, '30');
  assert.equal(decodeErrors(file.path), '');
});

test('no key picture since the start: stopping makes no file', async () => {
  const chunks = chunksOf('video.h264');
  const files = await record(chunks.slice(0, 30), arrivals(30), { from: 1, stopAt: 5000 });
  assert.deepEqual(files, []);
  const recorder = new Recorder(() => assert.fail('no file'));
  assert.equal(recorder.stop(0), false);
});

// The device's clock: pictures 30 a second on it, each arriving after a
// network delay that varies (5 to 45 ms); the sound's packets are 20 ms
// apart on it and arrive 5 ms after their PTS (a config packet first).
const DEVICE_US = 7_000_000_000;
const pictureTimes = (count) => Array.from({ length: count }, (_, i) => 1000 + i * (1000 / 30) + 5 + ((i * 13) % 41));
const withPts = (chunks) => chunks.map((chunk, i) => ({ ...chunk, pts: DEVICE_US + Math.round((1000 + i * (1000 / 30)) * 1000) }));
function soundFrom(fromMs, toMs, skip = () => false) {
  const { head, packets } = opusPackets();
  const events = [{ at: fromMs, packet: { config: true, pts: 0, payload: head } }];
  for (let n = 0, t = fromMs; t < toMs; n++, t += 20) {
    if (!skip(n)) events.push({ at: t + 5, packet: { config: false, pts: DEVICE_US + t * 1000, payload: packets[n % packets.length] } });
  }
  return events;
}

for (const inPlace of [false, true]) {
  test(`with sound: an opus track beside the video, both timed by their PTS, of the same length (${inPlace ? 'written in place' : 'kept in the page'})`, { skip: !hasFfprobe && 'ffprobe is not installed' }, async () => {
    const times = pictureTimes(90);
    const chunks = withPts(chunksOf('video.h264'));
    const stopAt = times[89] + 30;
    const [file] = await record(chunks, times, { stopAt, inPlace, sound: soundFrom(900, stopAt) });
    const { streams } = probeStreams(file.path);
    assert.deepEqual(streams.map((s) => [s.codec_type, s.codec_name, s.nb_read_frames]), [['video', 'h264', 90], ['audio', 'opus', streams[1].nb_read_frames]]);
    const [video, audio] = streams;
    assert.ok(Math.abs(video.duration - audio.duration) < 0.1, `${video.duration} s of video, ${audio.duration} s of sound`);
    // The stop on the device's clock, by the first picture's arrival and PTS.
    near(file.duration, (stopAt - times[0]) / 1000, 'the video lasts until the stop');
    assert.ok(Math.abs(file.audio - audio.duration) < 0.001 && audio.start_time < 0.021, `the sound from the start: ${audio.start_time} s`);
    // Each picture at its PTS, not at its arrival.
    packetTimes(file.path).forEach(({ pts }, i) => near(pts, (chunks[i].pts - chunks[0].pts) / 1e6, `picture ${i}`));
    assert.equal(decodeErrors(file.path), '');
  });
}

test('with sound: a gap in the sound is filled with silence, sound from before the file is not in it; each file of a rotation has its sound', { skip: !hasFfprobe && 'ffprobe is not installed' }, async () => {
  const times = pictureTimes(180);
  const chunks = withPts(chunksOf('video.h264', 'video_portrait.h264'));
  const stopAt = times[179] + 30;
  // Half a second of the device's sound lost, in the first file.
  const files = await record(chunks, times, { stopAt, sound: soundFrom(500, stopAt, (n) => n >= 60 && n < 85) });
  assert.deepEqual(files.map((f) => f.next), ['rotation', 'stop']);
  for (const file of files) {
    const [video, audio] = probeStreams(file.path).streams;
    assert.equal(audio?.codec_name, 'opus');
    assert.ok(Math.abs(video.duration - audio.duration) < 0.1, `${video.duration} s of video, ${audio.duration} s of sound`);
    assert.ok(audio.start_time < 0.021, `the sound from the start: ${audio.start_time} s`);
    assert.equal(decodeErrors(file.path), '');
  }
});

test("without the sound's config packet before its key picture, a file has no sound track", { skip: !hasFfprobe && 'ffprobe is not installed' }, async () => {
  const times = pictureTimes(90);
  const chunks = withPts(chunksOf('video.h264'));
  const sound = soundFrom(1100, times[89]);
  sound[0].at = 2000; // the config packet after the first key picture
  const [file] = await record(chunks, times, { stopAt: times[89] + 30, sound });
  assert.equal(file.audio, null);
  assert.deepEqual(probeStreams(file.path).streams.map((s) => s.codec_name), ['h264']);
});
