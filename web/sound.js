// The page's sound controls: the Sound button (a toggle, remembered, that
// opens the stream again with or without the device's sound), the volume and
// mute (which do not), and a note that says why there is no sound.
//
// Browsers let a page start sound only from a click, so the AudioContext is
// made and resumed in the Sound button's click. After a reload with Sound
// remembered on, the stream asks for sound at once and the note asks for a
// click anywhere on the page to start it.

// What the note says.
export const NOTES = {
  disabled: 'This phone cannot share its sound (Android 10 or older), or it could not capture it (Android 11 captures only while the phone is unlocked).',
  error: 'Sound could not be captured: the phone could not set up its audio encoder. The stream goes on without sound.',
  click: 'Sound is on: click the page to start it (browsers start sound only after a click).',
  plain: 'This service sends no sound (it is older than the sound feature).',
};

const SOUND_KEY = 'scrcpy-relay.sound';
const VOLUME_KEY = 'scrcpy-relay.volume';
const MUTED_KEY = 'scrcpy-relay.muted';

const stored = (key) => {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
};
const store = (key, value) => {
  try {
    localStorage.setItem(key, value);
  } catch {
    // Not remembered, but used.
  }
};

// The gain of a volume slider position (0 to 100): the square, so that the
// slider's travel sounds even.
export const gainOf = (volume) => (volume / 100) ** 2;

// The query of a stream URL with sound asked for, or without it.
export function withSound(url, on) {
  const asked = new URL(url);
  if (on) asked.searchParams.set('audio', '1');
  else asked.searchParams.delete('audio');
  return asked.href;
}

// elements: { button, volume, mute, note }; screen(): the page's screen (a
// <video> plays MSE's sound itself); reopen(): opens the current stream again.
export function attachSound({ button, volume, mute, note }, screen, reopen) {
  let on = stored(SOUND_KEY) === 'on';
  let muted = stored(MUTED_KEY) === '1';
  const savedVolume = Number(stored(VOLUME_KEY));
  volume.value = String(stored(VOLUME_KEY) !== null && savedVolume >= 0 && savedVolume <= 100 ? savedVolume : 100);
  let context = null;
  let gain = null;
  const refused = new Set(); // devices whose phone could not set up its sound this visit
  const notes = new Map(); // device -> what the note says about it
  let current = null; // the device of the current stream

  const level = () => (muted ? 0 : gainOf(Number(volume.value)));

  // An MSE <video> plays the sound itself, unmuted once sound may start.
  function applyToVideo() {
    const video = screen();
    if (!(video instanceof HTMLVideoElement)) return;
    video.volume = gainOf(Number(volume.value));
    video.muted = !on || muted || context?.state !== 'running';
  }

  function show() {
    const waiting = on && context && context.state !== 'running' ? NOTES.click : '';
    note.textContent = (current && notes.get(current)) || waiting;
    note.hidden = !note.textContent;
  }

  function update() {
    button.setAttribute('aria-pressed', String(on));
    button.title = on ? "Stop the device's sound (opens the stream again without it)" : "Play the device's sound (opens the stream again with it)";
    // Mute and the volume show only with sound, so that a narrow window keeps room for the picture.
    mute.hidden = !on;
    volume.closest('label').hidden = !on;
    mute.setAttribute('aria-pressed', String(muted));
    mute.textContent = muted ? 'Unmute' : 'Mute';
    if (gain) gain.gain.value = level();
    applyToVideo();
    show();
  }

  // The AudioContext, made at most once; resumed wherever a click allows.
  function ensureContext() {
    if (!context) {
      context = new AudioContext({ sampleRate: 48000, latencyHint: 'interactive' });
      gain = context.createGain();
      gain.connect(context.destination);
      context.addEventListener('statechange', update);
    }
    if (context.state === 'suspended') context.resume().catch(() => {});
    return context;
  }

  button.addEventListener('click', () => {
    on = !on;
    store(SOUND_KEY, on ? 'on' : 'off');
    if (on) {
      ensureContext();
      refused.clear(); // asked again: the phone may manage now
      notes.clear();
    }
    update();
    reopen();
  });
  mute.addEventListener('click', () => {
    muted = !muted;
    store(MUTED_KEY, muted ? '1' : '0');
    update();
  });
  volume.addEventListener('input', () => {
    store(VOLUME_KEY, volume.value);
    if (muted && Number(volume.value) > 0) {
      muted = false; // moving the slider means to hear it
      store(MUTED_KEY, '0');
    }
    update();
  });
  // Any click or key on the page may start a sound that was remembered on.
  for (const type of ['pointerdown', 'keydown']) {
    document.addEventListener(type, () => {
      if (on && context?.state === 'suspended') context.resume().then(update, () => {});
    }, { capture: true });
  }
  if (on) ensureContext();
  update();

  return {
    // The URL and stream options for a device's next stream.
    url: (url, key) => withSound(url, on && !refused.has(key)),
    options: (key) => (on && !refused.has(key) ? { sound: { context, output: gain, audible: () => level() > 0 && context.state === 'running' } } : {}),
    // Follows a stream's word on its sound.
    attach(stream, key) {
      if (key !== current) notes.delete(current);
      current = key;
      update();
      if (!on || refused.has(key)) return;
      const heard = stream.on('event', (event) => {
        if (event.event !== 'audio' || event.state !== 'unavailable') return;
        if (event.reason === 'error') {
          // The scrcpy server exits after this: the stream opens again without sound.
          notes.set(key, NOTES.error);
          refused.add(key);
          reopen();
        } else {
          notes.set(key, NOTES.disabled);
        }
        show();
      });
      const first = stream.on('picture', () => {
        first();
        if (stream.wire === 'units') notes.set(key, NOTES.plain);
        show();
      });
      stream.on('closed', () => {
        heard();
        first();
      });
    },
    // The sound failed on the page itself (cannot be decoded or played).
    failed(key, text) {
      notes.set(key, `No sound: ${text}.`);
      show();
    },
    // The screen changed (MSE's <video> replaces the canvas).
    screenChanged: applyToVideo,
    // For the console and the browser tests.
    state: () => ({ on, muted, volume: Number(volume.value), gain: gain?.gain.value ?? null, context: context?.state ?? null, note: note.hidden ? '' : note.textContent }),
  };
}
