// Saving what the device shows: the current picture as a PNG, and recordings
// of the stream as received as MP4 files, named after the device (its host and
// model, where known) and the time.
// A recording begins at once, with the pictures since the last key picture,
// and is written out as it goes: to a file the person picks, where the
// browser lets the page write one (File System Access), or else kept in the
// page as a download of at most MEMORY_FILE_LIMIT bytes, a new file beginning
// past that.

import { Recorder } from './recorder.js';

export const MEMORY_FILE_LIMIT = 1024 ** 3;
// Pictures held as arrays before they are folded into a Blob, which the browser may keep on disk.
const FOLD_EVERY = 120;

// A file name from the device's name and a local time, safe on every system.
export function fileName(name, date, extension) {
  const pad = (n) => String(n).padStart(2, '0');
  const day = `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
  const time = `${pad(date.getHours())}-${pad(date.getMinutes())}-${pad(date.getSeconds())}`;
  return `${name.replace(/[^\w.-]+/g, '_')}_${day}_${time}.${extension}`;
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

// A recording's file kept in the page, downloaded when it ends.
function downloadFile(name, notify) {
  let parts = [];
  const blobs = [];
  return {
    inPlace: false,
    limit: MEMORY_FILE_LIMIT,
    write(bytes) {
      parts.push(bytes);
      if (parts.length >= FOLD_EVERY) {
        blobs.push(new Blob(parts));
        parts = [];
      }
    },
    finish({ init, next }) {
      save(new Blob([init, ...blobs, ...parts], { type: 'video/mp4' }), name);
      if (next === 'size') notify(`The recording goes on in a new file: a file kept in the page until it is saved holds at most ${MEMORY_FILE_LIMIT / 1024 ** 3} GB.`);
    },
  };
}

// A recording's file written to disk as it goes; the initialisation segment
// at its start is written again at the end, with the length.
function diskFile(writable, failed) {
  let done = Promise.resolve();
  const then = (step) => {
    done = done.then(step).catch((error) => {
      done = new Promise(() => {}); // nothing more goes to a file that failed
      failed(error);
    });
  };
  return {
    inPlace: true,
    limit: Infinity,
    write(bytes) {
      then(() => writable.write(bytes));
    },
    finish({ init }) {
      then(async () => {
        await writable.write({ type: 'write', position: 0, data: init });
        await writable.close();
      });
    },
  };
}

// Where the person wants the first file, if the browser lets the page write
// one: a writable stream, or null (a download instead); rejects with an
// AbortError when the person picks none.
async function pickFile(name) {
  if (typeof window.showSaveFilePicker !== 'function') return null;
  let handle;
  try {
    handle = await window.showSaveFilePicker({ suggestedName: name, types: [{ description: 'MP4 video', accept: { 'video/mp4': ['.mp4'] } }] });
  } catch (error) {
    if (error.name === 'AbortError') throw error;
    return null; // not granted here: a download
  }
  return handle.createWritable();
}

// One recording of one stream, from its last key picture on, its files
// named after `name`. notify(text) tells the person something; ended() is
// called once it is over.
function record(stream, name, notify, ended) {
  // Pictures and sound packets ({ packet, at }) in the order they came, the
  // sound's config first: a file's tracks are set at its first key picture,
  // which may have come before the sound began.
  const first = (entry) => (entry.packet?.config ? 0 : 1);
  const held = [...stream.sinceKey().map(({ chunk, at }) => ({ chunk, at, replaces: false })), ...(stream.soundSinceKey?.() ?? [])]
    .sort((a, b) => first(a) - first(b) || a.at - b.at);
  const give = (entry) => (entry.packet ? recorder.pushAudio(entry.packet) : recorder.push(entry.chunk, entry.at, entry.replaces));
  let recorder = null;
  let picked = null; // the file picked, until the recording's first file goes there
  let stopped = false;
  let stoppedAt = 0;
  const stopListening = [];
  const finish = (at) => {
    if (stopped) return;
    stopped = true;
    stoppedAt = at;
    for (const stop of stopListening) stop();
    const wrote = recorder ? recorder.stop(at) : held.some((entry) => entry.chunk?.key);
    if (!wrote) notify('Nothing was recorded: no key picture came since Record was pressed.');
    picked?.abort();
    ended();
  };
  stopListening.push(stream.on('picture', (entry) => (recorder ? give(entry) : held.push(entry))));
  stopListening.push(stream.on('audio', (packet) => (recorder ? recorder.pushAudio(packet) : held.push({ packet, at: performance.now() }))));
  stopListening.push(stream.on('closed', () => finish(performance.now())));

  const suggested = fileName(name, new Date(performance.timeOrigin + (held.find((entry) => entry.chunk)?.at ?? performance.now())), 'mp4');
  pickFile(suggested).then((writable) => {
    picked = writable;
    recorder = new Recorder(({ startedAt }) => {
      if (picked) {
        const file = diskFile(picked, (error) => notify(`The recording could not be written: ${error.message}`));
        picked = null;
        return file;
      }
      return downloadFile(fileName(name, startedAt, 'mp4'), notify);
    });
    for (const entry of held.splice(0)) give(entry);
    if (stopped) {
      recorder.stop(stoppedAt);
      picked?.abort();
    }
  }, () => {
    notify('Not recording: no file was picked.');
    stopped = true;
    for (const stop of stopListening) stop();
    ended();
  });
  return { stream, startedAt: performance.now(), stop: () => finish(performance.now()) };
}

// A recording's running time: "0:42", "1:02:03".
export function runningTime(ms) {
  const seconds = Math.floor(ms / 1000);
  const pad = (n) => String(n).padStart(2, '0');
  const [h, m, s] = [Math.floor(seconds / 3600), Math.floor(seconds / 60) % 60, seconds % 60];
  return h ? `${h}:${pad(m)}:${pad(s)}` : `${m}:${pad(s)}`;
}

// The Screenshot and Record buttons, and the sign that shows a recording
// and its running time. notify(text) tells the user something; nameOf(stream)
// names the device in file names; update() sets the buttons for the current
// stream (call it on every state).
export function attachCapture({ screenshot, record: recordButton, indicator }, screen, currentStream, notify, nameOf = (stream) => stream.serial) {
  let recording = null; // { stream, startedAt, stop }
  let ticker = 0;
  const tick = () => {
    if (recording) indicator.lastElementChild.textContent = runningTime(performance.now() - recording.startedAt);
  };
  const streaming = () => {
    const stream = currentStream();
    return stream?.state === 'streaming' || stream?.state === 'reopening' ? stream : null;
  };

  function update() {
    const stream = streaming();
    const active = Boolean(recording) && recording.stream === stream;
    screenshot.disabled = !stream;
    recordButton.disabled = !stream;
    recordButton.textContent = active ? 'Stop' : 'Record';
    recordButton.title = active ? 'Stop recording and save the file' : 'Record the stream to an MP4 file, from its last key picture';
    if (!indicator) return;
    indicator.hidden = !recording;
    if (recording && !ticker) {
      tick();
      ticker = setInterval(tick, 1000);
    } else if (!recording && ticker) {
      clearInterval(ticker);
      ticker = 0;
    }
  }

  screenshot.addEventListener('click', async () => {
    const stream = streaming();
    if (!stream) return;
    const blob = await pictureBlob(screen);
    if (blob) save(blob, fileName(nameOf(stream), new Date(), 'png'));
  });

  recordButton.addEventListener('click', () => {
    const stream = streaming();
    if (!stream) return;
    if (recording) {
      recording.stop();
    } else {
      const session = record(stream, nameOf(stream), notify, () => {
        if (recording === session) recording = null;
        update();
      });
      recording = session;
    }
    update();
  });

  update();
  return { update };
}
