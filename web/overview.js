// The lab at a glance, while no device is open: every device of every host in
// a grid, grouped by host, each tile with its model, serial, state, who
// watches it, and a live thumbnail: a stream of at most a picture a second,
// 240 px on its longer side, through the same Stream and players as the open
// device. A tile streams only while it is on the screen, the overview is
// shown and the tab is not hidden. A click on a tile opens its device.

import { deviceHint, deviceKey, watchedBy } from './devices.js';
import { streamUrl } from './quality.js';
import { retryDelay } from './reconnect.js';
import { Stream } from './stream.js';

// thumbnail=1 tells the service that nobody sits at this stream, so that it
// need not count it as a viewer.
export const THUMBNAIL = { id: 'thumbnail', label: 'Thumbnail', options: { max_size: 240, max_fps: 1, video_bit_rate: 250_000, thumbnail: 1 } };
// A tile scrolled away keeps its stream this long, so that scrolling past
// does not start a phone's server again and again.
export const LEAVE_AFTER_MS = 3000;

export class Overview {
  // root: the element to fill; player: 'WebCodecs' or 'MSE' (null: none
  // plays here, so tiles show no picture); onOpen(key) on a click.
  constructor(root, player, onOpen) {
    this.root = root;
    this.player = player;
    this.onOpen = onOpen;
    this.shown = false;
    this.groups = new Map(); // host name -> { section, status, grid, tiles: Map(key -> tile) }
    this.order = []; // the hosts' names as the manifest lists them
    this.observer = new IntersectionObserver((entries) => {
      for (const entry of entries) {
        const tile = entry.target.tile;
        tile.visible = entry.isIntersecting;
        this.update(tile);
      }
    });
    document.addEventListener('visibilitychange', () => this.updateAll());
  }

  show(shown) {
    this.shown = shown;
    this.root.hidden = !shown;
    this.updateAll();
  }

  updateAll() {
    for (const group of this.groups.values()) for (const tile of group.tiles.values()) this.update(tile);
  }

  // The hosts' names in the order their groups are shown.
  setOrder(names) {
    this.order = names;
  }

  // A host's new answer: { name, base, devices, error }.
  host(host) {
    const group = this.groups.get(host.name) ?? this.group(host);
    group.status.textContent = host.error ? `Unreachable: ${host.error.error}` : host.devices.length ? '' : 'No device.';
    group.status.title = host.error?.detail ?? '';
    group.status.classList.toggle('error', Boolean(host.error));
    const keys = new Set();
    for (const device of host.devices) {
      const key = deviceKey(host.name, device.serial);
      keys.add(key);
      const tile = group.tiles.get(key) ?? this.tile(group, host, key);
      tile.device = device;
      tile.reachable = !host.error;
      this.describe(tile);
      this.update(tile);
    }
    for (const [key, tile] of group.tiles) {
      if (keys.has(key)) continue;
      this.stop(tile);
      this.observer.unobserve(tile.item);
      tile.item.remove();
      group.tiles.delete(key);
    }
    // Tiles in the list's order (moved only when it changed).
    const items = host.devices.map((device) => group.tiles.get(deviceKey(host.name, device.serial)).item);
    if (items.some((item, i) => group.grid.children[i] !== item) || group.grid.children.length !== items.length) group.grid.replaceChildren(...items);
  }

  group(host) {
    const section = document.createElement('section');
    section.className = 'host-group';
    section.dataset.host = host.name;
    const heading = document.createElement('h2');
    heading.textContent = host.name || 'Devices';
    const status = document.createElement('p');
    status.className = 'host-status';
    const grid = document.createElement('ul');
    grid.className = 'tiles';
    section.append(heading, status, grid);
    // Hosts in the manifest's order, whichever answers first.
    const rank = (name) => this.order.indexOf(name);
    const later = [...this.groups.values()].find((other) => rank(other.section.dataset.host) > rank(host.name));
    this.root.insertBefore(section, later?.section ?? null);
    const group = { section, status, grid, tiles: new Map() };
    this.groups.set(host.name, group);
    return group;
  }

  tile(group, host, key) {
    const item = document.createElement('li');
    item.className = 'tile';
    item.dataset.key = key;
    if (host.name) item.dataset.host = host.name;
    const button = document.createElement('button');
    button.addEventListener('click', () => this.onOpen(key));
    const thumb = document.createElement('div');
    thumb.className = 'thumb';
    const screen = this.player === 'MSE' ? document.createElement('video') : document.createElement('canvas');
    if (screen instanceof HTMLVideoElement) Object.assign(screen, { muted: true, playsInline: true, disablePictureInPicture: true });
    thumb.append(screen);
    const [model, serial, hint, watchers] = ['model', 'serial', 'hint', 'watchers'].map((name) => {
      const span = document.createElement('span');
      span.className = name;
      return span;
    });
    button.append(thumb, model, serial, hint, watchers);
    item.append(button);
    const tile = { key, host, item, button, screen, model, serial, hint, watchers, visible: false, stream: null, leaveTimer: 0, retryTimer: 0, attempt: 0, device: null, reachable: true };
    item.tile = tile;
    group.tiles.set(key, tile);
    this.observer.observe(item);
    return tile;
  }

  describe(tile) {
    const { device, reachable } = tile;
    tile.item.dataset.serial = device.serial;
    tile.item.dataset.state = device.state;
    tile.model.textContent = device.model ?? '';
    tile.serial.textContent = device.serial;
    tile.hint.textContent = !reachable ? 'host unreachable' : device.state === 'device' ? 'ready' : `${device.state}: ${deviceHint(device.state)}`;
    tile.watchers.textContent = reachable ? watchedBy(device.watchers ?? 0) : '';
    tile.button.disabled = device.state !== 'device' || !reachable;
    tile.button.title = `Open ${device.model || device.serial}`;
  }

  wanted(tile) {
    return this.shown && !document.hidden && tile.visible && tile.reachable && tile.device?.state === 'device' && this.player !== null;
  }

  update(tile) {
    if (!this.wanted(tile)) {
      if (!tile.stream) return;
      // Scrolled away: a little later; the overview or the tab gone: at once.
      if (this.shown && !document.hidden && tile.reachable && tile.device?.state === 'device') {
        tile.leaveTimer ||= setTimeout(() => this.stop(tile), LEAVE_AFTER_MS);
      } else {
        this.stop(tile);
      }
      return;
    }
    clearTimeout(tile.leaveTimer);
    tile.leaveTimer = 0;
    if (!tile.stream && !tile.retryTimer) this.start(tile);
  }

  start(tile) {
    const { host, device } = tile;
    tile.item.dataset.thumbnail = 'connecting';
    const stream = new Stream(device.serial, tile.screen, {
      state: (name) => {
        if (tile.stream && tile.stream !== stream) return;
        if (name === 'streaming') {
          tile.attempt = 0;
          tile.item.dataset.thumbnail = 'live';
        } else if (name === 'ended' || name === 'failed') {
          tile.stream = null;
          tile.item.dataset.thumbnail = 'ended';
          // Tried again later, if it is still wanted then.
          tile.retryTimer = setTimeout(() => {
            tile.retryTimer = 0;
            this.update(tile);
          }, retryDelay(tile.attempt++));
        }
      },
      resize: () => {},
    }, { url: streamUrl(host.base, device.serial, THUMBNAIL) });
    if (!stream.finished) tile.stream = stream;
  }

  stop(tile) {
    clearTimeout(tile.leaveTimer);
    tile.leaveTimer = 0;
    clearTimeout(tile.retryTimer);
    tile.retryTimer = 0;
    if (!tile.stream) return;
    tile.stream.close();
    tile.stream = null;
    tile.item.dataset.thumbnail = 'still';
  }

  // For the browser tests: each tile's key, state and stream.
  stats() {
    return [...this.groups.values()].flatMap((group) => [...group.tiles.values()].map((tile) => ({
      key: tile.key, state: tile.device?.state, visible: tile.visible, thumbnail: tile.item.dataset.thumbnail ?? null,
      drawn: tile.stream?.player.drawn ?? 0, stream: tile.stream ? tile.stream.stats() : null,
    })));
  }
}
