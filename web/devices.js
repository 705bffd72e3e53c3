// The device picker: the device list of every host, one button per device.
// Each host's service pushes its list as it changes (device_feed.js); a
// service without that route (an older one), a front that holds the stream
// back, or a host past the few that an HTTP/1.1 page may keep a stream open
// to, is asked every few seconds instead. A single instance is one host
// without a name; a lab page lists the hosts of its hosts.json, each under
// its name. A host that stops answering keeps its last devices, marked.

import { followDeviceEvents, SILENCE_MS } from './device_feed.js';

export const POLL_MS = 3000;
export const ANSWER_TIMEOUT_MS = 4000; // longer, and the host counts as unreachable
// A host that does not answer is tried again this often, so that a stream
// waiting for it opens soon after it is back.
export const UNREACHABLE_RETRY_MS = 2000;
// An HTTP/1.1 page has six connections to its origin, and each push stream
// holds one for good: the hosts past these are polled, so that the page's
// own requests always find a connection. HTTP/2 has no such limit.
export const PUSHED_HOSTS_ON_HTTP1 = 3;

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

// Why a host's list failed, in the words of someone who uses the lab: { error,
// detail, kind }. detail is the technical answer, for a tooltip; kind is
// 'down' (the service does not run, or nothing answers), 'missing' (the front
// has no such host yet: nginx answers 404 for it until it is reloaded), 'adb'
// (the service runs, its ADB server does not) or 'other'.
export function listError(status, body) {
  if (body && typeof body === 'object' && typeof body.Message === 'string' && body.Message) {
    const adb = /^dial tcp |^no answer from the ADB server/.test(body.Message);
    return adb
      ? { error: 'its ADB server is not running', detail: body.Message, kind: 'adb' }
      : { error: body.Message, detail: `HTTP status ${status}`, kind: 'other' };
  }
  if (status === 0) return { error: 'service not running', detail: 'no answer', kind: 'down' };
  if (status === 502 || status === 503 || status === 504) return { error: 'service not running', detail: `HTTP status ${status} from the front`, kind: 'down' };
  if (status === 404) return { error: 'not set up on the front yet', detail: 'HTTP status 404: the front has no route to this host (was nginx reloaded?)', kind: 'missing' };
  return { error: 'unexpected answer', detail: `HTTP status ${status}`, kind: 'other' };
}

// The device list answer: { devices: [{ serial, state, model?, watchers?,
// transport? }] } or a listError. The detail list carries the model ("" when
// the ADB server knows none, as for an unauthorised device; adb writes its
// spaces as "_"), the transport id and the open streams.
export function readDeviceList(status, body) {
  if (body && typeof body === 'object' && 'Message' in body) {
    if (status !== 200 || body.Status !== 200) return listError(status, body);
    const list = Array.isArray(body.Data) ? body.Data : []; // an empty list comes as null
    return {
      devices: list.map((device) => {
        const entry = { serial: String(device.Id), state: String(device.Type) };
        if ('Model' in device) entry.model = String(device.Model ?? '').replaceAll('_', ' ').trim();
        if ('TransportId' in device) entry.transport = String(device.TransportId ?? '');
        if ('Watchers' in device) entry.watchers = Number(device.Watchers) || 0;
        return entry;
      }),
    };
  }
  return listError(status, null);
}

// "watched by 2", or '' for a device nobody watches.
export const watchedBy = (count) => (count > 0 ? `watched by ${count}` : '');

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
  // onOpen(key) is called when a device is clicked, onChange(host) after each
  // new answer of a host ({ name, devices, error }).
  constructor(list, status, onOpen, onChange = () => {}) {
    this.list = list;
    this.status = status;
    this.onOpen = onOpen;
    this.onChange = onChange;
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
    const protocol = performance.getEntriesByType?.('navigation')[0]?.nextHopProtocol ?? '';
    const pushed = /^(h2|h3)/.test(protocol) ? Infinity : PUSHED_HOSTS_ON_HTTP1;
    this.hosts = hosts.map((host, index) => ({
      ...host, detail: true, push: index < pushed, feed: null, timer: 0, polling: false, shown: null,
      devices: [], error: null, ...this.view(host),
    }));
    // A hidden tab asks nothing; shown again, it asks at once.
    document.addEventListener('visibilitychange', () => {
      for (const host of this.hosts) {
        if (document.hidden) this.pause(host);
        else this.follow(host);
      }
    });
    for (const host of this.hosts) this.follow(host);
  }

  host(name) {
    return this.hosts.find((host) => host.name === name);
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

  pause(host) {
    clearTimeout(host.timer);
    host.feed?.abort();
    host.feed = null;
  }

  // The host's list from now on: pushed where it can be, else asked in turn.
  follow(host) {
    if (document.hidden || host.feed || host.polling) return;
    clearTimeout(host.timer);
    if (host.push) this.push(host);
    else this.poll(host);
  }

  later(host, ms = POLL_MS) {
    clearTimeout(host.timer);
    if (!document.hidden) host.timer = setTimeout(() => this.follow(host), ms);
  }

  async push(host) {
    const feed = new AbortController();
    host.feed = feed;
    const startedAt = performance.now();
    let answered = false;
    let heardAt = startedAt;
    // No first list in time: a front that holds the stream back (or a host
    // that does not answer); a stream gone silent: a connection that died.
    const watchdog = setInterval(() => {
      const now = performance.now();
      if (answered ? now - heardAt > SILENCE_MS : now - startedAt > ANSWER_TIMEOUT_MS) feed.abort();
    }, 500);
    const outcome = await followDeviceEvents(new URL('api/device/events', host.base), {
      answer: (body) => {
        answered = true;
        this.show(host, readDeviceList(200, body));
      },
      heard: () => (heardAt = performance.now()),
    }, feed.signal);
    clearInterval(watchdog);
    if (host.feed !== feed) return; // paused, on purpose
    host.feed = null;
    // The list asked plainly says how the host is now.
    host.polling = true;
    const answer = await this.fetchList(host);
    host.polling = false;
    this.show(host, answer);
    if (answer.error) {
      this.later(host, UNREACHABLE_RETRY_MS);
    } else if (!answered && (outcome.status === 404 || feed.signal.aborted)) {
      host.push = false; // an older service, or a front that holds streams back: asked in turn
      this.later(host);
    } else {
      // A stream that lasted is asked for again at once; one that a front
      // keeps cutting short is not asked for in a loop.
      this.later(host, answered && performance.now() - startedAt > POLL_MS ? 0 : POLL_MS);
    }
  }

  async poll(host) {
    host.polling = true;
    const answer = await this.fetchList(host);
    host.polling = false;
    this.show(host, answer);
    this.later(host);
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
      if (error.name === 'TimeoutError') return { error: 'service not running', detail: `no answer within ${ANSWER_TIMEOUT_MS / 1000} s`, kind: 'down' };
      return listError(0, null);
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

  // A failed answer keeps the devices last listed, marked as not reachable.
  show(host, answer) {
    if (answer.error) host.error = answer;
    else [host.error, host.devices] = [null, answer.devices];
    this.onChange(host);
    const text = JSON.stringify([host.devices, host.error]);
    if (text === host.shown) return; // redrawing would take the focus off a button
    host.shown = text;
    const { error } = host;
    host.statusView.classList.toggle('error', Boolean(error));
    host.statusView.title = error?.detail ?? '';
    if (this.lab) {
      host.statusView.textContent = error ? `Unreachable: ${error.error}` : host.devices.length ? '' : 'No device.';
    } else if (error) {
      host.statusView.textContent = `The device list failed: ${error.error}`;
    } else {
      host.statusView.textContent = host.devices.length ? '' : 'No device. Plug in a phone with USB debugging on (or run scripts/demo.sh).';
    }
    const focused = host.listView.contains(document.activeElement) ? document.activeElement.closest('li.device')?.dataset.key : null;
    host.listView.replaceChildren(...host.devices.map((device) => this.item(host, device, Boolean(error))));
    if (focused) host.listView.querySelector(`li.device[data-key="${CSS.escape(focused)}"] button`)?.focus();
  }

  item(host, { serial, state, model, watchers = 0 }, stale) {
    const item = document.createElement('li');
    item.className = 'device';
    item.dataset.serial = serial;
    item.dataset.state = state;
    item.dataset.key = deviceKey(host.name, serial);
    if (host.name) item.dataset.host = host.name;
    if (stale) item.dataset.stale = '';
    const button = document.createElement('button');
    button.disabled = state !== 'device' || stale;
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
    hint.textContent = stale ? 'host unreachable' : state === 'device' ? 'ready' : `${state}: ${deviceHint(state)}`;
    button.append(serialText, hint);
    if (watchers && !stale) {
      const watched = document.createElement('span');
      watched.className = 'watchers';
      watched.textContent = watchedBy(watchers);
      button.append(watched);
    }
    item.append(button);
    this.mark(item);
    return item;
  }
}
