// A phone's stream: 60 pictures a second and a key picture only every 10 s,
// while the page's main thread is busy for 800 ms once. The page must not
// wait for a key picture that is seconds away: every picture goes to the
// decoder, and the screen moves again as soon as the page is free. Headless
// Debian chromium (WebCodecs) against the built service, the real ADB server
// and the simulated device playing a clip that ffmpeg makes here. Run
// directly: exit status 77 means a prerequisite is missing.

import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { makePhoneClip, openPage, startRig, waitForPictures } from './rig.js';

const FPS = 60;
const STALL_MS = 800;
const dir = mkdtempSync(join(tmpdir(), 'catch-up-'));
let rig;
let device;

before(async () => {
  const { clip, missing } = makePhoneClip(dir);
  if (missing) {
    console.log(`# skipped: ${missing}`);
    process.exit(77);
  }
  rig = await startRig({ deviceFlags: [['--loop', '--fps', String(FPS), '--video', clip]] });
  [device] = rig.devices;
});

after(async () => {
  await rig?.stop();
  rmSync(dir, { recursive: true, force: true });
});

test('60 pictures a second, a key picture every 10 s, and a busy main thread: every picture reaches the decoder, and the screen moves again at once', async () => {
  const page = await openPage(rig.browser, `${rig.service.url}#device=${encodeURIComponent(device.serial)}`);
  const first = await waitForPictures(page, 1, 'the first picture');
  assert.equal(first.player, 'WebCodecs');
  await waitForPictures(page, 2 * FPS, 'two seconds of pictures');
  // A long task, as a page's own work or a slow extension makes one.
  const stall = await page.evaluate((ms) => {
    const start = performance.now();
    while (performance.now() - start < ms);
    return { start: performance.timeOrigin + start, end: performance.timeOrigin + performance.now() };
  }, STALL_MS);
  await waitForPictures(page, 2 * FPS, 'two seconds of pictures after the stall');
  const timeline = await page.evaluate(() => window.viewerTimeline());
  const stats = await page.evaluate(() => window.viewerStats());
  await page.close();

  // The device's writes of this launch (the page's picture n is its frame n), in Unix ms.
  const events = device.events();
  const writes = events.slice(events.findLastIndex((e) => e.event === 'launch'))
    .filter((e) => e.event === 'video' && !e.config).map((e) => ({ frame: e.frame, at: e.ts * 1000, key: e.key }));
  assert.equal(writes.filter((w) => w.key).length <= 2, true, 'a key picture every 10 s');
  const byPicture = new Map(timeline.map((t) => [t.picture, t]));
  const from = writes[0].at + 1000;
  // Pictures the page has had time to take: written a second before the timeline was read.
  const until = timeline.at(-1).arrivedAt - 1000;
  const share = (list) => list.filter((w) => byPicture.get(w.frame)?.decoding).length / list.length;
  const before = writes.filter((w) => w.at >= from && w.at < stall.start);
  const afterStall = writes.filter((w) => w.at > stall.start && w.at < until);
  assert.ok(before.length >= FPS && afterStall.length >= FPS, `${before.length} pictures before the stall, ${afterStall.length} after`);
  for (const [what, list] of [['before the stall', before], ['from the stall on', afterStall]]) {
    assert.ok(share(list) >= 0.95, `${what}: ${(share(list) * 100).toFixed(1)} % of ${list.length} pictures reached the decoder`);
  }
  const redrawn = timeline.find((t) => t.shownAt !== null && t.shownAt > stall.end);
  assert.ok(redrawn, 'nothing drawn after the stall');
  assert.ok(redrawn.shownAt - stall.end <= 300, `the screen moved again ${(redrawn.shownAt - stall.end).toFixed(0)} ms after the stall`);
  assert.equal(stats.reopens, 0);
  assert.deepEqual(page.errors(), []);
});
