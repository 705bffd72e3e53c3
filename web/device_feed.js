// A host's device list as its service pushes it: GET api/device/events, a
// stream of Server-Sent Events, each "devices" event holding the envelope of
// api/device/detail. Read with fetch rather than EventSource, so that the page
// learns the answer's status (a 404 is an older service; 502 one that is down)
// and decides itself when to ask again.

// Longer than this without a byte (the service says something every 15 s) and
// the stream is taken for dead.
export const SILENCE_MS = 40000;

// Cuts a stream's text into events; push() takes the next piece of text and
// gives the whole events in it: [{ event, data }] ("message" when unnamed).
export class EventParser {
  constructor() {
    this.rest = '';
    this.afterCr = false;
    this.event = '';
    this.data = [];
  }

  push(text) {
    const events = [];
    if (!text) return events;
    // A "\r" that ended the last piece may be the first half of a "\r\n".
    if (this.afterCr && text.startsWith('\n')) text = text.slice(1);
    this.afterCr = text.endsWith('\r');
    const lines = (this.rest + text).split(/\r\n|\r|\n/);
    this.rest = lines.pop();
    for (const line of lines) {
      if (line === '') {
        if (this.data.length) events.push({ event: this.event || 'message', data: this.data.join('\n') });
        this.event = '';
        this.data = [];
        continue;
      }
      if (line.startsWith(':')) continue; // a comment: the stream is alive
      const colon = line.indexOf(':');
      const field = colon < 0 ? line : line.slice(0, colon);
      let value = colon < 0 ? '' : line.slice(colon + 1);
      if (value.startsWith(' ')) value = value.slice(1);
      if (field === 'event') this.event = value;
      else if (field === 'data') this.data.push(value);
    }
    return events;
  }
}

// Follows one host's events until `signal` aborts or the stream ends. Calls
// answer(body) with each devices event's envelope and heard() with any byte;
// resolves with { status } when the service did not give a stream (status
// 0: no answer at all), or { ended: true } when a stream it gave ended.
export async function followDeviceEvents(url, { answer, heard = () => {} }, signal) {
  let response;
  try {
    response = await fetch(url, { cache: 'no-store', headers: { Accept: 'text/event-stream' }, signal });
  } catch {
    return { status: 0 };
  }
  if (!response.ok || !/^text\/event-stream/.test(response.headers.get('content-type') ?? '')) {
    response.body?.cancel().catch(() => {});
    return { status: response.status };
  }
  const parser = new EventParser();
  const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
  try {
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      heard();
      for (const { event, data } of parser.push(value)) {
        if (event !== 'devices') continue;
        let body = null;
        try {
          body = JSON.parse(data);
        } catch {
          // Not an envelope: readDeviceList says so.
        }
        answer(body);
      }
    }
  } catch {
    // Aborted, or the connection went.
  }
  return { ended: true };
}
