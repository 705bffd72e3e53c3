import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';

import { spawnSync } from 'node:child_process';

import { AccessUnitAssembler } from '../../../web/access_units.js';
import { audioSegment, avcC, initSegment, mediaSegment, mimeType } from '../../../web/mp4.js';
import { SILENCE_PACKET, parseOpusHead } from '../../../web/opus.js';
import { clipUnits, decodeErrors, fromHex, hasFfprobe, opusPackets, probe, probeStreams, toHex } from './helpers.js';

// Expected boxes written out field by field: size, type, payload.
const ascii = (text) => Buffer.from(text).toString('hex');
const box = (type, ...fields) => {
  const payload = fields.join('');
  return (payload.length / 2 + 8).toString(16).padStart(8, '0') + ascii(type) + payload;
};
const u32 = (n) => n.toString(16).padStart(8, '0');
const MATRIX = '00010000' + '00000000' + '00000000' + '00000000' + '00010000' + '00000000' + '00000000' + '00000000' + '40000000';
const zeros = (bytes) => '00'.repeat(bytes);

const [SPS, PPS] = clipUnits('video.h264');
const nal = (unit) => toHex(unit.subarray(4));

test('the initialisation segment, byte for byte', () => {
  const duration = 3 * 90000;
  const expectedAvcC = box('avcC', '01', '42c015', 'ff', 'e1', '0018', nal(SPS), '01', '0004', nal(PPS));
  const avc1 = box('avc1', zeros(6), '0001', zeros(16), '01e0', '0110', '00480000', '00480000', zeros(4), '0001', zeros(32),
    '0018', 'ffff', expectedAvcC);
  const expected =
    box('ftyp', ascii('isom'), '00000200', ascii('isom'), ascii('iso6'), ascii('avc1'), ascii('mp41')) +
    box('moov',
      box('mvhd', '00000000', zeros(8), u32(90000), u32(duration), '00010000', '0100', zeros(10), MATRIX, zeros(24), u32(2)),
      box('trak',
        box('tkhd', '00000003', zeros(8), u32(1), zeros(4), u32(duration), zeros(8), '0000', '0000', '0000', zeros(2), MATRIX,
          '01e00000', '01100000'),
        box('mdia',
          box('mdhd', '00000000', zeros(8), u32(90000), u32(duration), '55c4', '0000'),
          box('hdlr', '00000000', zeros(4), ascii('vide'), zeros(12), ascii('VideoHandler'), '00'),
          box('minf',
            box('vmhd', '00000001', zeros(8)),
            box('dinf', box('dref', '00000000', u32(1), box('url ', '00000001'))),
            box('stbl',
              box('stsd', '00000000', u32(1), avc1),
              box('stts', '00000000', u32(0)),
              box('stsc', '00000000', u32(0)),
              box('stsz', '00000000', u32(0), u32(0)),
              box('stco', '00000000', u32(0)))))),
      box('mvex',
        box('mehd', '00000000', u32(duration)),
        box('trex', '00000000', u32(1), u32(1), u32(0), u32(0), u32(0))));
  assert.equal(toHex(initSegment({ sps: SPS, pps: [PPS], duration })), expected);

  // Live: no duration anywhere, and no mehd, so players take it as endless.
  const live = toHex(initSegment({ sps: SPS, pps: [PPS] }));
  assert.equal(live.length, expected.length - 32);
  assert.ok(!live.includes(ascii('mehd')));
  assert.ok(live.includes(box('mdhd', '00000000', zeros(8), u32(90000), u32(0), '55c4', '0000')));
});

test('avcC: start codes optional, several PPS, and the High profile fields', () => {
  const pps2 = fromHex('0000000168ce3c81');
  assert.equal(toHex(avcC(SPS.subarray(4), [PPS, pps2])),
    box('avcC', '01', '42c015', 'ff', 'e1', '0018', nal(SPS), '02', '0004', nal(PPS), '0004', '68ce3c81'));
  // High 4:2:2 10-bit (x264): chroma_format_idc 2 and both bit depths 10, then no SPS extensions.
  const high = fromHex('677a000db6cd94171be589c044000003000400000300f03c50a658');
  assert.equal(toHex(avcC(high, [PPS])),
    box('avcC', '01', '7a000d', 'ff', 'e1', u32(high.length).slice(4), toHex(high), '01', '0004', nal(PPS), 'fe', 'fa', 'fa', '00'));
});

test('a media segment: one picture with its decode time, duration, size and flags', () => {
  const units = [fromHex('0000000165aabbcc'), fromHex('00000001650102')];
  const cases = [
    ['key picture', { sequence: 1, decodeTime: 0, duration: 3000, key: true }, '00000000' + '00000000', '02000000'],
    ['delta picture past 2^32 ticks', { sequence: 0x01020304, decodeTime: 2 ** 32 + 5, duration: 1, key: false }, '00000001' + '00000005', '01010000'],
  ];
  for (const [name, picture, decodeTime, flags] of cases) {
    const trun = box('trun', '00000701', u32(1), u32(100 + 8), u32(picture.duration), u32(4 + 4 + 4 + 3), flags);
    const expected =
      box('moof',
        box('mfhd', '00000000', u32(picture.sequence)),
        box('traf',
          box('tfhd', '00020000', u32(1)),
          box('tfdt', '01000000', decodeTime),
          trun)) +
      box('mdat', '00000004', '65aabbcc', '00000003', '650102');
    assert.equal(toHex(mediaSegment({ ...picture, units })), expected, name);
  }
});

// The pictures the assembler makes of a clip; one sent again whole replaces its first try.
function pictures(name) {
  const assembler = new AccessUnitAssembler();
  const result = [];
  for (const unit of clipUnits(name)) {
    for (const chunk of assembler.push(unit)) {
      if (chunk.redo) result.pop();
      result.push(chunk);
    }
  }
  return result;
}

test('the clips muxed picture by picture: ffprobe reads them, ffmpeg decodes them without an error', { skip: !hasFfprobe && 'ffprobe is not installed' }, () => {
  const dir = mkdtempSync(join(tmpdir(), 'mp4-test-'));
  try {
    for (const [name, seconds] of [['video.h264', 3], ['video_slices.h264', 1]]) {
      const [first, ...rest] = pictures(name);
      const parts = [initSegment({ sps: first.parameterSets[0], pps: first.parameterSets.slice(1), duration: seconds * 90000 })];
      [first, ...rest].forEach((picture, i) => {
        parts.push(mediaSegment({ sequence: i + 1, decodeTime: i * 3000, duration: 3000, key: picture.key, units: picture.units }));
      });
      const file = join(dir, `${name}.mp4`);
      writeFileSync(file, Buffer.concat(parts));
      assert.deepEqual(probe(file), {
        codec_name: 'h264', profile: 'Constrained Baseline', width: 480, height: 272,
        nb_read_frames: String(seconds * 30), duration: `${seconds}.000000`, format_duration: `${seconds}.000000`,
      }, name);
      assert.equal(decodeErrors(file), '', name);
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('a recording past 13 h 15 min: 64-bit durations, which ffprobe reads', { skip: !hasFfprobe && 'ffprobe is not installed' }, () => {
  const dir = mkdtempSync(join(tmpdir(), 'mp4-test-'));
  try {
    const [first, second] = pictures('video.h264');
    const end = 14 * 3600 * 90000; // past 2^32 ticks
    const cases = [
      ['long enough to need them', { duration: end }],
      ['written as it goes, the same size whatever the duration', { duration: end, long: true }],
    ];
    assert.equal(initSegment({ sps: SPS, pps: [PPS], long: true }).length, initSegment({ sps: SPS, pps: [PPS], duration: end }).length);
    for (const [name, options] of cases) {
      const file = join(dir, 'long.mp4');
      // A key picture, then one that lasts until the fourteenth hour.
      writeFileSync(file, Buffer.concat([
        initSegment({ sps: SPS, pps: [PPS], ...options }),
        mediaSegment({ sequence: 1, decodeTime: 0, duration: 3000, key: true, units: first.units }),
        mediaSegment({ sequence: 2, decodeTime: 3000, duration: end - 3000, key: false, units: second.units }),
      ]));
      const probed = probe(file);
      assert.equal(Number(probed.format_duration), 14 * 3600, name);
      assert.equal(probed.nb_read_frames, '2', name);
    }
    // Short ones keep the 32-bit boxes.
    assert.equal(initSegment({ sps: SPS, pps: [PPS], duration: 2 ** 32 - 1 })[48], 0);
    assert.equal(initSegment({ sps: SPS, pps: [PPS], duration: 2 ** 32 })[48], 1);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('with sound: an Opus track beside the video, its dOps from the OpusHead, byte for byte', () => {
  const head = parseOpusHead(opusPackets().head);
  const duration = 3 * 90000;
  const samples = 3 * 48000 + 100;
  const hex = toHex(initSegment({ sps: SPS, pps: [PPS], audio: { head, duration: samples }, duration }));
  const opus = box('Opus', zeros(6), '0001', zeros(8), '0002', '0010', '0000', '0000', 'bb800000',
    box('dOps', '00', '02', '0138', '0000bb80', '0000', '00'));
  const trak = box('trak',
    // Enabled and in the movie, track 2, the movie's ticks; alternate group 1, full volume, no size.
    box('tkhd', '00000003', zeros(8), u32(2), zeros(4), u32(Math.round((samples * 90000) / 48000)), zeros(8), '0000', '0001', '0100', zeros(2), MATRIX,
      u32(0), u32(0)),
    box('mdia',
      box('mdhd', '00000000', zeros(8), u32(48000), u32(samples), '55c4', '0000'),
      box('hdlr', '00000000', zeros(4), ascii('soun'), zeros(12), ascii('SoundHandler'), '00'),
      box('minf',
        box('smhd', '00000000', '0000', '0000'),
        box('dinf', box('dref', '00000000', u32(1), box('url ', '00000001'))),
        box('stbl',
          box('stsd', '00000000', u32(1), opus),
          box('stts', '00000000', u32(0)),
          box('stsc', '00000000', u32(0)),
          box('stsz', '00000000', u32(0), u32(0)),
          box('stco', '00000000', u32(0))))));
  assert.ok(hex.includes(trak), 'the sound track');
  assert.ok(hex.includes(box('trex', '00000000', u32(2), u32(1), u32(0), u32(0), u32(0))), 'its defaults: every packet a sync sample');
  assert.ok(hex.startsWith(box('ftyp', ascii('isom'), '00000200', ascii('isom'), ascii('iso6'), ascii('avc1'), ascii('mp41'), ascii('Opus'))));
  // The movie lasts as long as its longer track, and names track 3 as the next.
  const movie = Math.round((samples * 90000) / 48000);
  assert.ok(hex.includes(box('mvhd', '00000000', zeros(8), u32(90000), u32(movie), '00010000', '0100', zeros(10), MATRIX, zeros(24), u32(3))));
  assert.ok(hex.includes(box('mehd', '00000000', u32(movie))));
  // Written as it goes, it keeps its size whatever the durations.
  assert.equal(initSegment({ sps: SPS, pps: [PPS], audio: { head, duration: 0 }, long: true }).length,
    initSegment({ sps: SPS, pps: [PPS], audio: { head, duration: 2 ** 33 }, duration: 2 ** 33, long: true }).length);
  assert.equal(mimeType('avc1.42C015', true), 'video/mp4; codecs="avc1.42C015,opus"');
});

test('a run of Opus packets: one moof for track 2 with each duration and size, then the packets', () => {
  const packets = [fromHex('fc0102'), fromHex('f8fffe')];
  const trun = box('trun', '00000301', u32(2), u32(104 + 8), u32(960), u32(3), u32(480), u32(3));
  const expected =
    box('moof',
      box('mfhd', '00000000', u32(7)),
      box('traf',
        box('tfhd', '00020000', u32(2)),
        box('tfdt', '01000000', '00000001' + '00000000'),
        trun)) +
    box('mdat', 'fc0102', 'f8fffe');
  assert.equal(toHex(audioSegment({ sequence: 7, decodeTime: 2 ** 32, packets, durations: [960, 480] })), expected);
});

test('the clip with its sound muxed by time: ffprobe reads h264 and opus of the same length; silence packets decode to silence', { skip: !hasFfprobe && 'ffprobe is not installed' }, () => {
  const dir = mkdtempSync(join(tmpdir(), 'mp4-test-'));
  try {
    const { head, packets } = opusPackets();
    const frames = pictures('video.h264');
    const first = frames[0];
    // 150 packets of 20 ms (3 s), packets 50 to 74 replaced by silence (0.5 s).
    const sound = packets.slice(0, 150).map((packet, i) => (i >= 50 && i < 75 ? SILENCE_PACKET : packet));
    const parts = [initSegment({ sps: first.parameterSets[0], pps: first.parameterSets.slice(1), audio: { head: parseOpusHead(head), duration: 150 * 960 }, duration: 3 * 90000 })];
    let sequence = 0;
    frames.forEach((picture, i) => {
      parts.push(mediaSegment({ sequence: ++sequence, decodeTime: i * 3000, duration: 3000, key: picture.key, units: picture.units }));
      // The packets of this picture's 33 ms, by time.
      const from = Math.ceil((i * 50) / 30);
      const to = Math.ceil(((i + 1) * 50) / 30);
      if (to > from) parts.push(audioSegment({ sequence: ++sequence, decodeTime: from * 960, packets: sound.slice(from, to), durations: sound.slice(from, to).map(() => 960) }));
    });
    const file = join(dir, 'muxed.mp4');
    writeFileSync(file, Buffer.concat(parts));
    const { streams, duration } = probeStreams(file);
    assert.deepEqual(streams.map((s) => [s.codec_type, s.codec_name, s.nb_read_frames]), [['video', 'h264', 90], ['audio', 'opus', 150]]);
    assert.ok(Math.abs(streams[0].duration - streams[1].duration) < 0.001, `${streams[0].duration} s of video, ${streams[1].duration} s of sound`);
    assert.equal(duration, 3);
    assert.equal(decodeErrors(file), '');
    // The sound as 16-bit samples, 0.1 s windows: loud from the start, silent where the silence packets are.
    const pcm = spawnSync('ffmpeg', ['-v', 'error', '-i', file, '-map', '0:a', '-f', 's16le', '-ac', '2', '-ar', '48000', '-'], { maxBuffer: 1 << 26 }).stdout;
    const samples = new Int16Array(pcm.buffer, pcm.byteOffset, pcm.length >> 1);
    const peak = (from, to) => samples.subarray(from * 96000, to * 96000).reduce((max, v) => Math.max(max, Math.abs(v)), 0);
    assert.ok(peak(0.5, 0.9) > 5000, 'the tone');
    assert.ok(peak(1.1, 1.45) < 50, 'the silence packets');
    assert.ok(peak(1.6, 2.0) > 5000, 'the tone again');
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
