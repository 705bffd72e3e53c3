// Where a live <video> playing through MSE should be: one pure rule, asked
// after every append and whenever the page is shown or the video plays again.

// A picture not shown this long after it arrived means the player has fallen
// behind (a slow decoder): it jumps to the newest picture.
export const MAX_LAG_MS = 1000;
// What lies before the key picture the player is at goes, once a second.
export const TRIM_EVERY_MS = 1000;

// state, times in ticks:
//   hidden, paused: the page is hidden or the video paused (a browser pauses
//     the video of a hidden tab); seeking: a seek is under way;
//   resumed: the page was just shown or the video plays again; shownBefore:
//     a picture was shown since the stream began;
//   lagMs: since the oldest picture not shown yet arrived (0: none waits);
//   current: the video's time; newest, duration: the newest picture's decode
//     time and duration (newest null before the first);
//   keys: decode times of the key pictures, oldest first; trimmedTo: nothing
//     is buffered before it; sinceTrimMs: since the last trim.
// Gives { seek: where to go, or null; trimTo: remove what lies before, or null }.
export function liveEdge(state) {
  const { hidden, paused, seeking, resumed, shownBefore, lagMs, current, newest, duration, keys, trimmedTo, sinceTrimMs } = state;
  if (newest === null) return { seek: null, trimTo: null };
  let seek = null;
  let cut = null;
  if (hidden || paused) {
    // Nothing plays: seeking now only decodes pictures nobody sees (a jump a
    // second, each from a key picture). Keep the newest key picture on, and
    // go there once shown.
    cut = keys.at(-1) ?? null;
  } else {
    if (!seeking) {
      const late = resumed ? shownBefore && current + duration < newest : lagMs >= MAX_LAG_MS && current < newest;
      if (late) seek = newest + duration / 2;
    }
    if (seek !== null || sinceTrimMs >= TRIM_EVERY_MS) cut = keys.findLast((key) => key <= (seek ?? current)) ?? null;
  }
  return { seek, trimTo: cut !== null && cut > trimmedTo ? cut : null };
}
