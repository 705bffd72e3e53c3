import assert from 'node:assert/strict';
import { test } from 'node:test';

import { AccessUnitAssembler, firstMbInSlice } from '../../../web/access_units.js';
import { nalUnitType } from '../../../web/sps.js';
import { BitWriter, clipUnits } from './helpers.js';

const feed = (assembler, units) => units.flatMap((unit) => assembler.push(unit));
const concat = (units) => Uint8Array.from(units.flatMap((unit) => [...unit]));

test('the clip: one chunk per picture, SPS and PPS in front of each IDR', () => {
  const units = clipUnits('video.h264');
  const chunks = feed(new AccessUnitAssembler(), units);
  // The last picture is complete only when a later unit arrives (the service
  // holds back the last unit anyway).
  assert.equal(chunks.length, 89);
  assert.deepEqual(chunks.map((c, i) => (c.key ? i : -1)).filter((i) => i >= 0), [0, 30, 60]);

  // The clip has one slice per picture: each chunk is its slice, behind the
  // parameter sets that came before it.
  const expected = [];
  let parameterSets = [];
  for (const unit of units) {
    if (nalUnitType(unit) === 7 || nalUnitType(unit) === 8) {
      parameterSets.push(unit);
      continue;
    }
    expected.push({ key: nalUnitType(unit) === 5, data: concat([...parameterSets, unit]) });
    parameterSets = [];
  }
  assert.deepEqual(chunks.map(({ key, data }) => ({ key, data })), expected.slice(0, 89));
  assert.equal(chunks[0].sps.width, 480);
  assert.equal(chunks[0].sps.height, 272);
});

// A slice header that begins with first_mb_in_slice.
const slice = (type, firstMb, filler = 0xaa) =>
  new BitWriter().ue(firstMb).ue(type === 5 ? 7 : 5).ue(0).u(8, filler).unit(type === 5 ? 0x65 : 0x41);

test('first_mb_in_slice', () => {
  for (const value of [0, 1, 99, 8159, 32399]) assert.equal(firstMbInSlice(slice(1, value)), value);
  assert.equal(firstMbInSlice(clipUnits('video.h264')[2]), 0);
});

test('slices of one picture go in one chunk; a slice at macroblock 0 starts the next', () => {
  const [sps, pps] = clipUnits('video.h264');
  const assembler = new AccessUnitAssembler();
  const idr = [slice(5, 0), slice(5, 120), slice(5, 300)];
  const p1 = [slice(1, 0), slice(1, 200)];
  const p2 = [slice(1, 0)];
  const chunks = feed(assembler, [sps, pps, ...idr, ...p1, ...p2]);
  assert.deepEqual(chunks.map((c) => [c.key, c.data]), [
    [true, concat([sps, pps, ...idr])],
    [false, concat(p1)],
  ]);
  assert.deepEqual(assembler.flush().map((c) => c.data), [concat(p2)]);
});

test('SEI, delimiters and parameter sets end a picture and are not passed on', () => {
  const [sps, pps] = clipUnits('video.h264');
  const sei = new BitWriter().u(8, 5).u(8, 1).u(8, 0).unit(0x06);
  const aud = new BitWriter().u(3, 2).unit(0x09);
  const filler = Uint8Array.from([0, 0, 0, 1, 0x0c, 0xff, 0xff, 0x80]);
  const [a, b, c] = [slice(5, 0), slice(1, 0), slice(1, 5)];
  const chunks = feed(new AccessUnitAssembler(), [aud, sps, pps, sei, a, aud, sei, b, filler, c, aud]);
  // Filler data does not end a picture; like SEI and delimiters it is dropped.
  assert.deepEqual(chunks.map((chunk) => chunk.data), [concat([sps, pps, a]), concat([b, c])]);
});

test('nothing is decodable before the first IDR with its parameter sets', () => {
  const [sps, pps] = clipUnits('video.h264');
  const cases = [
    ['deltas first', [slice(1, 0), slice(1, 0), sps, pps, slice(5, 0), slice(1, 0)], [true]],
    ['IDR without SPS', [pps, slice(5, 0), slice(1, 0), sps, pps, slice(5, 0), slice(1, 0)], [true]],
    ['IDR without PPS after a new SPS', [sps, slice(5, 0), slice(1, 0), pps, slice(5, 0), slice(1, 0)], [true]],
  ];
  for (const [name, units, keys] of cases) {
    assert.deepEqual(feed(new AccessUnitAssembler(), units).map((c) => c.key), keys, name);
  }
  const assembler = new AccessUnitAssembler();
  assert.equal(feed(assembler, [sps, pps, slice(5, 0), slice(1, 0)]).length, 1);
  assembler.waitForKey();
  assert.deepEqual(feed(assembler, [slice(1, 0), slice(1, 0), slice(5, 0), slice(1, 0)]).map((c) => c.key), [true]);
});

test('a rotation: the new SPS comes with the next key chunk', () => {
  const landscape = clipUnits('video.h264');
  const portrait = clipUnits('video_portrait.h264');
  const chunks = feed(new AccessUnitAssembler(), [...landscape.slice(0, 10), ...portrait.slice(0, 10)]);
  const keys = chunks.filter((chunk) => chunk.key).map((chunk) => `${chunk.sps.width}x${chunk.sps.height}`);
  assert.deepEqual(keys, ['480x272', '272x480']);
  // Eight landscape pictures (the last one ends at the portrait SPS), then seven portrait ones.
  assert.equal(chunks.length, 8 + 7);
});
