import assert from 'node:assert/strict';
import { test } from 'node:test';

import { BitReader, nalUnitType, parseSps, unescapeRbsp } from '../../../web/sps.js';
import { BitWriter, clipUnits, fromHex } from './helpers.js';

const summary = (sps) => ({
  codec: sps.codec,
  coded: `${sps.codedWidth}x${sps.codedHeight}`,
  size: `${sps.width}x${sps.height}`,
  chroma: sps.chromaFormatIdc,
  progressive: sps.frameMbsOnly,
});

test('the SPS of the test clips', () => {
  for (const [name, size] of [['video.h264', '480x272'], ['video_portrait.h264', '272x480']]) {
    const [sps] = clipUnits(name);
    assert.equal(nalUnitType(sps), 7);
    assert.deepEqual(summary(parseSps(sps)), { codec: 'avc1.42C015', coded: size, size, chroma: 1, progressive: true });
  }
});

// Made with ffmpeg 5.1 and libx264 from testsrc2 (one frame each); the sizes
// are what ffprobe and ffmpeg's trace_headers report for them.
test('SPS of high profiles with cropping, made by x264', () => {
  const cases = [
    ['High 1920x1080', '67640028acd940780227e5c044000003000400000300f03c60c658',
      { codec: 'avc1.640028', coded: '1920x1088', size: '1920x1080', chroma: 1, progressive: true }],
    ['High 1080i (tff)', '67640028acd94078044fde0220000003002000000783e2c5b2c0',
      { codec: 'avc1.640028', coded: '1920x1088', size: '1920x1080', chroma: 1, progressive: false }],
    ['High 640x360', '6764001eacd940a02ff970110000030001000003003c0f162d96',
      { codec: 'avc1.64001E', coded: '640x368', size: '640x360', chroma: 1, progressive: true }],
    ['High 4:4:4 200x100', '67f4000b919b2869fc4c6e0220000003002000000781e28532c0',
      { codec: 'avc1.F4000B', coded: '208x112', size: '200x100', chroma: 3, progressive: true }],
    ['High 4:2:2 10-bit 360x200', '677a000db6cd94171be589c044000003000400000300f03c50a658',
      { codec: 'avc1.7A000D', coded: '368x208', size: '360x200', chroma: 2, progressive: true }],
    ['High monochrome 100x50', '6764000af3651c9e363f016c80000003008000001e078912cb',
      { codec: 'avc1.64000A', coded: '112x64', size: '100x50', chroma: 0, progressive: true }],
  ];
  for (const [name, hex, expected] of cases) {
    assert.deepEqual(summary(parseSps(fromHex(hex))), expected, name);
  }
});

// An SPS written field by field, with what x264 never writes: scaling
// matrices, picture order count type 1, separate colour planes.
function handMade({ profile = 100, chroma = 1, separate = 0, scaling = null, pocType = 0, widthMbs, heightUnits, frameMbsOnly = 1, crop = null }) {
  const w = new BitWriter().u(8, profile).u(8, 0).u(8, 31).ue(0);
  if (profile >= 100) {
    w.ue(chroma);
    if (chroma === 3) w.u(1, separate);
    w.ue(0).ue(0).u(1, 0);
    w.u(1, scaling ? 1 : 0);
    for (const list of scaling ?? []) {
      w.u(1, list ? 1 : 0);
      for (const delta of list ?? []) w.se(delta);
    }
  }
  w.ue(0).ue(pocType);
  if (pocType === 0) w.ue(2);
  if (pocType === 1) w.u(1, 0).se(-3).se(5).ue(3).se(1).se(-200).se(7);
  w.ue(4).u(1, 0).ue(widthMbs - 1).ue(heightUnits - 1).u(1, frameMbsOnly);
  if (!frameMbsOnly) w.u(1, 1);
  w.u(1, 1).u(1, crop ? 1 : 0);
  if (crop) crop.forEach((offset) => w.ue(offset));
  w.u(1, 0); // no VUI
  return w.unit(0x67);
}

test('hand-made SPS: scaling matrices, POC type 1, cropping units', () => {
  // Scaling lists: a full 4x4 list, one that ends early on nextScale 0 (delta
  // -8 from 8), an absent one, and 8x8 lists.
  const full4x4 = Array(16).fill(1);
  const stopsEarly = [-8];
  const full8x8 = Array.from({ length: 64 }, (_, i) => (i % 2 ? -1 : 2));
  const cases = [
    ['scaling matrices, 4:2:0', { scaling: [full4x4, stopsEarly, null, full4x4, null, null, full8x8, stopsEarly], widthMbs: 80, heightUnits: 45, crop: [1, 2, 3, 4] },
      { coded: '1280x720', size: '1274x706' }],
    ['scaling matrices, 4:4:4 has twelve lists', { chroma: 3, scaling: [...Array(6).fill(null), ...Array(6).fill(full8x8)], widthMbs: 4, heightUnits: 4, crop: [1, 2, 3, 4] },
      { coded: '64x64', size: '61x57' }],
    ['4:4:4 with separate colour planes crops in luma samples', { chroma: 3, separate: 1, widthMbs: 4, heightUnits: 4, crop: [1, 0, 0, 2] },
      { coded: '64x64', size: '63x62' }],
    ['POC type 1, Baseline', { profile: 66, pocType: 1, widthMbs: 20, heightUnits: 15, crop: [0, 0, 0, 1] },
      { coded: '320x240', size: '320x238' }],
    ['fields crop in pairs of chroma rows', { frameMbsOnly: 0, widthMbs: 45, heightUnits: 18, crop: [0, 0, 0, 2] },
      { coded: '720x576', size: '720x568' }],
    ['POC type 2', { pocType: 2, widthMbs: 1, heightUnits: 1 }, { coded: '16x16', size: '16x16' }],
  ];
  for (const [name, fields, expected] of cases) {
    const sps = parseSps(handMade(fields));
    assert.deepEqual({ coded: `${sps.codedWidth}x${sps.codedHeight}`, size: `${sps.width}x${sps.height}` }, expected, name);
    assert.equal(sps.codec, `avc1.${(fields.profile ?? 100).toString(16).toUpperCase()}001F`, name);
  }
});

test('emulation prevention bytes are removed before parsing', () => {
  assert.deepEqual([...unescapeRbsp(fromHex('00000300000301000003'))], [0, 0, 0, 0, 1, 0, 0]);
  assert.deepEqual([...unescapeRbsp(fromHex('0003030000'))], [0, 3, 3, 0, 0]);
  // seq_parameter_set_id 3 and a width of 2^23 macroblocks put 00 00 01 and
  // 00 00 00 into the RBSP: both come escaped.
  const unit = new BitWriter().u(8, 66).u(8, 0).u(8, 31).ue(3).ue(0).ue(0).ue(2).ue(4).u(1, 0)
    .ue(2 ** 23 - 1).ue(0).u(1, 1).u(1, 1).u(1, 0).u(1, 0).unit(0x67);
  assert.equal(Buffer.from(unit).toString('hex'), '000000016742001f26ca0000030100000301c8');
  assert.equal(parseSps(unit).codedWidth, 2 ** 27);
});

test('exp-Golomb codes', () => {
  // 1 | 010 | 011 | 00100 | 00101 | 0000000000000000 1 + 16 bits of ones.
  const reader = new BitReader(fromHex('a6428000ffff80'));
  assert.deepEqual([reader.ue(), reader.ue(), reader.ue(), reader.se(), reader.se()], [0, 1, 2, 2, -2]);
  assert.equal(new BitReader(fromHex('0000ffff80')).ue(), 0x1fffe);
  assert.throws(() => new BitReader(fromHex('00000000000000')).ue(), RangeError);
});

test('broken input is refused, not misread', () => {
  const [sps, pps] = clipUnits('video.h264');
  assert.throws(() => parseSps(pps), /not a sequence parameter set/);
  assert.throws(() => parseSps(sps.subarray(0, 9)), RangeError);
  assert.throws(() => parseSps(handMade({ profile: 66, widthMbs: 1, heightUnits: 1, crop: [4, 4, 0, 0] })), /no picture/);
});
