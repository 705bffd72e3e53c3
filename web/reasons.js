// Why a stream ended, in plain words with a next step, from what the page can
// see: the close frame (the service's code word), the browser's network, and
// the host's device list asked right after the end. A close without a frame
// (an older service, a host that stopped, a network that went) says nothing
// by itself; the device list tells those apart.
//
// Every answer is { cause, next, retry }: retry says whether it may pass by
// itself: 'backoff' (try again, waiting longer each time), 'listed' (once the
// host lists the phone as ready), 'online' (once the browser's network is
// back) or 'waits' (a change of the phone in the list, or a click).

import { deviceHint } from './devices.js';
import { closeReason } from './relay_wire.js';

const serviceOf = (host) => (host ? `The service on ${host}` : 'The service');

export const OFFLINE = {
  cause: 'This browser lost its network connection.',
  next: 'The stream comes back by itself when the network does.',
  retry: 'online',
};

const GONE = closeReason(4001, 'device-gone');
const UNAUTHORIZED = closeReason(4002, 'unauthorized');

// How the phone's state in the list explains the end ('device' explains nothing).
export function stateEnding(state) {
  if (state === 'unauthorized') return UNAUTHORIZED;
  if (state === 'offline') return { cause: 'The phone went offline.', next: GONE.next, retry: 'listed' };
  return { cause: `The phone is ${state}: ${deviceHint(state)}.`, next: 'The stream opens by itself once it is ready.', retry: 'listed' };
}

// seen:
//   close    { code, reason } of the WebSocket, or null when the page ended
//            the stream itself (a video it cannot read: text says why)
//   text     the stream's own words for such an end
//   opened   whether the WebSocket opened at all
//   wire     'packets' (the service's subprotocol) or 'units' (the plain wire)
//   online   navigator.onLine
//   host     the host's name ('' for a single service)
//   list     the host's device list now: { devices } or { error, kind }
//   serial   the phone
export function explainEnding({ close, text, opened, wire, online, host, list, serial }) {
  if (!online) return OFFLINE;
  if (!close) return { cause: text, next: 'Click Reconnect to try again.', retry: 'waits' };
  const framed = closeReason(close.code, close.reason);
  if (framed) return framed;
  if (list?.error) {
    if (list.kind === 'adb') return closeReason(4006, 'adb-unavailable');
    if (list.kind === 'missing') {
      return { cause: `The host ${host} is not set up on the front yet.`, next: 'Whoever runs the front reloads nginx; the stream opens by itself once the host answers.', retry: 'listed' };
    }
    return { cause: `${serviceOf(host)} stopped or cannot be reached.`, next: 'The stream comes back by itself when it answers again.', retry: 'backoff' };
  }
  const device = list?.devices?.find((entry) => entry.serial === serial);
  if (!device && !opened) {
    return { cause: `${host ? `The host ${host}` : 'The service'} does not list the phone ${serial}.`, next: 'Plug it in, or pick a phone from the list; the stream opens by itself once it is listed.', retry: 'listed' };
  }
  if (!device) return GONE;
  if (device.state !== 'device') return stateEnding(device.state);
  if (!opened) {
    return { cause: `${serviceOf(host)} refused to open the stream.`, next: 'Click Reconnect to try again; if this stays, the host may run an older service.', retry: 'waits' };
  }
  if (wire === 'packets') {
    return { cause: `The connection to ${host || 'the service'} was lost.`, next: 'It comes back by itself.', retry: 'backoff' };
  }
  // The plain wire ends every stream without a word.
  return { cause: 'The stream ended: the scrcpy server on the phone stopped, or the service ended it.', next: 'It comes back by itself.', retry: 'backoff' };
}
