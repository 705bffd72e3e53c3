// Streams that come back by themselves. A stream that ended for a reason that
// may pass is opened again after 1, 2, 4... seconds, at most 30, for as long
// as its device stays open; a phone that the host lists as ready again (after
// it was not, or with a new transport: plugged in again) is opened again at
// once, whatever the reason was (but the browser's own network); a browser
// back online opens it at once.

export const FIRST_RETRY_MS = 1000;
export const LONGEST_RETRY_MS = 30000;

export const retryDelay = (attempt) => Math.min(FIRST_RETRY_MS * 2 ** attempt, LONGEST_RETRY_MS);

// Whether the phone as the list now gives it ({ state, transport }; null:
// not listed) opens a stream that waits, given the phone as it was listed
// when the stream ended (undefined: the list could not be read then).
export function listLetsRetry(then, now) {
  if (now?.state !== 'device') return false;
  return then?.state !== 'device' || (now.transport ?? '') !== (then.transport ?? '');
}

export class Reconnector {
  // reopen() opens the stream again; show(ending, msLeft) tells what waits:
  // msLeft is the time to the next try (null: none is planned).
  constructor(reopen, show) {
    this.reopen = reopen;
    this.show = show;
    this.attempt = 0;
    this.waiting = null; // { ending, then, at }
    this.timer = 0;
    this.ticker = 0;
  }

  // The stream ended: ending from explainEnding, then the phone in the list at the end.
  ended(ending, then) {
    this.stop();
    const waiting = { ending, then, at: null };
    this.waiting = waiting;
    if (ending.retry === 'backoff') {
      const delay = retryDelay(this.attempt++);
      waiting.at = performance.now() + delay;
      this.timer = setTimeout(() => this.now(), delay);
      // The countdown, once a second.
      this.ticker = setInterval(() => this.tell(), 1000);
    }
    this.tell();
  }

  tell() {
    if (this.waiting) this.show(this.waiting.ending, this.waiting.at === null ? null : Math.max(0, this.waiting.at - performance.now()));
  }

  // A new list of the stream's host: the phone in it (null: not listed;
  // undefined: the list failed).
  listed(now) {
    // Offline, a list (perhaps one in flight before) says nothing of the network.
    if (!this.waiting || this.waiting.ending.retry === 'online') return;
    if (listLetsRetry(this.waiting.then, now)) this.now();
    else this.waiting.then = now;
  }

  online() {
    if (this.waiting?.ending.retry === 'online') this.now();
  }

  // Tries again at once (a click, or a sign that it may work).
  now() {
    if (!this.waiting) return;
    this.stop();
    this.reopen();
  }

  // The stream shows pictures again: the next end starts from the shortest wait.
  succeeded() {
    this.attempt = 0;
  }

  // Nothing waits any more (another device, or none, is open).
  cancel() {
    this.stop();
    this.attempt = 0;
  }

  stop() {
    clearTimeout(this.timer);
    clearInterval(this.ticker);
    this.waiting = null;
  }
}
