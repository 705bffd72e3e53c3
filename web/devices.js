// The device picker: GET /api/device every few seconds, one button per device.

export const POLL_MS = 3000;

const HINTS = {
  offline: 'not answering ADB yet; replug it if this stays',
  unauthorized: 'accept the USB debugging prompt on the phone',
  authorizing: 'waiting for the USB debugging prompt to be accepted',
  'no permissions': 'this machine may not open the USB device (udev rules)',
  bootloader: 'in the bootloader, not running Android',
  recovery: 'in recovery, not running Android',
  sideload: 'in sideload mode, not running Android',
};

// One line that tells what to do about a device in this state ('' when it is usable).
export const deviceHint = (state) => (state === 'device' ? '' : HINTS[state] ?? `state "${state}"`);

// The device list answer: { devices: [{ serial, state }] } or { error: text }.
export function readDeviceList(status, body) {
  if (body && typeof body === 'object' && 'Message' in body) {
    if (status !== 200 || body.Status !== 200) return { error: body.Message || `HTTP status ${status}` };
    const list = Array.isArray(body.Data) ? body.Data : []; // an empty list comes as null
    return { devices: list.map((device) => ({ serial: String(device.Id), state: String(device.Type) })) };
  }
  return { error: `unexpected answer (HTTP status ${status})` };
}

export class DevicePicker {
  // onOpen(serial) is called when a device is clicked.
  constructor(list, status, onOpen) {
    this.list = list;
    this.status = status;
    this.onOpen = onOpen;
    this.selected = null;
    this.shown = null; // the last answer shown, to redraw only on a change
  }

  start() {
    const poll = async () => {
      this.show(await this.fetchList());
      setTimeout(poll, POLL_MS);
    };
    poll();
  }

  async fetchList() {
    try {
      const response = await fetch('/api/device', { cache: 'no-store' });
      return readDeviceList(response.status, await response.json().catch(() => null));
    } catch {
      return { error: 'the service does not answer' };
    }
  }

  select(serial) {
    this.selected = serial;
    for (const item of this.list.children) item.classList.toggle('selected', item.dataset.serial === serial);
  }

  show(answer) {
    const text = JSON.stringify(answer);
    if (text === this.shown) return; // redrawing would take the focus off a button
    this.shown = text;
    const { devices = [], error } = answer;
    this.status.classList.toggle('error', Boolean(error));
    if (error) this.status.textContent = `The device list failed: ${error}`;
    else if (!devices.length) this.status.textContent = 'No device. Plug in a phone with USB debugging on (or run scripts/demo.sh).';
    else this.status.textContent = '';
    this.list.replaceChildren(...devices.map((device) => this.item(device)));
  }

  item({ serial, state }) {
    const item = document.createElement('li');
    item.dataset.serial = serial;
    item.dataset.state = state;
    item.classList.toggle('selected', serial === this.selected);
    const button = document.createElement('button');
    button.disabled = state !== 'device';
    button.addEventListener('click', () => this.onOpen(serial));
    const name = document.createElement('span');
    name.className = 'serial';
    name.textContent = serial;
    const hint = document.createElement('span');
    hint.className = 'hint';
    hint.textContent = state === 'device' ? 'ready' : `${state}: ${deviceHint(state)}`;
    button.append(name, hint);
    item.append(button);
    return item;
  }
}
