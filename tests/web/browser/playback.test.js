// The viewer's two ways of playing: Media Source Extensions on a page that is
// not a secure context (no WebCodecs there), and WebCodecs on 127.0.0.1; both
// with a clip of four slices per picture. Headless Debian chromium against
// the built service, the real ADB server and simulated devices. Run directly:
// exit status 77 means a prerequisite is missing.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { MAX_LAG_MS } from '../../../web/live_edge.js';
import { ReverseProxy, SOURCE_DIR, controlMessagesAfter, openPage, startRig, waitFor, waitForPictures } from './rig.js';

const CLIP = { width: 480, height: 272 };
let rig;
let device;
let slicedDevice;
let page;

before(async () => {
  rig = await startRig({ deviceFlags: [['--loop'], ['--loop', '--video', `${SOURCE_DIR}tests/data/video_slices.h264`]] });
  [device, slicedDevice] = rig.devices;
});

after(async () => {
  await rig?.stop();
});

const stats = (p = page) => p.evaluate(() => window.viewerStats());
const u32 = (n) => (n >>> 0).toString(16).padStart(8, '0');
const u16 = (n) => n.toString(16).padStart(4, '0');

// What the screen shows, drawn into a canvas of the video's size.
const screenPixels = (p) => p.evaluate(() => {
  const screen = document.getElementById('screen');
  const canvas = document.createElement('canvas');
  canvas.width = screen.videoWidth ?? screen.width;
  canvas.height = screen.videoHeight ?? screen.height;
  const context = canvas.getContext('2d');
  context.drawImage(screen, 0, 0);
  const pixels = context.getImageData(0, 0, canvas.width, canvas.height).data;
  const colours = new Set();
  let lit = 0;
  for (let i = 0; i < pixels.length; i += 4) {
    colours.add((pixels[i] << 16) | (pixels[i + 1] << 8) | pixels[i + 2]);
    if (pixels[i] + pixels[i + 1] + pixels[i + 2] > 60) lit++;
  }
  return { width: canvas.width, height: canvas.height, colours: colours.size, lit: lit / (pixels.length / 4) };
});

test('over plain HTTP on a host name the page plays through MSE and says so', async () => {
  page = await openPage(rig.browser, `${rig.service.insecureUrl}#device=${encodeURIComponent(device.serial)}`);
  // Debian's chromium decodes H.264 through its ffmpeg.
  assert.deepEqual(await page.evaluate(() => [isSecureContext, typeof VideoDecoder, MediaSource.isTypeSupported('video/mp4; codecs="avc1.42E01E"')]),
    [false, 'undefined', true]);
  await waitFor(() => page.evaluate(() => document.getElementById('screen').tagName === 'VIDEO'), 'the video screen');
  const now = await waitForPictures(page, 10, 'ten pictures through MSE');
  assert.deepEqual({ player: now.player, width: now.width, height: now.height, configures: now.configures },
    { player: 'MSE', ...CLIP, configures: 1 });
  assert.match(await page.textContent('#status'), new RegExp(`${device.serial}: 480×272, played through MSE`));
  const shown = await screenPixels(page);
  assert.deepEqual({ width: shown.width, height: shown.height }, CLIP);
  assert.ok(shown.colours > 200 && shown.lit > 0.5, `the video looks blank: ${JSON.stringify(shown)}`);
});

test('MSE: a tap on the video arrives as touch bytes in video pixels', async () => {
  const box = await page.locator('#screen').boundingBox();
  assert.ok(Math.abs(box.width / box.height - CLIP.width / CLIP.height) < 0.01, `the video's box is not the picture: ${box.width}x${box.height}`);
  const px = Math.round(box.x + (box.width * 3) / 4);
  const py = Math.round(box.y + box.height / 4);
  const x = Math.floor(((px - box.x) * CLIP.width) / box.width);
  const y = Math.floor(((py - box.y) * CLIP.height) / box.height);
  const from = device.events('control_message').length;
  await page.mouse.click(px, py);
  const messages = await controlMessagesAfter(device, from, 2, 'the tap');
  const size = u16(CLIP.width) + u16(CLIP.height);
  assert.deepEqual(messages.map((m) => m.hex), [
    `0200fffffffffffffffe${u32(x)}${u32(y)}${size}ffff${u32(1)}${u32(1)}`,
    `0201fffffffffffffffe${u32(x)}${u32(y)}${size}0000${u32(1)}${u32(0)}`,
  ]);
});

test('MSE: a rotation appends a new initialisation segment; the video takes the new size and plays on', async () => {
  device.command('rotate');
  const now = await waitFor(async () => {
    const s = await stats();
    return s.width === CLIP.height && s;
  }, 'the portrait picture');
  assert.equal(now.configures, 2);
  await waitForPictures(page, 10, 'pictures after the rotation');
  const box = await page.locator('#screen').boundingBox();
  assert.ok(Math.abs(box.width / box.height - CLIP.height / CLIP.width) < 0.01, `video box ${box.width}x${box.height}`);
  device.command('rotate');
  await waitFor(async () => (await stats()).width === CLIP.width, 'the landscape picture again');
});

test('MSE stays live: old pictures are trimmed, and a player held back goes on from the newest picture', async () => {
  await waitFor(async () => (await stats()).trims >= 2, 'two trims (a key picture comes every second)');
  assert.ok(await page.evaluate(() => document.getElementById('screen').buffered.start(0) > 0));
  // Held, as a hidden tab's video is: past one jump while held (MAX_LAG_MS
  // after the last picture shown) and short of a second, so that the player
  // is most of a second behind when let go.
  const { jumps } = await stats();
  await page.evaluate(() => document.getElementById('screen').pause());
  await new Promise((resolve) => setTimeout(resolve, 1.8 * MAX_LAG_MS)); // the hold itself, not a wait for an event
  const releasedAt = await page.evaluate(() => {
    document.getElementById('screen').play();
    return performance.timeOrigin + performance.now();
  });
  const timeline = await waitFor(async () => {
    const pictures = await page.evaluate(() => window.viewerTimeline());
    return pictures.some((t) => t.arrivedAt > releasedAt && t.shownAt !== null) && pictures;
  }, 'a picture that arrived after the release, shown');
  assert.ok((await stats()).jumps > jumps, 'no jump');
  // The pictures it had yet to show when let go are skipped, not played late.
  const lastHeld = timeline.filter((t) => t.shownAt !== null && t.shownAt < releasedAt).at(-1);
  const behind = timeline.filter((t) => t.picture > lastHeld.picture && t.arrivedAt < releasedAt);
  const replayed = behind.filter((t) => t.shownAt !== null);
  assert.ok(behind.length >= 10, `the player was only ${behind.length} pictures behind when let go`);
  assert.ok(replayed.length < behind.length / 2, `${replayed.length} of the ${behind.length} pictures behind were shown late`);
  assert.deepEqual(page.errors(), []);
});

test('MSE in a hidden tab: no seeks while hidden, only the newest key picture kept; one seek when shown', async () => {
  // Hidden as a browser hides a tab: the document says so and the video is paused.
  const hide = (hidden) => page.evaluate((value) => {
    for (const [name, answer] of [['hidden', value], ['visibilityState', value ? 'hidden' : 'visible']]) {
      Object.defineProperty(document, name, { configurable: true, get: () => answer });
    }
    const video = document.getElementById('screen');
    if (value) video.pause();
    else video.play();
    document.dispatchEvent(new Event('visibilitychange'));
  }, hidden);
  await waitForPictures(page, 5);
  const before = await stats();
  await hide(true);
  // Key pictures come every second: each one hidden trims what lies before it.
  const hidden = await waitFor(async () => {
    const now = await stats();
    return now.trims >= before.trims + 3 && now;
  }, 'three trims while hidden');
  assert.equal(hidden.jumps, before.jumps, 'seeks while hidden');
  // What is buffered is at most the pictures since the newest key picture and those appended since.
  const buffered = await page.evaluate(() => {
    const { buffered: ranges } = document.getElementById('screen');
    return ranges.end(ranges.length - 1) - ranges.start(0);
  });
  assert.ok(buffered < 2, `${buffered} s buffered while hidden`);
  const shownAt = await page.evaluate(() => performance.timeOrigin + performance.now());
  await hide(false);
  await waitFor(async () => (await page.evaluate(() => window.viewerTimeline())).some((t) => t.arrivedAt > shownAt && t.shownAt !== null), 'a new picture shown');
  const shown = await stats();
  // The seek on showing; a machine busy enough to leave the player a second
  // behind again may add the ordinary catch-up seek.
  assert.ok(shown.jumps >= before.jumps + 1, 'seeks once shown');
  await page.evaluate(() => {
    delete document.hidden;
    delete document.visibilityState;
  });
  assert.deepEqual(page.errors(), []);
});

test('MSE: a full buffer (QuotaExceededError) trims to the newest key picture and appends again', async () => {
  const before = await stats();
  await page.evaluate(() => {
    const append = SourceBuffer.prototype.appendBuffer;
    let refused = 0;
    SourceBuffer.prototype.appendBuffer = function (data) {
      if (refused++ < 1) throw new DOMException('The SourceBuffer is full', 'QuotaExceededError');
      return append.call(this, data);
    };
  });
  const now = await waitForPictures(page, 10, 'pictures after the full buffer');
  assert.equal(now.quotaTrims, before.quotaTrims + 1);
  assert.equal(now.state, 'streaming');
  assert.deepEqual(page.errors(), []);
});

test('MSE at a picture a second (Monitor) shows each picture as it comes, without jumping', async () => {
  const other = await openPage(rig.browser, `${rig.service.insecureUrl}#device=${encodeURIComponent(device.serial)}`);
  await waitForPictures(other, 1, 'the first picture');
  await other.selectOption('#quality', 'monitor');
  const now = await waitForPictures(other, 5, 'five pictures of the plain stream');
  assert.equal(now.player, 'MSE');
  // A second between pictures is no lag: none is skipped by a jump.
  assert.equal(now.jumps, 0);
  const timeline = await other.evaluate(() => window.viewerTimeline());
  assert.deepEqual(timeline.slice(0, -1).filter((t) => t.shownAt === null).map((t) => t.picture), [], 'pictures never shown');
  assert.deepEqual(other.errors(), []);
  await other.close();
});

test('a service without the relay subprotocol: the page offers it, asks again plainly, and plainly at once from then on', async () => {
  const older = await ReverseProxy.start({ routes: [{ prefix: '/', port: rig.service.port, plainWire: true }] });
  const other = await openPage(rig.browser);
  await other.addInitScript(() => {
    window.sockets = [];
    const Native = WebSocket;
    window.WebSocket = class extends Native {
      constructor(url, protocols) {
        super(url, protocols);
        const entry = { protocols: protocols ?? [], opened: false };
        window.sockets.push(entry);
        this.addEventListener('open', () => (entry.opened = true));
      }
    };
  });
  await other.goto(`${older.url}#device=${encodeURIComponent(device.serial)}`);
  const now = await waitForPictures(other, 5, 'pictures over the plain wire');
  assert.equal(now.wire, 'units');
  assert.deepEqual(await other.evaluate(() => window.sockets), [
    { protocols: ['scrcpy-relay.1'], opened: false },
    { protocols: [], opened: true },
  ]);
  await other.selectOption('#quality', 'balanced');
  await waitFor(async () => (await other.evaluate(() => window.sockets)).length === 3, 'the stream reopened');
  await waitForPictures(other, 5, 'pictures of the reopened stream');
  assert.deepEqual((await other.evaluate(() => window.sockets))[2], { protocols: [], opened: true });
  await other.close();
  await older.stop();
});

test('a decoder that stays behind: the page lowers the quality by one preset, opens the stream again and says so', async () => {
  const other = await openPage(rig.browser);
  // A decoder whose frames come two seconds late, as a machine too slow for the stream gives them.
  await other.addInitScript(() => {
    const Native = VideoDecoder;
    window.VideoDecoder = class extends Native {
      constructor({ output, error }) {
        super({ output: (frame) => setTimeout(() => output(frame), 2000), error });
      }
    };
  });
  await other.goto(`${rig.service.url}#device=${encodeURIComponent(device.serial)}`);
  assert.equal(await other.inputValue('#quality'), 'best');
  await waitFor(async () => (await other.inputValue('#quality')) === 'balanced', 'the quality lowered');
  await waitFor(async () => /The decoder could not keep up; quality lowered to Balanced/.test(await other.textContent('#status')), 'the status line saying so');
  assert.match(await other.getAttribute('#quality', 'title'), /^Balanced/);
  assert.deepEqual(other.errors(), []);
  await other.close();
});

test('four slices per picture play whole on both paths, and on the plain wire the first IDR is decoded again whole', async () => {
  const older = await ReverseProxy.start({ routes: [{ prefix: '/', port: rig.service.port, plainWire: true }] });
  const cases = [
    // Packets bring each picture whole.
    ['WebCodecs', rig.service.url, { player: 'WebCodecs', configures: 1 }],
    ['MSE', rig.service.insecureUrl, { player: 'MSE', configures: 1 }],
    // The plain wire: the first picture went out on its first slice, and again whole.
    ['WebCodecs, plain wire', older.url, { player: 'WebCodecs', configures: 2 }],
  ];
  for (const [name, url, expected] of cases) {
    const other = await openPage(rig.browser, `${url}#device=${encodeURIComponent(slicedDevice.serial)}`);
    const now = await waitForPictures(other, 45, `${name}: pictures of the four-slice clip`);
    assert.deepEqual({ player: now.player, configures: now.configures, width: now.width }, { ...expected, width: CLIP.width }, name);
    const shown = await screenPixels(other);
    assert.ok(shown.colours > 200 && shown.lit > 0.5, `${name}: the picture looks blank: ${JSON.stringify(shown)}`);
    assert.deepEqual(other.errors(), [], name);
    await other.close();
  }
  await older.stop();
});

test('the frame rate lives outside the announced status line; the picture fits any window, and the whole screen', async () => {
  const other = await openPage(rig.browser, `${rig.service.url}#device=${encodeURIComponent(device.serial)}`);
  await waitForPictures(other, 5);
  assert.equal(await other.getAttribute('#status', 'role'), 'status');
  assert.equal(await other.getAttribute('#rate', 'role'), null);
  assert.equal(await other.getAttribute('#rate', 'aria-live'), null);
  // Two rate updates are the positive control for a status line left alone.
  await other.evaluate(() => {
    window.statusChanges = 0;
    new MutationObserver(() => window.statusChanges++).observe(document.getElementById('status'), { childList: true, characterData: true, subtree: true });
    window.rateChanges = 0;
    new MutationObserver(() => window.rateChanges++).observe(document.getElementById('rate'), { childList: true, characterData: true, subtree: true });
  });
  await waitFor(() => other.evaluate(() => window.rateChanges >= 2), 'two frame rate updates');
  assert.match(await other.textContent('#rate'), /^\d+ fps, [\d.]+ Mbit\/s$/);
  assert.equal(await other.evaluate(() => window.statusChanges), 0);

  // Nor do the rates move the picture: where it is at each change of the
  // status and the rates, from a new stream's first picture (no rates yet) on.
  await other.evaluate(() => {
    window.places = [];
    const note = () => {
      const { x, y, width, height } = document.getElementById('screen').getBoundingClientRect();
      window.places.push({ state: document.body.dataset.state, rate: document.getElementById('rate').textContent, box: { x, y, width, height } });
    };
    for (const id of ['status', 'rate']) new MutationObserver(note).observe(document.getElementById(id), { childList: true, characterData: true, subtree: true });
  });
  await other.click(`#device-list li[data-serial="${device.serial}"] button`); // the same device opens anew
  // Notes from the old stream (its rates may change before the click lands)
  // end at the first state that is not streaming.
  const places = await waitFor(async () => {
    const all = await other.evaluate(() => window.places);
    const reopened = all.findIndex((p) => p.state !== 'streaming');
    if (reopened < 0) return false;
    const noted = all.slice(reopened).filter((p) => p.state === 'streaming');
    return noted.filter((p) => p.rate).length >= 2 && noted;
  }, 'two rate updates of the new stream');
  assert.equal(places[0].rate, '');
  assert.deepEqual(places.map((p) => p.box), places.map(() => places[0].box), 'the rates moved the picture');

  // The screen's box keeps the picture's shape and stays inside the window.
  const fits = async (what) => {
    const viewport = other.viewportSize() ?? await other.evaluate(() => ({ width: innerWidth, height: innerHeight }));
    const box = await waitFor(async () => {
      const b = await other.locator('#screen').boundingBox();
      return b && b.width > 0 && b.x >= 0 && b.y >= 0 && b.x + b.width <= viewport.width + 0.5 && b.y + b.height <= viewport.height + 0.5 && b;
    }, `${what}: the screen inside the window`);
    assert.ok(Math.abs(box.width / box.height - CLIP.width / CLIP.height) < 0.02, `${what}: ${box.width}x${box.height}`);
    return box;
  };
  for (const size of [{ width: 1600, height: 500 }, { width: 500, height: 900 }, { width: 320, height: 480 }, { width: 1280, height: 760 }]) {
    await other.setViewportSize(size);
    await fits(`${size.width}x${size.height}`);
  }
  const windowed = await fits('windowed');
  await other.click('#fullscreen');
  await waitFor(() => other.evaluate(() => document.fullscreenElement?.tagName === 'MAIN'), 'fullscreen');
  const full = await fits('fullscreen');
  assert.ok(full.width >= windowed.width, `${full.width} < ${windowed.width}`);
  await other.click('#fullscreen');
  await waitFor(() => other.evaluate(() => document.fullscreenElement === null), 'the window again');
  assert.deepEqual(other.errors(), []);
  await other.close();
});
