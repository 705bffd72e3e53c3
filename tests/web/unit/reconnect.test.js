import assert from 'node:assert/strict';
import { test } from 'node:test';

import { Reconnector, listLetsRetry, retryDelay } from '../../../web/reconnect.js';

test('the waits double from a second up to half a minute', () => {
  assert.deepEqual([0, 1, 2, 3, 4, 5, 6, 12].map(retryDelay), [1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000]);
});

test('a phone listed as ready again opens a waiting stream at once', () => {
  const ready = (transport = '3') => ({ state: 'device', transport });
  const cases = [
    // then (at the end), now, opens
    ['back in the list', null, ready(), true],
    ['ready again after offline', { state: 'offline', transport: '3' }, ready(), true],
    ['the host answers again', undefined, ready(), true],
    ['plugged in again: a new transport', ready('3'), ready('4'), true],
    ['ready all along', ready('3'), ready('3'), false],
    ['still offline', { state: 'offline' }, { state: 'offline' }, false],
    ['still not listed', null, null, false],
    ['the list fails', ready(), undefined, false],
  ];
  for (const [name, then, now, opens] of cases) assert.equal(listLetsRetry(then, now), opens, name);
});

test('the reconnector: backoff, the list, the network, a click', (t) => {
  t.mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
  let opened = 0;
  const shown = [];
  const reconnector = new Reconnector(() => opened++, (ending, msLeft) => shown.push([ending.retry, msLeft === null ? null : Math.ceil(msLeft / 1000)]));
  const backoff = { retry: 'backoff' };

  reconnector.ended(backoff, undefined);
  t.mock.timers.tick(999);
  assert.equal(opened, 0);
  t.mock.timers.tick(1);
  assert.equal(opened, 1, 'after a second');
  reconnector.ended(backoff, undefined);
  t.mock.timers.tick(1999);
  assert.equal(opened, 1);
  t.mock.timers.tick(1);
  assert.equal(opened, 2, 'after two more');
  // The host lists the phone again: at once, and the timer is gone.
  reconnector.ended(backoff, undefined);
  reconnector.listed({ state: 'device', transport: '1' });
  assert.equal(opened, 3, 'the list brought it back');
  t.mock.timers.tick(60000);
  assert.equal(opened, 3, 'no second try from the timer');
  // Pictures again: the next wait is the shortest.
  reconnector.succeeded();
  reconnector.ended(backoff, undefined);
  t.mock.timers.tick(1000);
  assert.equal(opened, 4);

  // A reason that does not pass: no timer; the list unchanged does nothing, a click does.
  reconnector.ended({ retry: 'waits' }, { state: 'device', transport: '1' });
  t.mock.timers.tick(60000);
  reconnector.listed({ state: 'device', transport: '1' });
  assert.equal(opened, 4);
  reconnector.now();
  assert.equal(opened, 5);
  // Offline: the network's return opens it, not a list.
  reconnector.ended({ retry: 'online' }, undefined);
  reconnector.listed({ state: 'device', transport: '2' });
  assert.equal(opened, 5);
  reconnector.online();
  assert.equal(opened, 6);
  // Another device opened: nothing waits.
  reconnector.ended(backoff, undefined);
  reconnector.cancel();
  t.mock.timers.tick(60000);
  assert.equal(opened, 6);
  assert.deepEqual(shown.slice(0, 2), [['backoff', 1], ['backoff', 2]]);
  assert.ok(shown.some(([retry, left]) => retry === 'waits' && left === null));
});
