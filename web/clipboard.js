// The clipboard both ways. The phone's copies (CLIPBOARD device messages)
// go to the browser's clipboard, or, when the browser refuses (no focus, no
// permission, a page that is not secure), to a Copy button that writes it on
// a click. Text for the phone goes as SET_CLIPBOARD with paste, each with a
// sequence number of its own, and a paste from the browser is said to be
// done when the phone acknowledges its number.

import * as control from './control.js';

// Writes text from within a click, where even an insecure page may copy.
function copyByCommand(text) {
  const area = document.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.style.position = 'fixed';
  area.style.opacity = '0';
  document.body.append(area);
  area.select();
  const copied = document.execCommand('copy');
  area.remove();
  return copied;
}

// say(text): the status line. copyButton: offered when the browser refuses.
export function attachClipboard({ say, copyButton }, clipboard = navigator.clipboard) {
  let sequence = 0n;
  const announced = new Set(); // sequences whose acknowledgement is said
  let offered = '';

  copyButton.hidden = true;
  copyButton.addEventListener('click', async () => {
    try {
      await clipboard.writeText(offered);
    } catch {
      if (!copyByCommand(offered)) return say('The browser did not let the page copy the text.');
    }
    copyButton.hidden = true;
    say('Copied from the phone');
  });

  async function fromPhone(text) {
    try {
      if (!clipboard) throw new Error('no clipboard');
      await clipboard.writeText(text);
      copyButton.hidden = true;
      say('Copied from the phone');
    } catch {
      offered = text;
      copyButton.hidden = false;
      copyButton.title = text.length > 200 ? `${text.slice(0, 200)}…` : text;
      say('The phone copied text, which the browser did not let the page put on its clipboard: press Copy.');
    }
  }

  function send(stream, text, announce) {
    sequence += 1n;
    if (announce) announced.add(sequence);
    stream.send(control.setClipboard(text, { sequence, paste: true }));
  }

  return {
    // Listens to a stream's device messages.
    watch(stream) {
      stream.on('device', (bytes) => {
        const message = control.readDeviceMessage(bytes);
        if (message?.type === 'clipboard') fromPhone(message.text);
        if (message?.type === 'ack' && announced.delete(message.sequence)) say('Pasted');
      });
    },
    // The browser's clipboard, pasted on the phone.
    paste: (stream, text) => send(stream, text, true),
    // Text the phone's keyboard cannot type, pasted where the typing goes.
    type: (stream, text) => send(stream, text, false),
  };
}
