// Keeping the sound beside the picture: the rule the audio player follows at
// each report of its worklet, as pure functions.
//
// Both clocks are offsets from the device's PTS to the page's time: a
// picture's is when it was drawn less its PTS, the sound's is when the
// sample of a PTS leaves the speakers less that PTS. The error is the
// sound's offset less the picture's: above 0 the sound comes late.
//
// The sound's buffer is kept as short as its jitter lets it be (what it never
// needed over the last seconds goes), and the sound is never let be early
// (silence is played until the picture catches up). A sound that cannot be
// made early enough, because the speakers themselves take longer than the
// picture takes to draw, makes the picture wait for it instead, up to
// MAX_HOLD_MS. With no pictures (a still screen sends none) the sound runs
// free: it keeps the lead it had beside them, unless its buffer grows past
// FREE_SPARE_MS (a burst after a stall of the network).

export const SYNC_LIMIT_MS = 40; // the most the sound may be off the picture
export const START_MS = 40; // buffered before the first sample plays
export const BAND_MS = 20; // the sound is moved when it is off by more than this
export const MARGIN_MS = 10; // buffer kept beyond the least it held, for jitter not seen yet
export const SLACK_MS = 10; // spare sound below this is left alone
export const MAX_HOLD_MS = 150; // the longest a picture waits for its sound
export const FREE_SPARE_MS = 120; // spare sound kept while no pictures come
export const PICTURE_WINDOW_MS = 1000; // pictures drawn within this give the picture's clock

const median = (values) => [...values].sort((a, b) => a - b)[values.length >> 1];

// The picture's clock: the median offset of the pictures drawn within the
// window before `now` and after `since`, or null when none was (the screen
// is still). pictures: [{ at, offset }], oldest first.
export function videoOffset(pictures, now, since = -Infinity) {
  const recent = pictures.filter((picture) => now - picture.at <= PICTURE_WINDOW_MS && picture.at > since).map((picture) => picture.offset);
  return recent.length ? median(recent) : null;
}

// What to do now: { dropMs } (remove that much sound from the buffer's
// head), { insertMs } (play that much silence first) or {} (nothing).
//   errorMs: the sound's offset less the picture's, null without pictures;
//   leastMs: the least sound the buffer held lately (what jitter needed);
//   holdMs: how long pictures wait for the sound now (they wait less when
//     the sound comes earlier, so that much can go without the sound
//     getting early).
export function syncStep({ errorMs, leastMs, holdMs = 0 }) {
  if (errorMs !== null && errorMs < -BAND_MS) return { insertMs: -errorMs };
  const spare = leastMs - MARGIN_MS;
  // How much earlier the sound may get before it would be early past the band.
  const room = errorMs === null ? spare - FREE_SPARE_MS : holdMs + errorMs + BAND_MS - SLACK_MS;
  const drop = Math.min(spare, room);
  return drop >= SLACK_MS ? { dropMs: drop } : {};
}

// When a picture decoded now should be drawn so that it shows with its
// sound: its PTS on the sound's clock, less nothing; null when it may be
// drawn at once (the sound is not later, or there is no sound to wait for).
// At most MAX_HOLD_MS from now.
//   ptsUs: the picture's PTS; audioOffsetMs: the sound's offset (null: none);
//   now: performance.now().
export function pictureTime(ptsUs, audioOffsetMs, now) {
  if (audioOffsetMs === null || ptsUs === null || ptsUs === undefined) return null;
  const at = ptsUs / 1000 + audioOffsetMs;
  if (at <= now) return null;
  return Math.min(at, now + MAX_HOLD_MS);
}
