// Draws each decoded frame on the canvas as soon as the decoder gives it,
// and closes it. Drawing at the next animation frame instead (one draw per
// display refresh) measured worse: later by the wait for that frame, and
// under load it dropped pictures that a newer one replaced before drawing.

export class Renderer {
  // onDrawn(frame, at): a frame is on the canvas (at: performance.now()).
  constructor(canvas, onResize, onDrawn = () => {}) {
    this.canvas = canvas;
    this.context = canvas.getContext('2d');
    this.onResize = onResize;
    this.onDrawn = onDrawn;
    this.width = 0;
    this.height = 0;
    this.drawn = 0;
    this.firstDrawnAt = null; // performance.now() of the first picture
  }

  draw(frame) {
    const { displayWidth: width, displayHeight: height } = frame;
    if (this.width !== width || this.height !== height) {
      this.width = this.canvas.width = width;
      this.height = this.canvas.height = height;
      this.onResize(width, height);
    }
    this.context.drawImage(frame, 0, 0, width, height);
    const at = performance.now();
    this.onDrawn(frame, at);
    frame.close();
    this.drawn++;
    this.firstDrawnAt ??= at;
  }
}
