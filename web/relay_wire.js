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

// What a close frame means: its cause in plain words, the next step for the
// person at the page, and whether it may pass by itself (retry): 'backoff'
// (the page tries again, waiting longer each time), 'listed' (once the host
// lists the phone as ready again) or 'waits' (for a change in the device list
// or a click). code: the WebSocket close code, reason: its code word.
const ENDINGS = {
  1000: { cause: 'The stream was closed.', next: 'Click Reconnect to open it again.', retry: 'waits' },
  4000: { cause: 'The scrcpy server on the phone ended the stream.', next: 'It comes back by itself.', retry: 'backoff' },
  4001: { cause: 'The phone was unplugged or went offline.', next: 'Plug it in again (or check its cable): the stream comes back by itself once the host lists it.', retry: 'listed' },
  4002: { cause: 'The phone has not allowed USB debugging from its host.', next: 'Accept the prompt on the phone (tick "Always allow from this computer"); the stream opens once the host lists it as ready.', retry: 'waits' },
  4003: { cause: 'The scrcpy server file is missing on the host.', next: 'Whoever runs the host: save scrcpy-server-v2.4 as resources/scrcpy-server beside the service, or where SCRCPY_SERVER_SOURCE points (scripts/fetch-server.sh downloads it); then click Reconnect.', retry: 'waits' },
  4004: { cause: 'The phone refused or could not start the scrcpy server.', next: 'Unlock the phone and check that USB debugging is on, then click Reconnect; the host\'s service log has the phone\'s own words.', retry: 'waits' },
  4005: { cause: 'Another viewer was opening this phone at the same moment.', next: 'The page tries again by itself.', retry: 'backoff' },
  4006: { cause: 'The host\'s ADB server does not answer.', next: 'The page tries again by itself; if this stays, whoever runs the host restarts its ADB server.', retry: 'backoff' },
  4007: { cause: 'The phone sent video the service cannot relay.', next: 'The page tries again by itself.', retry: 'backoff' },
  4008: { cause: 'The phone sent a message the service cannot read.', next: 'The page tries again by itself.', retry: 'backoff' },
  1011: { cause: 'The host\'s service failed to open the stream.', next: 'The page tries again by itself.', retry: 'backoff' },
};

// { word, cause, next, retry } for a close frame; null for a close without
// one (1006), which the page has to explain from what it sees.
export function closeReason(code, reason) {
  if (code === 1006) return null;
  const known = ENDINGS[code];
  if (known) return { word: reason, ...known };
  const why = reason ? `: ${reason}` : '';
  return { word: reason, cause: `The stream ended (close code ${code}${why}).`, next: 'Click Reconnect to try again.', retry: 'waits' };
}

export function closeText(code, reason) {
  const ending = closeReason(code, reason);
  return ending && `${ending.cause} ${ending.next}`;
}
