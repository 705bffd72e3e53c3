import assert from 'node:assert/strict';
import { test } from 'node:test';

import { AccessUnitAssembler, firstMbInSlice, ppsId } from '../../../web/access_units.js';
import { nalUnitType } from '../../../web/sps.js';
import { BitWriter, clipUnits } from './helpers.js';

const feed = (assembler, units) => units.flatMap((unit) => assembler.push(unit));
const concat = (units) => Uint8Array.from(units.flatMap((unit) => [...unit]));
const isSliceUnit = (unit) => [1, 5].includes(nalUnitType(unit));

// The pictures of a clip as files hold them: parameter sets, then the slices
// up to the next picture's first slice or parameter set.
function picturesOf(units) {
  const pictures = [];
  let parameterSets = [];
  for (const unit of units) {
    if (!isSliceUnit(unit)) {
      parameterSets.push(unit);
    } else if (firstMbInSlice(unit) === 0) {
      pictures.push({ key: nalUnitType(unit) === 5, parameterSets, slices: [unit] });
      parameterSets = [];
    } else {
      pictures.at(-1).slices.push(unit);
    }
  }
  return pictures;
}

test('single-slice clip: each picture goes out on its own slice, SPS and PPS in front of each IDR', () => {
  const units = clipUnits('video.h264');
  const assembler = new AccessUnitAssembler();
  // Fed one unit at a time, as the WebSocket brings them: every slice completes its picture at once.
  const outputs = units.map((unit) => assembler.push(unit));
  const expected = picturesOf(units);
  assert.equal(expected.length, 90);
  outputs.forEach((chunks, i) => assert.equal(chunks.length, isSliceUnit(units[i]) ? 1 : 0, `unit ${i}`));
  const chunks = outputs.flat();
  assert.deepEqual(chunks.map(({ key, data, units: slices }) => ({ key, data, slices })),
    expected.map(({ key, parameterSets, slices }) => ({ key, data: concat([...parameterSets, ...slices]), slices })));
  assert.deepEqual(chunks.map((c, i) => (c.key ? i : -1)).filter((i) => i >= 0), [0, 30, 60]);
  assert.deepEqual(chunks[0].parameterSets, units.slice(0, 2));
  assert.equal(chunks[0].sps.width, 480);
  assert.equal(chunks[0].sps.height, 272);
  assert.deepEqual(assembler.flush(), []);
});

test('four-slice clip (x264): the first picture goes out again whole, then each picture on its last slice', () => {
  const units = clipUnits('video_slices.h264');
  const pictures = picturesOf(units);
  assert.ok(pictures.every((picture) => picture.slices.length === 4));
  const assembler = new AccessUnitAssembler();
  const emitted = units.flatMap((unit, i) => assembler.push(unit).map((chunk) => ({ at: i, chunk })));
  // The guess of one slice per picture sends the IDR's first slice alone; its
  // second slice shows the guess wrong, and the whole IDR follows when the next
  // picture begins. From then on the last slice (at macroblock 390) ends a picture.
  const [partial, again, ...rest] = emitted;
  assert.deepEqual([partial.at, partial.chunk.key, partial.chunk.units], [2, true, pictures[0].slices.slice(0, 1)]);
  assert.deepEqual([again.at, again.chunk.key, again.chunk.redo], [6, true, true]);
  assert.deepEqual(again.chunk.data, concat([...pictures[0].parameterSets, ...pictures[0].slices]));
  assert.equal(rest.length, pictures.length - 1);
  rest.forEach(({ at, chunk }, n) => {
    assert.equal(at, 2 + 4 * (n + 2) - 1, `picture ${n + 1} goes out on its last slice`);
    assert.deepEqual([chunk.key, chunk.redo, chunk.data], [false, undefined, concat(pictures[n + 1].slices)]);
  });
});

// A slice header that begins with first_mb_in_slice.
const slice = (type, firstMb, filler = 0xaa) =>
  new BitWriter().ue(firstMb).ue(type === 5 ? 7 : 5).ue(0).u(8, filler).unit(type === 5 ? 0x65 : 0x41);

test('first_mb_in_slice', () => {
  for (const value of [0, 1, 99, 8159, 32399]) assert.equal(firstMbInSlice(slice(1, value)), value);
  assert.equal(firstMbInSlice(clipUnits('video.h264')[2]), 0);
});

// Units by name: "I0b@120" is an IDR slice at macroblock 120 ("@0" may be left
// out), "P3" a non-IDR one; sps, pps, sps2 and pps2 (the portrait clip's), aud,
// sei, filler. The trace says which unit completed which pictures.
function trace(names) {
  const [sps, pps] = clipUnits('video.h264');
  const [sps2, pps2] = clipUnits('video_portrait.h264');
  const fixed = {
    sps, pps, sps2, pps2,
    aud: new BitWriter().u(3, 2).unit(0x09),
    sei: new BitWriter().u(8, 5).u(8, 1).u(8, 0).unit(0x06),
    filler: Uint8Array.from([0, 0, 0, 1, 0x0c, 0xff, 0xff, 0x80]),
  };
  const units = names.map((name) => {
    if (fixed[name]) return fixed[name];
    const [, kind, mb = '0'] = name.match(/^([IP])\w*?(?:@(\d+))?$/);
    return slice(kind === 'I' ? 5 : 1, Number(mb), names.indexOf(name)); // the filler byte tells units apart
  });
  const nameOf = (unit) => names[units.indexOf(unit)];
  const assembler = new AccessUnitAssembler();
  return names.flatMap((name, i) => assembler.push(units[i]).map((chunk) => {
    const front = chunk.key ? `key${chunk.redo ? ' again' : ''}(${chunk.parameterSets.map(nameOf).join(' ')}) ` : '';
    assert.deepEqual(chunk.data, concat([...(chunk.parameterSets ?? []), ...chunk.units]));
    return `${name}: ${front}${chunk.units.map(nameOf).join(' ')}`;
  }));
}

test('when pictures go out, by slice layout', () => {
  const cases = [
    ['one slice each: on arrival',
      ['sps', 'pps', 'I0', 'P1', 'P2'],
      ['I0: key(sps pps) I0', 'P1: P1', 'P2: P2']],
    ['three slices: the IDR again whole, then on the slice at macroblock 300',
      ['sps', 'pps', 'I0a', 'I0b@120', 'I0c@300', 'P1a', 'P1b@120', 'P1c@300', 'P2a', 'P2b@120', 'P2c@300'],
      ['I0a: key(sps pps) I0a', 'P1a: key again(sps pps) I0a I0b@120 I0c@300', 'P1c@300: P1a P1b@120 P1c@300', 'P2c@300: P2a P2b@120 P2c@300']],
    ['a second slice after single-slice pictures: that picture cannot be mended, nothing until the next IDR, which waits for the next picture',
      ['sps', 'pps', 'I0', 'P1', 'P2a', 'P2b@200', 'P3', 'sps', 'pps', 'I4', 'P5', 'P6'],
      ['I0: key(sps pps) I0', 'P1: P1', 'P2a: P2a', 'P5: key(sps pps) I4', 'P6: P5']],
    ['fewer slices than learned: that picture waits for the next, and so do all after it',
      ['sps', 'pps', 'I0a', 'I0b@120', 'I0c@300', 'P1a', 'P1b@120', 'P1c@300', 'P2a', 'P2b@120', 'P3a', 'P3b@120', 'P3c@300', 'P4a'],
      ['I0a: key(sps pps) I0a', 'P1a: key again(sps pps) I0a I0b@120 I0c@300', 'P1c@300: P1a P1b@120 P1c@300',
        'P3a: P2a P2b@120', 'P4a: P3a P3b@120 P3c@300']],
    ['a new SPS (the device turned) starts with the guess of one slice again',
      ['sps', 'pps', 'I0', 'P1', 'P1b@200', 'P2', 'sps2', 'pps2', 'I3', 'P4'],
      ['I0: key(sps pps) I0', 'P1: P1', 'I3: key(sps2 pps2) I3', 'P4: P4']],
    ['the same SPS again keeps what was learned',
      ['sps', 'pps', 'I0a', 'I0b@120', 'P1a', 'P1b@120', 'sps', 'pps', 'I2a', 'I2b@120', 'P3a', 'P3b@120'],
      ['I0a: key(sps pps) I0a', 'P1a: key again(sps pps) I0a I0b@120', 'P1b@120: P1a P1b@120',
        'I2b@120: key(sps pps) I2a I2b@120', 'P3b@120: P3a P3b@120']],
    ['SEI and delimiters end a picture, filler does not; none of them is passed on',
      ['aud', 'sps', 'pps', 'sei', 'I0a', 'filler', 'I0b@99', 'aud', 'sei', 'P1a', 'filler', 'P1b@99', 'aud', 'P2a', 'P2b@99'],
      ['I0a: key(sps pps) I0a', 'aud: key again(sps pps) I0a I0b@99', 'P1b@99: P1a P1b@99', 'P2b@99: P2a P2b@99']],
  ];
  for (const [name, units, expected] of cases) assert.deepEqual(trace(units), expected, name);
});

test('nothing is decodable before the first IDR with its parameter sets', () => {
  const [sps, pps] = clipUnits('video.h264');
  const cases = [
    ['deltas first', [slice(1, 0), slice(1, 0), sps, pps, slice(5, 0), slice(1, 0)], [true, false]],
    ['IDR without SPS', [pps, slice(5, 0), slice(1, 0), sps, pps, slice(5, 0), slice(1, 0)], [true, false]],
    ['IDR without PPS after a new SPS', [sps, slice(5, 0), slice(1, 0), pps, slice(5, 0), slice(1, 0)], [true, false]],
  ];
  for (const [name, units, keys] of cases) {
    assert.deepEqual(feed(new AccessUnitAssembler(), units).map((c) => c.key), keys, name);
  }
  const assembler = new AccessUnitAssembler();
  assert.equal(feed(assembler, [sps, pps, slice(5, 0), slice(1, 0)]).length, 2);
  assembler.waitForKey();
  assert.deepEqual(feed(assembler, [slice(1, 0), slice(1, 0), slice(5, 0), slice(1, 0)]).map((c) => c.key), [true, false]);
});

test('a rotation: the new SPS comes with the next key chunk', () => {
  const landscape = clipUnits('video.h264');
  const portrait = clipUnits('video_portrait.h264');
  const chunks = feed(new AccessUnitAssembler(), [...landscape.slice(0, 10), ...portrait.slice(0, 10)]);
  const keys = chunks.filter((chunk) => chunk.key).map((chunk) => `${chunk.sps.width}x${chunk.sps.height}`);
  assert.deepEqual(keys, ['480x272', '272x480']);
  // Eight landscape pictures, then eight portrait ones.
  assert.equal(chunks.length, 8 + 8);
});

test('a PPS sent again replaces the one with its id; another id is kept beside it', () => {
  const [sps, pps] = clipUnits('video.h264');
  // pic_parameter_set_id 1 for seq_parameter_set_id 0, CAVLC, the rest zero.
  const pps1 = new BitWriter().ue(1).ue(0).u(1, 0).u(1, 0).ue(0).ue(0).ue(0).u(1, 0).u(2, 0).se(0).se(0).se(0).u(1, 0).u(1, 0).u(1, 0).unit(0x68);
  assert.equal(ppsId(pps), 0);
  assert.equal(ppsId(pps1), 1);
  const assembler = new AccessUnitAssembler();
  const units = [sps, pps, slice(5, 0)];
  // An encoder that repeats its PPS in front of every picture.
  for (let i = 0; i < 301; i++) units.push(pps, slice(1, 0));
  units.push(pps, pps1, pps1, slice(5, 0));
  const keys = feed(assembler, units).filter((chunk) => chunk.key);
  assert.deepEqual(keys.map((chunk) => chunk.parameterSets), [[sps, pps], [sps, pps, pps1]]);
  // A new SPS starts over: the PPS before it are gone.
  assert.deepEqual(feed(assembler, [sps, pps1, slice(5, 0)])[0].parameterSets, [sps, pps1]);
});

test('packets: the config packet gives the parameter sets, each other packet is one whole picture', () => {
  const units = clipUnits('video_slices.h264');
  const pictures = picturesOf(units);
  const assembler = new AccessUnitAssembler();
  assert.deepEqual(assembler.packet(pictures[0].parameterSets), []);
  const chunks = pictures.flatMap((picture) => assembler.packet(picture.slices));
  assert.equal(chunks.length, pictures.length);
  chunks.forEach((chunk, i) => {
    assert.deepEqual([chunk.key, chunk.redo, chunk.units], [pictures[i].key, undefined, pictures[i].slices], `picture ${i}`);
  });
  assert.deepEqual(chunks[0].data, concat([...pictures[0].parameterSets, ...pictures[0].slices]));
  // Pictures before the first key picture cannot be decoded.
  const late = new AccessUnitAssembler();
  late.packet(pictures[0].parameterSets);
  assert.deepEqual(late.packet(pictures[1].slices), []);
});
