// Draws decoded frames on the canvas, at most one per animation frame: a
// newer frame replaces the one still waiting, so a live screen never lags
// behind with stale pictures. Every frame is closed once drawn or replaced.

export class Renderer {
  constructor(canvas, onResize) {
    this.canvas = canvas;
    this.context = canvas.getContext('2d');
    this.onResize = onResize;
    this.pending = null;
    this.width = 0;
    this.height = 0;
    this.drawn = 0;
    this.replaced = 0;
    this.firstDrawnAt = null; // performance.now() of the first picture
  }

  draw(frame) {
    if (this.pending) {
      this.pending.close();
      this.replaced++;
    } else {
      requestAnimationFrame(() => this.paint());
    }
    this.pending = frame;
  }

  paint() {
    const frame = this.pending;
    this.pending = null;
    if (!frame) return;
    const { displayWidth: width, displayHeight: height } = frame;
    if (this.width !== width || this.height !== height) {
      this.width = this.canvas.width = width;
      this.height = this.canvas.height = height;
      this.onResize(width, height);
    }
    this.context.drawImage(frame, 0, 0, width, height);
    frame.close();
    this.drawn++;
    this.firstDrawnAt ??= performance.now();
  }

  close() {
    this.pending?.close();
    this.pending = null;
  }
}
