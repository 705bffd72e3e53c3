// The stream's quality presets, and the WebSocket URL that asks for one.

// scrcpy's own defaults suit a person at the screen; Monitor is a low-cost
// view for watching many screens (the numbers of the service's plain launch,
// asked as options, so that each picture comes whole as soon as it is written).
export const PRESETS = [
  { id: 'best', label: 'Best', options: { max_size: 0, video_bit_rate: 8_000_000, max_fps: 60 } },
  { id: 'balanced', label: 'Balanced', options: { max_size: 1080, video_bit_rate: 4_000_000, max_fps: 30 } },
  { id: 'saver', label: 'Data saver', options: { max_size: 480, video_bit_rate: 1_000_000, max_fps: 15 } },
  { id: 'monitor', label: 'Monitor', options: { max_size: 480, video_bit_rate: 4_000_000, max_fps: 1 } },
];

export const DEFAULT_PRESET = 'best';

export const presetById = (id) => PRESETS.find((preset) => preset.id === id) ?? presetById(DEFAULT_PRESET);

const megabits = (bitrate) => `${Number((bitrate / 1e6).toFixed(2))} Mbit/s`;

// What a preset asks for, in words: "Best (device size, 60 fps, 8 Mbit/s)".
export function describePreset(preset) {
  const { max_size: size, max_fps: fps, video_bit_rate: bitrate } = preset.options;
  const parts = [size ? `${size} px` : 'device size', fps ? `${fps} fps` : 'any fps', megabits(bitrate)];
  return `${preset.label} (${parts.join(', ')})`;
}

// The preset below this one (less size, frames or bits), or null at the lowest.
export const lowerPreset = (preset) => PRESETS[PRESETS.indexOf(preset) + 1] ?? null;

// The ws: or wss: URL of a device's stream on the service at `base` (an http:
// or https: URL ending in "/"), with the preset's options in its query.
export function streamUrl(base, serial, preset) {
  const url = new URL(`websocket/${encodeURIComponent(serial)}`, base);
  url.protocol = url.protocol === 'https:' ? 'wss:' : 'ws:';
  for (const [name, value] of Object.entries(preset.options)) url.searchParams.set(name, String(value));
  return url.href;
}
