// Saving what the device shows: the current picture as a PNG, and recordings
// of the stream as received as MP4 files, named after the device and the time.

import { Recorder } from './recorder.js';

// A file name from the device's serial and a local time, safe on every system.
export function fileName(serial, date, extension) {
  const pad = (n) => String(n).padStart(2, '0');
  const day = `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
  const time = `${pad(date.getHours())}-${pad(date.getMinutes())}-${pad(date.getSeconds())}`;
  return `${serial.replace(/[^\w.-]+/g, '_')}_${day}_${time}.${extension}`;
}

export function save(blob, name) {
  const url = URL.createObjectURL(blob);
  const link = document.createElement('a');
  link.href = url;
  link.download = name;
  link.click();
  // The download reads the URL after this task; a minute is plenty.
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

// The picture on the screen (canvas or <video>) at the video's own size.
export function pictureBlob(screen) {
  let canvas = screen;
  if (screen instanceof HTMLVideoElement) {
    canvas = document.createElement('canvas');
    canvas.width = screen.videoWidth;
    canvas.height = screen.videoHeight;
    canvas.getContext('2d').drawImage(screen, 0, 0);
  }
  return new Promise((resolve) => canvas.toBlob(resolve, 'image/png'));
}

// The Screenshot and Record buttons. notify(text) tells the user something;
// update() sets the buttons for the current stream (call it on every state).
export function attachCapture({ screenshot, record }, screen, currentStream, notify) {
  const streaming = () => {
    const stream = currentStream();
    return stream?.state === 'streaming' ? stream : null;
  };

  function update() {
    const stream = streaming();
    screenshot.disabled = !stream;
    record.disabled = !stream;
    record.textContent = stream?.recorder ? 'Stop' : 'Record';
    record.title = stream?.recorder ? 'Stop recording and save the file' : 'Record the stream to an MP4 file, from its next key picture';
  }

  screenshot.addEventListener('click', async () => {
    const stream = streaming();
    if (!stream) return;
    const blob = await pictureBlob(screen);
    if (blob) save(blob, fileName(stream.serial, new Date(), 'png'));
  });

  record.addEventListener('click', () => {
    const stream = streaming();
    if (!stream) return;
    if (stream.recorder) {
      const recorder = stream.recorder;
      stream.recorder = null;
      if (!recorder.stop(performance.now())) notify('Nothing was recorded: no key picture came since Record was pressed.');
    } else {
      stream.recorder = new Recorder(({ blob, startedAt }) => save(blob, fileName(stream.serial, startedAt, 'mp4')));
    }
    update();
  });

  update();
  return { update };
}
