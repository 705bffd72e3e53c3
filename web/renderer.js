// Draws decoded frames on the canvas, and closes them. A frame is drawn as
// soon as the decoder gives it, unless one was drawn since the last animation
// frame: then it waits for the next one, and a newer frame replaces it. So a
// live screen draws each picture at once at its usual pace, while a burst
// costs at most one draw per display refresh (drawing every frame of a flood
// measured three times fewer frames decoded). Drawing only at animation
// frames measured worse: later by the wait, and under load it dropped
// pictures that a newer one replaced before drawing. A frame decoded while
// the decoder is behind is held for the next animation frame in any case, so
// that catching up draws only the newest. A frame may also be given a time
// not to be drawn before (it waits for its sound); frames keep their order.

// Frames waiting for their time, at most (past it the oldest is drawn at once).
const MAX_SCHEDULED = 32;

export class Renderer {
  // onDrawn(picture, at): the frame of that picture is on the canvas (at: performance.now()).
  constructor(canvas, onResize, onDrawn = () => {}) {
    this.canvas = canvas;
    this.context = canvas.getContext('2d');
    this.onResize = onResize;
    this.onDrawn = onDrawn;
    this.pending = null; // { frame, picture } waiting for the next animation frame
    this.drewInFrame = false; // a frame was drawn since the last animation frame
    this.frameRequested = false;
    this.width = 0;
    this.height = 0;
    this.drawn = 0;
    this.replaced = 0;
    this.firstDrawnAt = null; // performance.now() of the first picture
    this.scheduled = []; // { frame, picture, at } waiting for their time, in order
    this.timer = 0;
  }

  // Draws the frame once performance.now() reaches `at`, after those waiting before it.
  later(frame, picture, at) {
    this.scheduled.push({ frame, picture, at });
    if (this.scheduled.length > MAX_SCHEDULED) this.due(Infinity);
    else this.due(performance.now());
  }

  // Draws what is due by `until`, and waits for the next one.
  due(until) {
    clearTimeout(this.timer);
    this.timer = 0;
    while (this.scheduled.length && this.scheduled[0].at <= until) {
      const { frame, picture } = this.scheduled.shift();
      this.draw(frame, picture);
      if (until === Infinity) break; // past the bound: the oldest alone goes early
    }
    if (this.scheduled.length) this.timer = setTimeout(() => this.due(performance.now()), Math.max(0, this.scheduled[0].at - performance.now()));
  }

  draw(frame, picture) {
    if (this.pending || this.drewInFrame) this.hold(frame, picture);
    else this.paint({ frame, picture });
  }

  // Keeps the frame for the next animation frame, in place of any kept before.
  hold(frame, picture) {
    if (this.pending) {
      this.pending.frame.close();
      this.replaced++;
    }
    this.pending = { frame, picture };
    this.nextFrame();
  }

  nextFrame() {
    if (this.frameRequested) return;
    this.frameRequested = true;
    requestAnimationFrame(() => {
      this.frameRequested = false;
      this.drewInFrame = false;
      const pending = this.pending;
      this.pending = null;
      if (pending) this.paint(pending);
    });
  }

  paint({ frame, picture }) {
    const { displayWidth: width, displayHeight: height } = frame;
    if (this.width !== width || this.height !== height) {
      this.width = this.canvas.width = width;
      this.height = this.canvas.height = height;
      this.onResize(width, height);
    }
    this.context.drawImage(frame, 0, 0, width, height);
    const at = performance.now();
    frame.close();
    if (picture !== null) this.onDrawn(picture, at);
    this.drawn++;
    this.firstDrawnAt ??= at;
    this.drewInFrame = true;
    this.nextFrame();
  }

  close() {
    this.pending?.frame.close();
    this.pending = null;
    clearTimeout(this.timer);
    for (const { frame } of this.scheduled.splice(0)) frame.close();
  }
}
