// Test helpers: NAL units of the clips, and a bit writer for hand-made units.

import { spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

export const dataFile = (name) => fileURLToPath(new URL(`../../data/${name}`, import.meta.url));

// The NAL units of an Annex B file with 4-byte start codes, each with its start code.
export function nalUnits(bytes) {
  const starts = [];
  for (let i = 0; i + 3 < bytes.length; i++) {
    if (bytes[i] === 0 && bytes[i + 1] === 0 && bytes[i + 2] === 0 && bytes[i + 3] === 1) starts.push(i);
  }
  return starts.map((start, n) => bytes.subarray(start, starts[n + 1] ?? bytes.length));
}

export const clipUnits = (name) => nalUnits(new Uint8Array(readFileSync(dataFile(name))));

// A packet file of tests/data (make_audio.py): the OpusHead and the Opus packets.
export function opusPackets(name = 'opus_128k.packets') {
  const data = new Uint8Array(readFileSync(dataFile(name)));
  const chunks = [];
  for (let at = 8; at < data.length; at += 2 + ((data[at] << 8) | data[at + 1])) {
    chunks.push(data.subarray(at + 2, at + 2 + ((data[at] << 8) | data[at + 1])));
  }
  return { head: chunks[0], packets: chunks.slice(1) };
}

// Writes H.264 syntax elements; unit() wraps them as a NAL unit with trailing
// bits, emulation prevention and a start code.
export class BitWriter {
  constructor() {
    this.bits = [];
  }

  u(count, value) {
    for (let i = count - 1; i >= 0; i--) this.bits.push(Math.floor(value / 2 ** i) % 2);
    return this;
  }

  ue(value) {
    const code = value + 1;
    const length = Math.floor(Math.log2(code));
    return this.u(length, 0).u(length + 1, code);
  }

  se(value) {
    return this.ue(value > 0 ? 2 * value - 1 : -2 * value);
  }

  unit(header) {
    const bits = [...this.bits, 1];
    while (bits.length % 8) bits.push(0);
    const rbsp = [];
    for (let i = 0; i < bits.length; i += 8) rbsp.push(parseInt(bits.slice(i, i + 8).join(''), 2));
    const escaped = [];
    let zeros = 0;
    for (const byte of rbsp) {
      if (zeros >= 2 && byte <= 3) {
        escaped.push(3);
        zeros = 0;
      }
      escaped.push(byte);
      zeros = byte === 0 ? zeros + 1 : 0;
    }
    return Uint8Array.from([0, 0, 0, 1, header, ...escaped]);
  }
}

export const fromHex = (hex) => Uint8Array.from(hex.match(/../g).map((pair) => parseInt(pair, 16)));
export const toHex = (bytes) => Buffer.from(bytes).toString('hex');

// What ffprobe (Debian's ffmpeg) reads from a media file, with every frame
// counted; null when ffprobe is not installed.
export function probe(path) {
  const run = spawnSync('ffprobe', ['-v', 'error', '-count_frames', '-show_entries',
    'stream=codec_name,profile,width,height,nb_read_frames,duration:format=duration', '-of', 'json', path], { encoding: 'utf8' });
  if (run.error?.code === 'ENOENT') return null;
  if (run.status !== 0) throw new Error(`ffprobe ${path}: ${run.stderr}`);
  const { streams, format } = JSON.parse(run.stdout);
  return { ...streams[0], format_duration: format.duration };
}

// Every stream of a media file as ffprobe reads it (codec, duration, frames
// counted, start), and the file's duration.
export function probeStreams(path) {
  const run = spawnSync('ffprobe', ['-v', 'error', '-count_frames', '-show_entries',
    'stream=codec_type,codec_name,duration,start_time,nb_read_frames,channels,sample_rate:format=duration', '-of', 'json', path], { encoding: 'utf8' });
  if (run.status !== 0) throw new Error(`ffprobe ${path}: ${run.stderr}`);
  const { streams, format } = JSON.parse(run.stdout);
  return { streams: streams.map((s) => ({ ...s, duration: Number(s.duration), start_time: Number(s.start_time), nb_read_frames: Number(s.nb_read_frames) })), duration: Number(format.duration) };
}

// Errors ffmpeg reports while decoding every frame of a file ('' when clean).
export const decodeErrors = (path) =>
  spawnSync('ffmpeg', ['-v', 'error', '-i', path, '-f', 'null', '-'], { encoding: 'utf8' }).stderr;

export const hasFfprobe = spawnSync('ffprobe', ['-version']).error === undefined;

// Each packet's presentation time in seconds, as ffprobe reads it.
export function packetTimes(path) {
  const run = spawnSync('ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-show_entries', 'packet=pts_time', '-of', 'json', path], { encoding: 'utf8' });
  return JSON.parse(run.stdout).packets.map((p) => ({ pts: Number(p.pts_time) }));
}
