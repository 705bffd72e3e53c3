// The service's WebSocket subprotocol: what each message from the service is,
// and what its close codes mean. Offered by the page; a service that does not
// select it speaks the plain wire (one NAL unit per binary message).
//
// Binary messages begin with a channel byte: video and audio carry scrcpy's
// 12-byte packet header (u64 PTS and flags, u32 size) and one whole packet;
// device messages are scrcpy's own bytes. Text messages are JSON events.

export const SUBPROTOCOL = 'scrcpy-relay.1';

export const CHANNEL = { VIDEO: 0x00, DEVICE: 0x01, AUDIO: 0x02 };
const PACKET_HEADER = 12;
const CONFIG_BIT = 0x80000000; // of the PTS's high 32 bits: SPS and PPS (or the OpusHead)
const KEY_BIT = 0x40000000;

// One message from the service: { kind: 'video' | 'audio', config, key, pts,
// payload } (pts in µs of the device's clock), { kind: 'device', message },
// { kind: 'event', event } (an object with an "event" name), or { kind:
// 'other' } for what a later service may add; { error } when it is broken.
export function readMessage(data) {
  if (typeof data === 'string') {
    let event;
    try {
      event = JSON.parse(data);
    } catch {
      return { error: 'an event that is not JSON' };
    }
    if (!event || typeof event !== 'object' || typeof event.event !== 'string') return { error: 'an event without a name' };
    return { kind: 'event', event };
  }
  const bytes = new Uint8Array(data);
  if (!bytes.length) return { error: 'an empty message' };
  const channel = bytes[0];
  if (channel === CHANNEL.DEVICE) return { kind: 'device', message: bytes.subarray(1) };
  if (channel !== CHANNEL.VIDEO && channel !== CHANNEL.AUDIO) return { kind: 'other' };
  const kind = channel === CHANNEL.VIDEO ? 'video' : 'audio';
  if (bytes.length < 1 + PACKET_HEADER) return { error: `a ${kind} message of ${bytes.length} bytes, shorter than its header` };
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.length);
  const high = view.getUint32(1);
  const low = view.getUint32(5);
  const size = view.getUint32(9);
  if (size !== bytes.length - 1 - PACKET_HEADER) return { error: `a ${kind} packet that says ${size} bytes and has ${bytes.length - 1 - PACKET_HEADER}` };
  return {
    kind,
    config: (high & CONFIG_BIT) !== 0,
    key: (high & KEY_BIT) !== 0,
    pts: (high & 0x3fffffff) * 2 ** 32 + low,
    payload: bytes.subarray(1 + PACKET_HEADER),
  };
}

// The NAL units of an Annex B payload, each with its start code.
export function splitAnnexB(bytes) {
  const starts = [];
  for (let i = bytes.indexOf(1, 2); i >= 0; i = bytes.indexOf(1, i + 3)) {
    if (bytes[i - 1] === 0 && bytes[i - 2] === 0) starts.push(i >= 3 && bytes[i - 3] === 0 ? i - 3 : i - 2);
  }
  return starts.map((start, n) => bytes.subarray(start, starts[n + 1] ?? bytes.length));
}

// What a close frame means, in plain words (code: the WebSocket close code,
// reason: its code word); null for a close without a frame (1006).
const ENDINGS = {
  1000: 'The stream was closed.',
  4000: 'The scrcpy server on the device ended the stream.',
  4001: 'The device is gone: the host\'s ADB server no longer lists it, or it went offline.',
  4002: 'The device has not allowed this host: accept the USB debugging prompt on the phone.',
  4003: 'The scrcpy server file is missing on the host; see the service\'s setup.',
  4004: 'The phone refused or could not start the scrcpy server; the service\'s log says why.',
  4005: 'Another viewer was still opening this phone; try again.',
  4006: 'The host\'s ADB server does not answer.',
  4007: 'The device sent video the service cannot relay.',
};

export function closeText(code, reason) {
  if (code === 1006) return null;
  if (ENDINGS[code]) return ENDINGS[code];
  const why = reason ? `: ${reason}` : '';
  return `The stream ended (close code ${code}${why}).`;
}
