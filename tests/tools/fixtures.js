'use strict';
// Runs the audio file tools as their caller does, on fixtures made at test time (espeak-ng speech
// padded with sox silence; M4A and MP3 by ffmpeg), and reads their outputs with ffprobe and sox.
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { buildDir, programPath } = require('../support/paths');
const { privateHomeEnv } = require('../support/private_home');

// A fresh folder, removed when the test ends.
function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'norva-tools-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Runs a tool; a run that never ends fails instead of hanging the suite.
function runTool(name, args, { cwd, env } = {}) {
  const r = spawnSync(programPath(name), args, {
    cwd, env: env || process.env, encoding: 'utf8', timeout: 120000, maxBuffer: 1 << 26,
  });
  assert.ok(!r.error, `${name}: ${r.error}`);
  return r;
}

// Runs a helper program; its failure fails the test.
function tool(command, args, { env } = {}) {
  const r = spawnSync(command, args, { env: env || process.env, encoding: 'utf8', maxBuffer: 1 << 26 });
  assert.strictEqual(r.status, 0, `${command} ${args.join(' ')}: ${r.error || r.stderr}`);
  return r.stdout;
}

function ffmpeg(...args) {
  return tool('ffmpeg', ['-v', 'error', '-nostdin', '-y', ...args]);
}

// The sentence, spoken once per process, with its near-silent edges cut off by sox, so the edges of
// the voice are the edges of the file. Kept in a folder of its own, removed when the process ends.
let spoken;
function trimmedSpeech() {
  if (!spoken) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'norva-tools-speech-'));
    process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
    const raw = path.join(dir, 'raw.wav');
    spoken = path.join(dir, 'trimmed.wav');
    tool('espeak-ng', ['-w', raw, 'The quick brown fox jumps over the lazy dog'], { env: privateHomeEnv(dir) });
    tool('sox', ['-D', raw, spoken, 'silence', '1', '0.005', '0.5%', 'reverse', 'silence', '1', '0.005', '0.5%',
      'reverse']);
  }
  return spoken;
}

// dir/name: `padBefore` seconds of silence, the sentence, `padAfter` of silence, at `rate` Hz with
// `channels` channels in sox's `encoding` (WAV unless the name says otherwise). Times in seconds.
function speech(dir, name, { rate = 16000, channels = 1, encoding = ['-b', '16', '-e', 'signed'], padBefore = 1,
  padAfter = 1, gain = 0 } = {}) {
  const trimmed = trimmedSpeech();
  const length = Number(tool('soxi', ['-D', trimmed]));
  const out = path.join(dir, name);
  // -D: no dither, so the same sentence gives the same samples on every run.
  tool('sox', ['-D', trimmed, '-r', String(rate), '-c', String(channels), ...encoding, out, 'pad', String(padBefore),
    String(padAfter), 'gain', String(gain)]);
  return { path: out, speechStart: padBefore, speechEnd: padBefore + length };
}

// ffprobe's view of a file: its streams and format.
function probe(file) {
  return JSON.parse(tool('ffprobe', ['-v', 'error', '-show_streams', '-show_format', '-of', 'json', file]));
}

// sox's statistics of a file (or of one channel of it): peak and RMS levels in dB, and length.
function stats(file, channel) {
  const args = [file, '-n'];
  if (channel) args.push('remix', String(channel));
  args.push('stats');
  const r = spawnSync('sox', args, { encoding: 'utf8' });
  assert.strictEqual(r.status, 0, r.stderr);
  const value = (label) => {
    const m = new RegExp(`^${label}\\s+(\\S+)`, 'm').exec(r.stderr);
    assert.ok(m, `${label} in ${r.stderr}`);
    return Number(m[1]);
  };
  return { peakDb: value('Pk lev dB'), rmsDb: value('RMS lev dB'), samples: value('Samples read') };
}

// Deterministic bytes that are no audio file (a seeded generator, so every run tests the same bytes).
function garbage(size, seed = 12345) {
  const bytes = Buffer.alloc(size);
  let x = seed;
  for (let i = 0; i < size; i++) {
    x = (x * 1103515245 + 12345) >>> 0;
    bytes[i] = x >>> 24;
  }
  return bytes;
}

// The first `fraction` of a file's bytes, as a download or copy cut short leaves them.
function truncated(file, out, fraction) {
  const bytes = fs.readFileSync(file);
  fs.writeFileSync(out, bytes.subarray(0, Math.floor(bytes.length * fraction)));
  return out;
}

// A folder with little room: a tmpfs of `bytes` mounted on it, or, where mounting is refused, the
// write budget of the test preload library for the programs run with the returned environment.
function smallDisk(t, bytes) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'norva-tools-disk-'));
  const mounted = spawnSync('mount', ['-t', 'tmpfs', '-o', `size=${bytes}`, 'norva-test', dir]).status === 0;
  t.after(() => {
    if (mounted) spawnSync('umount', [dir]);
    fs.rmSync(dir, { recursive: true, force: true });
  });
  if (mounted) return { dir, env: process.env };
  const preload = path.join(buildDir, 'lib', 'libwrite_budget_preload.so');
  return {
    dir,
    env: { ...process.env, LD_PRELOAD: preload, NORVA_WRITE_BUDGET_FOLDER: dir, NORVA_WRITE_BUDGET_BYTES: String(bytes) },
  };
}

// Samples of one channel of a file (or of all its channels averaged), decoded by ffmpeg to 32-bit
// float at `rate`.
function samples(file, { rate = 16000, channel } = {}) {
  let mix = `c${channel - 1}`;
  if (!channel) {
    const channels = probe(file).streams.find((s) => s.codec_type === 'audio').channels;
    mix = Array.from({ length: channels }, (_, c) => `${1 / channels}*c${c}`).join('+');
  }
  const r = spawnSync('ffmpeg', ['-v', 'error', '-nostdin', '-i', file, '-af', `pan=mono|c0=${mix}`, '-ar',
    String(rate), '-f', 'f32le', '-'], { maxBuffer: 1 << 28 });
  assert.strictEqual(r.status, 0, String(r.stderr));
  return new Float32Array(r.stdout.buffer, r.stdout.byteOffset, r.stdout.length / 4);
}

function rmsDb(x) {
  let sum = 0;
  for (const v of x) sum += v * v;
  return 10 * Math.log10(sum / x.length);
}

// The best normalised correlation of two signals within `maxLag` samples of each other.
function correlation(a, b, maxLag = 64) {
  const n = Math.min(a.length, b.length) - maxLag;
  let best = -1;
  for (let lag = -maxLag; lag <= maxLag; lag++) {
    let ab = 0;
    let aa = 0;
    let bb = 0;
    for (let i = maxLag; i < n; i++) {
      const x = a[i];
      const y = b[i + lag];
      ab += x * y;
      aa += x * x;
      bb += y * y;
    }
    if (aa > 0 && bb > 0) best = Math.max(best, ab / Math.sqrt(aa * bb));
  }
  return best;
}

module.exports = {
  tempDir, runTool, tool, ffmpeg, speech, probe, stats, garbage, truncated, smallDisk, samples, rmsDb, correlation,
};
