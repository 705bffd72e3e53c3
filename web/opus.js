// Opus as scrcpy sends it: the config packet's OpusHead (Ogg Opus's
// identification header, little-endian) read and checked, rewritten as the
// payload of MP4's Opus specific box (dOps, big-endian), and how long a packet
// lasts, from its TOC byte.

export const OPUS_RATE = 48000; // Opus always decodes at 48 kHz

// A 20 ms CELT frame coded as silence (mono; a stereo decoder plays it on both channels).
export const SILENCE_PACKET = Uint8Array.of(0xf8, 0xff, 0xfe);
export const SILENCE_SAMPLES = 960;

const MAGIC = 'OpusHead';

// The OpusHead's fields, or { error } when it is not one a decoder can use.
export function parseOpusHead(bytes) {
  if (bytes.length < 19 || String.fromCharCode(...bytes.subarray(0, 8)) !== MAGIC) return { error: 'the audio configuration is not an OpusHead' };
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.length);
  const head = {
    version: bytes[8],
    channels: bytes[9],
    preSkip: view.getUint16(10, true),
    inputSampleRate: view.getUint32(12, true),
    outputGain: view.getInt16(16, true),
    mappingFamily: bytes[18],
  };
  // Versions up to 15 are read as version 1 (only the high nibble breaks it).
  if (head.version >> 4) return { error: `OpusHead version ${head.version}, newer than this viewer reads` };
  if (!head.channels) return { error: 'an OpusHead of no channels' };
  if (head.mappingFamily === 0) {
    if (head.channels > 2) return { error: `an OpusHead of ${head.channels} channels without a channel mapping` };
    return head;
  }
  if (bytes.length < 21 + head.channels) return { error: 'an OpusHead whose channel mapping is cut short' };
  head.streamCount = bytes[19];
  head.coupledCount = bytes[20];
  head.mapping = [...bytes.subarray(21, 21 + head.channels)];
  if (!head.streamCount || head.coupledCount > head.streamCount) return { error: 'an OpusHead with a bad stream count' };
  return head;
}

// The dOps box's payload for an OpusHead's fields (its version is 0 where
// OpusHead's is 1; the rest is the same fields, big-endian).
export function dOpsPayload(head) {
  const mapped = head.mappingFamily !== 0;
  const out = new Uint8Array(11 + (mapped ? 2 + head.channels : 0));
  const view = new DataView(out.buffer);
  out[1] = head.channels;
  view.setUint16(2, head.preSkip);
  view.setUint32(4, head.inputSampleRate);
  view.setInt16(8, head.outputGain);
  out[10] = head.mappingFamily;
  if (mapped) out.set([head.streamCount, head.coupledCount, ...head.mapping], 11);
  return out;
}

// Frame length in 48 kHz samples by TOC configuration: SILK 10/20/40/60 ms,
// hybrid 10/20 ms, CELT 2.5/5/10/20 ms.
const frameSamples = (config) => {
  if (config < 12) return [480, 960, 1920, 2880][config % 4];
  if (config < 16) return [480, 960][config % 2];
  return [120, 240, 480, 960][config % 4];
};

// How many 48 kHz samples a packet holds (0 for an empty or broken one).
export function packetSamples(packet) {
  if (!packet.length) return 0;
  const toc = packet[0];
  const code = toc & 3;
  const frames = code === 0 ? 1 : code < 3 ? 2 : packet.length > 1 ? packet[1] & 0x3f : 0;
  return frames * frameSamples(toc >> 3);
}
