// A small fragmented MP4 writer for one H.264 track and, with sound, an Opus
// track beside it: an initialisation segment (ftyp, moov with the avcC record
// built from the SPS and PPS, and the dOps box built from the OpusHead), then
// a moof + mdat per picture, and per run of Opus packets. Used to play
// through Media Source Extensions and to save recordings; no re-encoding, the
// slices and packets go in as they came.

import { concat } from './bytes.js';
import { OPUS_RATE, dOpsPayload } from './opus.js';
import { parseSps, startCodeLength } from './sps.js';

export const TIMESCALE = 90000; // ticks per second, as video tracks use
export const AUDIO_TIMESCALE = OPUS_RATE; // an Opus track counts in samples

const TRACK_ID = 1;
const AUDIO_TRACK_ID = 2;
const ascii = (text) => [...text].map((c) => c.charCodeAt(0));
const u16 = (n) => [(n >>> 8) & 0xff, n & 0xff];
const u32 = (n) => [(n >>> 24) & 0xff, (n >>> 16) & 0xff, (n >>> 8) & 0xff, n & 0xff];
const u64 = (n) => [...u32(Math.floor(n / 2 ** 32)), ...u32(n % 2 ** 32)];
const zeros = (count) => new Array(count).fill(0);
// The identity matrix of mvhd and tkhd, 16.16 and 2.30 fixed point.
const MATRIX = [...u32(0x10000), ...u32(0), ...u32(0), ...u32(0), ...u32(0x10000), ...u32(0), ...u32(0), ...u32(0), ...u32(0x40000000)];

// A box: size, type, then its payload (byte arrays or other boxes).
function box(type, ...payload) {
  const parts = payload.map((part) => (part instanceof Uint8Array ? part : Uint8Array.from(part)));
  const size = 8 + parts.reduce((sum, part) => sum + part.length, 0);
  return concat([Uint8Array.from([...u32(size), ...ascii(type)]), ...parts]);
}

const fullBox = (type, version, flags, ...payload) => box(type, [version, ...u32(flags).slice(1)], ...payload);

const withoutStartCode = (unit) => unit.subarray(startCodeLength(unit));

// The decoder configuration record: profile, level, 4-byte lengths, then the
// parameter sets. High profiles add chroma format and bit depths.
export function avcC(sps, ppsList) {
  const spsNal = withoutStartCode(sps);
  const ppsNals = ppsList.map(withoutStartCode);
  const info = parseSps(spsNal);
  const record = [1, spsNal[1], spsNal[2], spsNal[3], 0xfc | 3, 0xe0 | 1, ...u16(spsNal.length), ...spsNal, ppsNals.length];
  for (const pps of ppsNals) record.push(...u16(pps.length), ...pps);
  if ([100, 110, 122, 144].includes(info.profileIdc)) {
    record.push(0xfc | info.chromaFormatIdc, 0xf8 | (info.bitDepthLuma - 8), 0xf8 | (info.bitDepthChroma - 8), 0);
  }
  return box('avcC', record);
}

function sampleEntry(sps, ppsList, width, height) {
  return box('avc1',
    zeros(6), u16(1), // reserved, data_reference_index
    zeros(16), u16(width), u16(height),
    u32(0x480000), u32(0x480000), // 72 dpi
    zeros(4), u16(1), zeros(32), // one frame per sample, no compressor name
    u16(0x18), u16(0xffff), // depth, pre_defined -1
    avcC(sps, ppsList));
}

// Durations past 32 bits (13 h 15 min at 90 kHz) need the 64-bit version of a box.
const MAX_U32 = 2 ** 32 - 1;

// The Opus sample entry: an audio sample entry of 16-bit samples at 48 kHz
// (whatever the source's rate), then dOps.
function opusEntry(head) {
  return box('Opus',
    zeros(6), u16(1), // reserved, data_reference_index
    zeros(8), u16(head.channels), u16(16), u16(0), u16(0), u32(OPUS_RATE * 0x10000),
    box('dOps', dOpsPayload(head)));
}

const emptyTables = () => [
  fullBox('stts', 0, 0, u32(0)),
  fullBox('stsc', 0, 0, u32(0)),
  fullBox('stsz', 0, 0, u32(0), u32(0)),
  fullBox('stco', 0, 0, u32(0))];

// ftyp and moov. duration in ticks: 0 for a live stream (players then treat
// it as endless), the total for a finished recording. long: the 64-bit boxes
// whatever the duration, so that a file written as it goes can have its
// initialisation segment written again in place, of the same size, at the end.
// audio: { head, duration } for an Opus track beside the video (head: the
// OpusHead's fields; duration in samples, 0 while live).
export function initSegment({ sps, pps, audio = null, duration = 0, long = false }) {
  const { width, height } = parseSps(withoutStartCode(sps));
  // The movie lasts as long as its longest track, in the video's ticks.
  const audioTicks = audio ? Math.round((audio.duration * TIMESCALE) / AUDIO_TIMESCALE) : 0;
  const movieDuration = Math.max(duration, audioTicks);
  const version = long || movieDuration > MAX_U32 || (audio?.duration ?? 0) > MAX_U32 ? 1 : 0;
  // Creation and modification times (zero), and the duration, in the box's version.
  const times = (middle, length) => (version
    ? [...u64(0), ...u64(0), ...middle, ...u64(length)]
    : [...u32(0), ...u32(0), ...middle, ...u32(length)]);
  const brands = audio ? 'isomiso6avc1mp41Opus' : 'isomiso6avc1mp41';
  const ftyp = box('ftyp', ascii('isom'), u32(0x200), ascii(brands));
  const mvhd = fullBox('mvhd', version, 0,
    times(u32(TIMESCALE), movieDuration),
    u32(0x10000), u16(0x100), zeros(10), MATRIX, zeros(24), u32((audio ? AUDIO_TRACK_ID : TRACK_ID) + 1));
  const tkhd = fullBox('tkhd', version, 3, // enabled, in the movie
    times([...u32(TRACK_ID), ...zeros(4)], duration),
    zeros(8), u16(0), u16(0), u16(0), zeros(2), MATRIX, u32(width * 0x10000), u32(height * 0x10000));
  const mdhd = fullBox('mdhd', version, 0, times(u32(TIMESCALE), duration), u16(0x55c4), u16(0)); // 'und'
  const hdlr = fullBox('hdlr', 0, 0, u32(0), ascii('vide'), zeros(12), ascii('VideoHandler'), [0]);
  const dinf = () => box('dinf', fullBox('dref', 0, 0, u32(1), fullBox('url ', 0, 1)));
  const stbl = box('stbl', fullBox('stsd', 0, 0, u32(1), sampleEntry(sps, pps, width, height)), ...emptyTables());
  const minf = box('minf', fullBox('vmhd', 0, 1, zeros(8)), dinf(), stbl);
  const traks = [box('trak', tkhd, box('mdia', mdhd, hdlr, minf))];
  const trexes = [fullBox('trex', 0, 0, u32(TRACK_ID), u32(1), u32(0), u32(0), u32(0))];
  if (audio) {
    // Full volume, no size; a sync sample by default (every Opus packet is one).
    const audioTkhd = fullBox('tkhd', version, 3,
      times([...u32(AUDIO_TRACK_ID), ...zeros(4)], audioTicks),
      zeros(8), u16(0), u16(1), u16(0x100), zeros(2), MATRIX, u32(0), u32(0));
    const audioMdhd = fullBox('mdhd', version, 0, times(u32(AUDIO_TIMESCALE), audio.duration), u16(0x55c4), u16(0));
    const audioHdlr = fullBox('hdlr', 0, 0, u32(0), ascii('soun'), zeros(12), ascii('SoundHandler'), [0]);
    const audioStbl = box('stbl', fullBox('stsd', 0, 0, u32(1), opusEntry(audio.head)), ...emptyTables());
    const audioMinf = box('minf', fullBox('smhd', 0, 0, u16(0), u16(0)), dinf(), audioStbl);
    traks.push(box('trak', audioTkhd, box('mdia', audioMdhd, audioHdlr, audioMinf)));
    trexes.push(fullBox('trex', 0, 0, u32(AUDIO_TRACK_ID), u32(1), u32(0), u32(0), u32(0)));
  }
  const mehd = version ? fullBox('mehd', 1, 0, u64(movieDuration)) : fullBox('mehd', 0, 0, u32(movieDuration));
  const mvex = box('mvex', ...(movieDuration || long ? [mehd] : []), ...trexes);
  const moov = box('moov', mvhd, ...traks, mvex);
  return concat([ftyp, moov]);
}

// Sample flags: a key picture depends on no other; the others do and are not sync samples.
export const KEY_FLAGS = 0x02000000;
export const DELTA_FLAGS = 0x01010000;

function moof({ sequence, decodeTime, duration, key }, size, dataOffset) {
  return box('moof',
    fullBox('mfhd', 0, 0, u32(sequence)),
    box('traf',
      fullBox('tfhd', 0, 0x020000, u32(TRACK_ID)), // offsets count from the moof
      fullBox('tfdt', 1, 0, u64(decodeTime)),
      fullBox('trun', 0, 0x000701, // data offset; the sample's duration, size and flags
        u32(1), u32(dataOffset), u32(duration), u32(size), u32(key ? KEY_FLAGS : DELTA_FLAGS))));
}
const MOOF_SIZE = moof({ sequence: 0, decodeTime: 0, duration: 0, key: true }, 0, 0).length;

// One picture: a moof with its decode time, duration and flags, and an mdat
// with its slices, each behind its 4-byte length instead of a start code.
// units: the picture's slice NAL units (start codes optional).
export function mediaSegment(picture) {
  const nals = picture.units.map(withoutStartCode);
  const size = nals.reduce((sum, nal) => sum + 4 + nal.length, 0);
  const out = new Uint8Array(MOOF_SIZE + 8 + size);
  out.set(moof(picture, size, MOOF_SIZE + 8));
  out.set([...u32(8 + size), ...ascii('mdat')], MOOF_SIZE);
  let at = MOOF_SIZE + 8;
  for (const nal of nals) {
    out.set(u32(nal.length), at);
    out.set(nal, at + 4);
    at += 4 + nal.length;
  }
  return out;
}

// A run of Opus packets: a moof for the audio track with each packet's
// duration (in samples) and size, and an mdat with the packets as they came.
// run: { sequence, decodeTime, packets: [Uint8Array], durations: [samples] }.
export function audioSegment({ sequence, decodeTime, packets, durations }) {
  const size = packets.reduce((sum, packet) => sum + packet.length, 0);
  const samples = packets.flatMap((packet, i) => [...u32(durations[i]), ...u32(packet.length)]);
  const head = (dataOffset) => box('moof',
    fullBox('mfhd', 0, 0, u32(sequence)),
    box('traf',
      fullBox('tfhd', 0, 0x020000, u32(AUDIO_TRACK_ID)),
      fullBox('tfdt', 1, 0, u64(decodeTime)),
      fullBox('trun', 0, 0x000301, u32(packets.length), u32(dataOffset), samples))); // data offset; durations and sizes
  const moofSize = head(0).length;
  return concat([head(moofSize + 8), Uint8Array.from([...u32(8 + size), ...ascii('mdat')]), ...packets]);
}

// The MIME type a SourceBuffer needs for this stream (with Opus beside the video: audio true).
export const mimeType = (codec, audio = false) => `video/mp4; codecs="${codec}${audio ? ',opus' : ''}"`;
