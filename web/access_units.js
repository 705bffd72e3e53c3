// Turns the stream of NAL units (one per WebSocket message, each with its
// start code) into the chunks a VideoDecoder takes: one per picture, the
// parameter sets in front of every IDR picture.

import { BitReader, nalUnitType, parseSps, startCodeLength, unescapeRbsp } from './sps.js';

export const NAL = { SLICE: 1, PARTITION_A: 2, IDR: 5, SEI: 6, SPS: 7, PPS: 8, AUD: 9 };

// first_mb_in_slice, the first field of a slice header: 0 starts a picture.
export function firstMbInSlice(unit) {
  // Eight bytes hold any macroblock number of a picture up to 8K.
  const start = startCodeLength(unit) + 1;
  return new BitReader(unescapeRbsp(unit.subarray(start, start + 8))).ue();
}

function concat(parts) {
  const out = new Uint8Array(parts.reduce((sum, part) => sum + part.length, 0));
  let at = 0;
  for (const part of parts) {
    out.set(part, at);
    at += part.length;
  }
  return out;
}

const isSlice = (type) => type >= NAL.SLICE && type <= NAL.IDR;
// Units that begin a new access unit, or end one (end of sequence, of stream).
const AU_BOUNDARY = new Set([6, 7, 8, 9, 10, 11, 14, 15, 16, 17, 18]);

function startsPicture(unit, type) {
  if (type === NAL.SLICE || type === NAL.PARTITION_A || type === NAL.IDR) return firstMbInSlice(unit) === 0;
  return AU_BOUNDARY.has(type);
}

export class AccessUnitAssembler {
  constructor() {
    this.sps = null; // { unit, info } of the last SPS
    this.pps = []; // PPS units since that SPS
    this.slices = []; // units of the picture being collected
    this.idr = false;
    this.needKey = true; // nothing is decodable before an IDR picture
  }

  // Takes one NAL unit and returns the chunks it completes, in order:
  // { key: true, data, sps } for IDR pictures (SPS and PPS in front),
  // { key: false, data } for the others.
  push(unit) {
    const type = nalUnitType(unit);
    const chunks = [];
    if (this.slices.length && startsPicture(unit, type)) chunks.push(...this.flush());

    if (isSlice(type)) {
      this.slices.push(unit);
      this.idr ||= type === NAL.IDR;
    } else if (type === NAL.SPS) {
      const info = parseSps(unit);
      this.sps = { unit, info };
      this.pps = [];
    } else if (type === NAL.PPS) {
      this.pps.push(unit);
    }
    // SEI, delimiters, filler and the rest are not needed for decoding.
    return chunks;
  }

  // The picture being collected, as a chunk (if it is decodable).
  flush() {
    const slices = this.slices;
    const idr = this.idr;
    this.slices = [];
    this.idr = false;
    if (!slices.length) return [];
    if (idr) {
      if (!this.sps || !this.pps.length) return [];
      this.needKey = false;
      return [{ key: true, data: concat([this.sps.unit, ...this.pps, ...slices]), sps: this.sps.info }];
    }
    if (this.needKey) return [];
    return [{ key: false, data: concat(slices) }];
  }

  // After a decoder failure or reset: drop pictures until the next IDR.
  waitForKey() {
    this.needKey = true;
  }
}
