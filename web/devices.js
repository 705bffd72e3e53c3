// The device picker: the device list of every host, each polled on its own,
// one button per device. A single instance is one host without a name; a lab
// page lists the hosts of its hosts.json, each under its name.

export const POLL_MS = 3000;
export const ANSWER_TIMEOUT_MS = 4000; // longer, and the host counts as unreachable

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

// The device list answer: { devices: [{ serial, state, model? }] } or { error: text }.
// The detail list carries the model ("" when the ADB server knows none, as for
// an unauthorised device); adb writes its spaces as "_".
export function readDeviceList(status, body) {
  if (body && typeof body === 'object' && 'Message' in body) {
    if (status !== 200 || body.Status !== 200) return { error: body.Message || `HTTP status ${status}` };
    const list = Array.isArray(body.Data) ? body.Data : []; // an empty list comes as null
    return {
      devices: list.map((device) => {
        const entry = { serial: String(device.Id), state: String(device.Type) };
        if ('Model' in device) entry.model = String(device.Model ?? '').replaceAll('_', ' ').trim();
        return entry;
      }),
    };
  }
  return { error: `unexpected answer (HTTP status ${status})` };
}

// hosts.json beside the page: { hosts: [{ name, base }] } with each base an
// absolute URL ending in "/", { hosts: null } when there is none (a single
// instance answers 404), or { error } when it cannot be used.
export function readManifest(status, text, pageUrl) {
  if (status === 404) return { hosts: null };
  if (status !== 200) return { error: `hosts.json: HTTP status ${status}` };
  const fail = (why) => ({ error: `hosts.json ${why}` });
  let entries;
  try {
    entries = JSON.parse(text);
  } catch {
    return fail('is not JSON');
  }
  if (!Array.isArray(entries) || !entries.length) return fail('must be a list of hosts: [{"name": "lab-a", "url": "h/lab-a/"}]');
  const page = new URL(pageUrl);
  const hosts = [];
  for (const [index, entry] of entries.entries()) {
    const { name, url } = entry ?? {};
    if (typeof name !== 'string' || !name) return fail('has a host without a name');
    if (name.includes('/')) return fail(`names a host "${name}": a name has no "/"`);
    if (typeof url !== 'string') return fail(`gives host "${name}" no url`);
    if (hosts.some((host) => host.name === name)) return fail(`names two hosts "${name}"`);
    const badUrl = (why) => fail(`entry ${index + 1} ("${name}"): the url ${JSON.stringify(url)} ${why}`);
    let base;
    try {
      base = new URL(url, page);
    } catch {
      return badUrl('is not a URL');
    }
    // The page talks to its own origin only (its content security policy says so too).
    if (base.protocol !== 'http:' && base.protocol !== 'https:') return badUrl('is not an http or https URL');
    if (base.origin !== page.origin) return badUrl(`is on another origin (${base.origin}); a host must be on this page's (${page.origin})`);
    // Without its "/" the host's own paths would resolve beside it, not under it.
    if (!base.pathname.endsWith('/')) base.pathname += '/';
    base.search = '';
    base.hash = '';
    hosts.push({ name, base: base.href });
  }
  return { hosts };
}

// The device in the page's address: "SERIAL" alone, or "HOST/SERIAL" on a lab page.
export const deviceKey = (host, serial) => (host ? `${host}/${serial}` : serial);

export function parseDeviceKey(key, lab) {
  if (!lab) return { host: '', serial: key };
  const slash = key.indexOf('/');
  return slash < 0 ? { host: null, serial: key } : { host: key.slice(0, slash), serial: key.slice(slash + 1) };
}

// The value of #device= for a key; the host's "/" stays readable.
export const addressOf = (key, lab) => {
  const { host, serial } = parseDeviceKey(key, lab);
  return host ? `${encodeURIComponent(host)}/${encodeURIComponent(serial)}` : encodeURIComponent(serial);
};

export class DevicePicker {
  // onOpen(key) is called when a device is clicked.
  constructor(list, status, onOpen) {
    this.list = list;
    this.status = status;
    this.onOpen = onOpen;
    this.selected = null;
    this.hosts = [];
  }

  // hosts: [{ name, base }]; a single instance is one host named ''.
  start(hosts) {
    this.lab = hosts.some((host) => host.name);
    if (this.lab) {
      this.status.textContent = '';
      this.status.classList.remove('error');
    }
    this.hosts = hosts.map((host) => ({ ...host, detail: true, timer: 0, polling: false, shown: null, ...this.view(host) }));
    // A hidden tab asks nothing; shown again, it asks at once.
    document.addEventListener('visibilitychange', () => {
      for (const host of this.hosts) {
        if (document.hidden) clearTimeout(host.timer);
        else this.poll(host);
      }
    });
    for (const host of this.hosts) this.poll(host);
  }

  // Where a host's state and devices are shown.
  view(host) {
    if (!this.lab) return { statusView: this.status, listView: this.list };
    const group = document.createElement('li');
    group.className = 'host';
    group.dataset.host = host.name;
    const heading = document.createElement('h3');
    heading.textContent = host.name;
    const statusView = document.createElement('p');
    statusView.className = 'host-status';
    statusView.textContent = 'Looking for devices…';
    const listView = document.createElement('ul');
    group.append(heading, statusView, listView);
    this.list.append(group);
    return { statusView, listView };
  }

  async poll(host) {
    if (host.polling || document.hidden) return;
    clearTimeout(host.timer);
    host.polling = true;
    const answer = await this.fetchList(host);
    host.polling = false;
    this.show(host, answer);
    if (!document.hidden) host.timer = setTimeout(() => this.poll(host), POLL_MS);
  }

  async fetchList(host) {
    const signal = AbortSignal.timeout(ANSWER_TIMEOUT_MS);
    const ask = async (path) => {
      const response = await fetch(new URL(path, host.base), { cache: 'no-store', signal });
      return { status: response.status, answer: readDeviceList(response.status, await response.json().catch(() => null)) };
    };
    try {
      if (host.detail) {
        const { status, answer } = await ask('api/device/detail');
        if (status !== 404) return answer;
      }
      // An older instance lists serials only; once it has answered so, it is not asked for details again.
      const { answer } = await ask('api/device');
      if (!answer.error) host.detail = false;
      return answer;
    } catch (error) {
      if (error.name === 'TimeoutError') return { error: `no answer within ${ANSWER_TIMEOUT_MS / 1000} s` };
      return { error: this.lab ? 'the host does not answer' : 'the service does not answer' };
    }
  }

  select(key) {
    this.selected = key;
    for (const item of this.list.querySelectorAll('li.device')) this.mark(item);
  }

  mark(item) {
    const current = item.dataset.key === this.selected;
    item.classList.toggle('selected', current);
    if (current) item.firstChild.setAttribute('aria-current', 'true');
    else item.firstChild.removeAttribute('aria-current');
  }

  show(host, answer) {
    const text = JSON.stringify(answer);
    if (text === host.shown) return; // redrawing would take the focus off a button
    host.shown = text;
    const { devices = [], error } = answer;
    host.statusView.classList.toggle('error', Boolean(error));
    if (this.lab) {
      host.statusView.textContent = error ? `Unreachable: ${error}` : devices.length ? '' : 'No device.';
    } else if (error) {
      host.statusView.textContent = `The device list failed: ${error}`;
    } else {
      host.statusView.textContent = devices.length ? '' : 'No device. Plug in a phone with USB debugging on (or run scripts/demo.sh).';
    }
    host.listView.replaceChildren(...devices.map((device) => this.item(host, device)));
  }

  item(host, { serial, state, model }) {
    const item = document.createElement('li');
    item.className = 'device';
    item.dataset.serial = serial;
    item.dataset.state = state;
    item.dataset.key = deviceKey(host.name, serial);
    if (host.name) item.dataset.host = host.name;
    const button = document.createElement('button');
    button.disabled = state !== 'device';
    button.addEventListener('click', () => this.onOpen(item.dataset.key));
    if (model) {
      const name = document.createElement('span');
      name.className = 'model';
      name.textContent = model;
      button.append(name);
    }
    const serialText = document.createElement('span');
    serialText.className = 'serial';
    serialText.textContent = serial;
    const hint = document.createElement('span');
    hint.className = 'hint';
    hint.textContent = state === 'device' ? 'ready' : `${state}: ${deviceHint(state)}`;
    button.append(serialText, hint);
    item.append(button);
    this.mark(item);
    return item;
  }
}
