// Turns the stream of NAL units (one per WebSocket message, each with its
// start code) into pictures for the decoder, each as soon as its last slice
// has arrived. The parameter sets go in front of every IDR picture.
//
// A picture's end is only certain when the next one begins, which on a live
// stream is a whole picture interval later. So the assembler learns where the
// last slice of a picture starts (macroblock 0 while every picture is one
// slice), and sends a picture on that slice. If a later slice of a picture
// already sent arrives, the guess was wrong: the picture is sent again whole
// once it ends (an IDR picture as a fresh start; another one cannot be mended,
// so pictures are dropped up to the next IDR). After a wrong guess on a stream
// whose layout had been learned, or a picture that ended elsewhere, pictures
// wait for the next one to begin.
//
// A stream with scrcpy's packet headers needs none of that: each packet is
// one whole picture (or the parameter sets), given to packet().

import { concat, sameBytes } from './bytes.js';
import { BitReader, nalUnitType, parseSps, startCodeLength, unescapeRbsp } from './sps.js';

export const NAL = { SLICE: 1, PARTITION_A: 2, IDR: 5, SEI: 6, SPS: 7, PPS: 8, AUD: 9 };

// The first field after a NAL unit's header, a ue(v): first_mb_in_slice of a
// slice (0 starts a picture), pic_parameter_set_id of a PPS. Eight bytes
// hold any macroblock number of a picture up to 8K.
function firstField(unit) {
  const start = startCodeLength(unit) + 1;
  return new BitReader(unescapeRbsp(unit.subarray(start, start + 8))).ue();
}
export const firstMbInSlice = firstField;
export const ppsId = firstField;

const isSlice = (type) => type >= NAL.SLICE && type <= NAL.IDR;
// Slices whose header begins with first_mb_in_slice (data partitions B and C do not).
const hasFirstMb = (type) => type === NAL.SLICE || type === NAL.PARTITION_A || type === NAL.IDR;
// Units that begin a new access unit, or end one (end of sequence, of stream).
const AU_BOUNDARY = new Set([6, 7, 8, 9, 10, 11, 14, 15, 16, 17, 18]);

export class AccessUnitAssembler {
  constructor() {
    this.sps = null; // { unit, info } of the last SPS
    this.pps = new Map(); // pic_parameter_set_id -> the last PPS with it, since that SPS
    this.slices = []; // units of the picture being collected
    this.idr = false;
    this.lastMb = -1; // first macroblock of the last slice collected
    this.needKey = true; // nothing is decodable before an IDR picture
    this.resetLayout();
  }

  resetLayout() {
    this.endMb = 0; // where a picture's last slice starts: a guess until learned
    this.learned = false;
    this.early = true; // pictures go out on their last slice
    this.sent = null; // the picture sent early, until the next one begins
    this.redo = false; // the picture being collected went out incomplete
  }

  // Takes one NAL unit and returns the pictures it completes, in order:
  // { key: true, data, units, parameterSets, sps } for IDR pictures (data: the
  // parameter sets and slices in Annex B, units: the slices alone, sps: what
  // parseSps says), { key: false, data, units } for the others. redo: true
  // marks an IDR picture sent again whole.
  push(unit) {
    const type = nalUnitType(unit);
    const chunks = [];
    const firstMb = hasFirstMb(type) ? firstMbInSlice(unit) : -1;
    const starts = isSlice(type) ? firstMb === 0 : AU_BOUNDARY.has(type);
    if (starts) {
      if (this.slices.length) chunks.push(...this.finish(false));
      if (this.sent) this.learned = true; // the picture sent early was whole
      this.sent = null;
    } else if (isSlice(type) && this.sent) {
      // More of a picture already sent: collect it again, to send it whole.
      this.slices = [...this.sent.slices]; // the chunk sent keeps its own list
      this.idr = this.sent.idr;
      this.sent = null;
      this.redo = true;
      if (this.learned) this.early = false;
    }

    if (isSlice(type)) {
      this.slices.push(unit);
      this.idr ||= type === NAL.IDR;
      if (firstMb >= 0) this.lastMb = firstMb;
      if (this.early && !this.redo && type !== NAL.PARTITION_A && firstMb === this.endMb) chunks.push(...this.finish(true));
    } else {
      this.parameterSet(type, unit);
    }
    return chunks;
  }

  // Keeps an SPS or PPS; SEI, delimiters, filler and the rest are not needed for decoding.
  parameterSet(type, unit) {
    if (type === NAL.SPS) {
      // A new encoder session (the device turned) may cut its pictures otherwise.
      if (!this.sps || !sameBytes(this.sps.unit, unit)) this.resetLayout();
      this.sps = { unit, info: parseSps(unit) };
      this.pps = new Map();
    } else if (type === NAL.PPS) {
      // The same PPS again (an encoder may repeat it) replaces the one before.
      this.pps.set(ppsId(unit), unit);
    }
  }

  // Takes the NAL units of one whole packet of a stream with packet headers:
  // the parameter sets, or one picture. Returns the picture's chunk, if any.
  packet(units) {
    const slices = [];
    let idr = false;
    for (const unit of units) {
      const type = nalUnitType(unit);
      if (isSlice(type)) {
        slices.push(unit);
        idr ||= type === NAL.IDR;
      } else {
        this.parameterSet(type, unit);
      }
    }
    return slices.length ? this.chunk(slices, idr, false) : [];
  }

  // The picture being collected ends here: early on the slice where pictures
  // end, or when the next picture begins (then its layout is learned).
  finish(early) {
    const { slices, idr, redo } = this;
    this.slices = [];
    this.idr = false;
    this.redo = false;
    if (early) {
      this.sent = { slices, idr };
    } else if (this.learned && this.lastMb !== this.endMb) {
      this.early = false; // the layout changes from picture to picture
    } else {
      this.endMb = this.lastMb;
      this.learned = true;
    }
    return this.chunk(slices, idr, redo);
  }

  chunk(slices, idr, redo) {
    if (idr) {
      if (!this.sps || !this.pps.size) return [];
      this.needKey = false;
      const parameterSets = [this.sps.unit, ...this.pps.values()];
      const chunk = { key: true, data: concat([...parameterSets, ...slices]), units: slices, parameterSets, sps: this.sps.info };
      return [redo ? { ...chunk, redo } : chunk];
    }
    // A picture that went to the decoder incomplete has spoilt what refers to it.
    if (redo) this.needKey = true;
    if (this.needKey) return [];
    return [{ key: false, data: concat(slices), units: slices }];
  }

  // The picture being collected, as a chunk (if it is decodable): the stream ends.
  flush() {
    if (!this.slices.length) return [];
    return this.finish(false);
  }

  // After a decoder failure or reset: drop pictures until the next IDR.
  waitForKey() {
    this.needKey = true;
  }
}
