import assert from 'node:assert/strict';
import { test } from 'node:test';

import { EventParser } from '../../../web/device_feed.js';

// What the service writes, and what a front or another server may make of it:
// CRLF or CR line ends, comments, fields without a space, data over lines.
const STREAM = 'retry: 2000\n\n'
  + 'event: devices\ndata: {"Status":200,"Data":[]}\n\n'
  + ': keep-alive\n\n'
  + 'event: devices\r\ndata:{"Status":500}\r\n\r\n'
  + 'data: one\rdata: two\r\r'
  + 'event: other\ndata\n\n'
  + 'event: devices\ndata: {"Status":200,"Data":null}\n\n';
const EVENTS = [
  { event: 'devices', data: '{"Status":200,"Data":[]}' },
  { event: 'devices', data: '{"Status":500}' },
  { event: 'message', data: 'one\ntwo' },
  { event: 'other', data: '' },
  { event: 'devices', data: '{"Status":200,"Data":null}' },
];

test('events come whole however the stream is cut', () => {
  for (let cut = 0; cut <= STREAM.length; cut++) {
    for (const second of [cut, Math.min(STREAM.length, cut + 1), Math.min(STREAM.length, cut + 2), Math.min(STREAM.length, cut + 7)]) {
      const parser = new EventParser();
      const events = [STREAM.slice(0, cut), STREAM.slice(cut, second), STREAM.slice(second)].flatMap((piece) => parser.push(piece));
      assert.deepEqual(events, EVENTS, `cut at ${cut} and ${second}`);
    }
  }
});

test('an event is given only once its blank line has come', () => {
  const parser = new EventParser();
  assert.deepEqual(parser.push('event: devices\ndata: {}\n'), []);
  assert.deepEqual(parser.push('\n'), [{ event: 'devices', data: '{}' }]);
  // A blank line with no data dispatches nothing, and forgets the name.
  assert.deepEqual(parser.push('event: devices\n\ndata: x\n\n'), [{ event: 'message', data: 'x' }]);
});
