import assert from 'node:assert/strict';
import { test } from 'node:test';

import { dOpsPayload, packetSamples, parseOpusHead } from '../../../web/opus.js';
import { fromHex, opusPackets, toHex } from './helpers.js';

// An OpusHead: magic, version, channels, pre-skip (LE), rate (LE), gain (LE), family, then any mapping.
const head = (fields) => fromHex(Buffer.from('OpusHead').toString('hex') + fields);

test("the packet files' OpusHead, as scrcpy's server sends it, and its dOps", () => {
  const { head: bytes } = opusPackets();
  const fields = parseOpusHead(bytes);
  assert.deepEqual(fields, { version: 1, channels: 2, preSkip: 312, inputSampleRate: 48000, outputGain: 0, mappingFamily: 0 });
  // dOps: version 0, then the same fields big-endian.
  assert.equal(toHex(dOpsPayload(fields)), '00' + '02' + '0138' + '0000bb80' + '0000' + '00');
});

test('OpusHeads a decoder cannot use are refused with a reason; a channel mapping goes into dOps', () => {
  const cases = [
    ['too short', head('0102380180bb00000000'), /not an OpusHead/],
    ['another magic', fromHex('4f70757354616773' + '0102380180bb0000000000'), /not an OpusHead/],
    ['version 16', head('1002380180bb0000000000'), /version 16/],
    ['no channels', head('0100380180bb0000000000'), /no channels/],
    ['three channels without a mapping', head('0103380180bb0000000000'), /3 channels/],
    ['a mapping cut short', head('0103380180bb0000000001' + '0201'), /cut short/],
    ['more coupled streams than streams', head('0102380180bb0000000001' + '0103' + '0001'), /stream count/],
  ];
  for (const [name, bytes, error] of cases) assert.match(parseOpusHead(bytes).error ?? '', error, name);

  // Version 1.x reads as version 1; 5.1 with mapping family 1, gain -1 dB (-256 in Q7.8).
  const surround = parseOpusHead(head('0f06380180bb0000' + '00ff' + '01' + '0402' + '000401020305'));
  assert.deepEqual(surround, { version: 15, channels: 6, preSkip: 312, inputSampleRate: 48000, outputGain: -256, mappingFamily: 1,
    streamCount: 4, coupledCount: 2, mapping: [0, 4, 1, 2, 3, 5] });
  assert.equal(toHex(dOpsPayload(surround)), '00' + '06' + '0138' + '0000bb80' + 'ff00' + '01' + '04' + '02' + '000401020305');
});

test('how long a packet lasts, from its TOC byte', () => {
  const toc = (config, stereo, code) => (config << 3) | (stereo << 2) | code;
  const cases = [
    ['CELT fullband 20 ms, one frame (what scrcpy sends)', [toc(31, 1, 0), 0xaa], 960],
    ['CELT 2.5 ms, two equal frames', [toc(16, 0, 1), 1, 2], 240],
    ['CELT 10 ms, two frames of different sizes', [toc(18, 0, 2), 1, 0, 0], 960],
    ['CELT 20 ms, three frames (code 3)', [toc(31, 1, 3), 3, 0], 2880],
    ['SILK 60 ms', [toc(3, 0, 0)], 2880],
    ['SILK 10 ms', [toc(4, 0, 0)], 480],
    ['hybrid 20 ms, two frames', [toc(13, 1, 1)], 1920],
    ['code 3 without its count byte', [toc(31, 1, 3)], 0],
    ['an empty packet', [], 0],
  ];
  for (const [name, bytes, samples] of cases) assert.equal(packetSamples(Uint8Array.from(bytes)), samples, name);
  assert.ok(opusPackets().packets.every((packet) => packetSamples(packet) === 960));
});
