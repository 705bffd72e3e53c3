// H.264 sequence parameter sets: what the decoder must be told before the
// first picture (codec string, coded size) and the picture's visible size.

// Length of the Annex B start code in front of a NAL unit (0 if none).
export function startCodeLength(unit) {
  if (unit.length >= 4 && unit[0] === 0 && unit[1] === 0 && unit[2] === 0 && unit[3] === 1) return 4;
  if (unit.length >= 3 && unit[0] === 0 && unit[1] === 0 && unit[2] === 1) return 3;
  return 0;
}

// nal_unit_type of a unit, with or without its start code.
export function nalUnitType(unit) {
  const header = unit[startCodeLength(unit)];
  return header === undefined ? -1 : header & 0x1f;
}

// The payload without its emulation prevention bytes (00 00 03 -> 00 00).
export function unescapeRbsp(bytes) {
  const out = new Uint8Array(bytes.length);
  let length = 0;
  let zeros = 0;
  for (const byte of bytes) {
    if (zeros >= 2 && byte === 3) {
      zeros = 0;
      continue;
    }
    zeros = byte === 0 ? zeros + 1 : 0;
    out[length++] = byte;
  }
  return out.subarray(0, length);
}

// Reads bits most significant first, with the exp-Golomb codes of H.264.
export class BitReader {
  constructor(bytes) {
    this.bytes = bytes;
    this.position = 0; // in bits
  }

  bit() {
    const byte = this.bytes[this.position >> 3];
    if (byte === undefined) throw new RangeError('the parameter set ends early');
    const bit = (byte >> (7 - (this.position & 7))) & 1;
    this.position++;
    return bit;
  }

  bits(count) {
    let value = 0;
    for (let i = 0; i < count; i++) value = value * 2 + this.bit();
    return value;
  }

  // ue(v): leading zeros, a one, then as many bits again.
  ue() {
    let zeros = 0;
    while (this.bit() === 0) {
      if (++zeros > 31) throw new RangeError('exp-Golomb code longer than 32 bits');
    }
    return 2 ** zeros - 1 + this.bits(zeros);
  }

  // se(v): 1, -1, 2, -2, ... in ue(v) order.
  se() {
    const code = this.ue();
    return code % 2 === 1 ? (code + 1) / 2 : -code / 2;
  }
}

// Profiles whose SPS carries chroma format, bit depths and scaling matrices.
const HIGH_PROFILES = new Set([100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135]);

function skipScalingList(reader, size) {
  let last = 8;
  let next = 8;
  for (let i = 0; i < size && next !== 0; i++) {
    next = (last + reader.se() + 256) % 256;
    last = next === 0 ? last : next;
  }
}

const hex2 = (n) => n.toString(16).toUpperCase().padStart(2, '0');

// Parses an SPS NAL unit (start code optional). Throws when it is not one or
// when it ends early.
export function parseSps(unit) {
  const nal = unit.subarray(startCodeLength(unit));
  if ((nal[0] & 0x1f) !== 7) throw new Error('not a sequence parameter set');
  const reader = new BitReader(unescapeRbsp(nal.subarray(1)));

  const profileIdc = reader.bits(8);
  const constraintFlags = reader.bits(8);
  const levelIdc = reader.bits(8);
  reader.ue(); // seq_parameter_set_id

  let chromaFormatIdc = 1;
  let separateColourPlane = 0;
  let bitDepthLuma = 8;
  let bitDepthChroma = 8;
  if (HIGH_PROFILES.has(profileIdc)) {
    chromaFormatIdc = reader.ue();
    if (chromaFormatIdc === 3) separateColourPlane = reader.bit();
    bitDepthLuma = reader.ue() + 8;
    bitDepthChroma = reader.ue() + 8;
    reader.bit(); // qpprime_y_zero_transform_bypass_flag
    if (reader.bit()) { // seq_scaling_matrix_present_flag
      const lists = chromaFormatIdc === 3 ? 12 : 8;
      for (let i = 0; i < lists; i++) {
        if (reader.bit()) skipScalingList(reader, i < 6 ? 16 : 64);
      }
    }
  }

  reader.ue(); // log2_max_frame_num_minus4
  const picOrderCntType = reader.ue();
  if (picOrderCntType === 0) {
    reader.ue(); // log2_max_pic_order_cnt_lsb_minus4
  } else if (picOrderCntType === 1) {
    reader.bit(); // delta_pic_order_always_zero_flag
    reader.se(); // offset_for_non_ref_pic
    reader.se(); // offset_for_top_to_bottom_field
    const cycle = reader.ue();
    for (let i = 0; i < cycle; i++) reader.se();
  }
  reader.ue(); // max_num_ref_frames
  reader.bit(); // gaps_in_frame_num_value_allowed_flag
  const widthInMbs = reader.ue() + 1;
  const heightInMapUnits = reader.ue() + 1;
  const frameMbsOnly = reader.bit();
  if (!frameMbsOnly) reader.bit(); // mb_adaptive_frame_field_flag
  reader.bit(); // direct_8x8_inference_flag
  const crop = { left: 0, right: 0, top: 0, bottom: 0 };
  if (reader.bit()) {
    crop.left = reader.ue();
    crop.right = reader.ue();
    crop.top = reader.ue();
    crop.bottom = reader.ue();
  }

  const codedWidth = widthInMbs * 16;
  const codedHeight = (2 - frameMbsOnly) * heightInMapUnits * 16;
  // Crop offsets count chroma samples (and field rows): table 6-1 of H.264.
  const chromaArrayType = separateColourPlane ? 0 : chromaFormatIdc;
  const subWidth = chromaArrayType === 1 || chromaArrayType === 2 ? 2 : 1;
  const subHeight = chromaArrayType === 1 ? 2 : 1;
  const cropUnitX = chromaArrayType === 0 ? 1 : subWidth;
  const cropUnitY = (chromaArrayType === 0 ? 1 : subHeight) * (2 - frameMbsOnly);
  const width = codedWidth - cropUnitX * (crop.left + crop.right);
  const height = codedHeight - cropUnitY * (crop.top + crop.bottom);
  if (width <= 0 || height <= 0) throw new Error('the cropping leaves no picture');

  return {
    profileIdc,
    constraintFlags,
    levelIdc,
    codec: `avc1.${hex2(profileIdc)}${hex2(constraintFlags)}${hex2(levelIdc)}`,
    chromaFormatIdc,
    bitDepthLuma,
    bitDepthChroma,
    frameMbsOnly: frameMbsOnly === 1,
    codedWidth,
    codedHeight,
    crop,
    width,
    height,
  };
}
