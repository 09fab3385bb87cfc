'use strict';
// Inputs that hold less than they promise (a WAV file cut inside its data, an M4A whose sample
// tables leave nothing to decode, the first half of an MP3 with a frame-count header) and audio
// without a frame: every file mode fails the job instead of writing a shorter or empty file, and
// leaves nothing where the output was to be.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { tempDir, runEngine, probe } = require('./support');
const { constantWav, writeWav, readWav } = require('./wav');

const inputs = tempDir();
const at = (name) => path.join(inputs, name);
const ff = (...args) => execFileSync('ffmpeg', ['-nostdin', '-v', 'error', '-y', ...args]);

// 6.5 s of a tone at 16 kHz, as WAV, M4A and MP3 (lame writes a frame-count header).
ff('-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=16000:duration=6.5', at('tone.wav'));
ff('-i', at('tone.wav'), '-c:a', 'aac', at('tone.m4a'));
ff('-i', at('tone.wav'), '-c:a', 'libmp3lame', at('tone.mp3'));

function firstBytes(from, to, count) {
  fs.writeFileSync(at(to), fs.readFileSync(at(from)).subarray(0, count));
  return at(to);
}
// The M4A with one 4-byte field of its first `atom` box set to `value`.
function damagedM4a(name, atom, offset, value) {
  const bytes = fs.readFileSync(at('tone.m4a'));
  bytes.writeUInt32BE(value, bytes.indexOf(atom) + offset);
  fs.writeFileSync(at(name), bytes);
  return at(name);
}
const cutWav = firstBytes('tone.wav', 'cut.wav', 100000);  // the header still says 6.5 s
const halfMp3 = firstBytes('tone.mp3', 'half.mp3', Math.floor(fs.statSync(at('tone.mp3')).size / 2));
const sizes = damagedM4a('sizes.m4a', 'stsz', 8, 0x7fffffff);  // a uniform sample size no file holds
const times = damagedM4a('times.m4a', 'stts', 8, 0);  // a time-to-sample table without entries
// A WAV header without data, and headers at rates that leave less than one frame at 44.1 kHz.
writeWav(at('empty.wav'), { rate: 16000, channels: 1, data: Buffer.alloc(0) });
writeWav(at('8.4MHz.wav'), { rate: 8400000, channels: 1, data: Buffer.alloc(200, 1) });
writeWav(at('16.7MHz.wav'), { rate: 16700000, channels: 1, data: Buffer.alloc(600, 1) });
// Streaming writers leave 0xFFFFFFFF for a length they do not know: such a file promises nothing.
const streamed = fs.readFileSync(at('tone.wav'));
streamed.writeUInt32LE(0xffffffff, streamed.indexOf('data') + 4);
fs.writeFileSync(at('streamed.wav'), streamed.subarray(0, 100000));

const convert = (input, type, out, outType) => ['--mode', 'convert', '--input', input, '--input-type', type,
  '--output', path.join(out, `out.${outType}`), '--output-type', outType, '--bits', '16', '--channels', '1',
  '--rate', '44100'];
const mix = (type, files, out) => ['--mode', 'mix-m4a', '--input-type', type, '--files', ...files, '--output',
  path.join(out, 'mix.m4a')];

test('inputs cut short or damaged, and audio without a frame, fail the job and leave nothing', () => {
  const cases = [
    ['WAV cut inside its data, to M4A', (out) => convert(cutWav, 'wav', out, 'm4a'), 255],
    ['M4A of damaged sample sizes, to WAV', (out) => convert(sizes, 'm4a', out, 'wav'), 255],
    ['M4A of a damaged time table, to WAV', (out) => convert(times, 'm4a', out, 'wav'), 255],
    ['half an MP3 with a frame count, to WAV', (out) => convert(halfMp3, 'mp3', out, 'wav'), 253],
    ['two damaged M4A mixed', (out) => mix('m4a', [sizes, times], out), 255],
    ['a whole and a cut WAV mixed', (out) => mix('wav', [at('tone.wav'), cutWav], out), 255],
    ['a WAV header without data, to M4A', (out) => convert(at('empty.wav'), 'wav', out, 'm4a'), 255],
    ['an 8.4 MHz WAV of less than a frame, to M4A', (out) => convert(at('8.4MHz.wav'), 'wav', out, 'm4a'), 255],
    ['a 16.7 MHz WAV of less than a frame, mixed', (out) => mix('wav', [at('16.7MHz.wav')], out), 255],
    ['WAV headers without data, mixed', (out) => mix('wav', [at('empty.wav'), at('empty.wav')], out), 255],
  ];
  for (const [label, args, status] of cases) {
    const out = tempDir();
    const run = runEngine(args(out));
    assert.strictEqual(run.status, status, `${label}\n${run.stdout}`);
    assert.deepStrictEqual(fs.readdirSync(out), [], label);
  }
  // What promises nothing is read as it stands.
  const out = tempDir();
  const run = runEngine(convert(at('streamed.wav'), 'wav', out, 'm4a'));
  assert.strictEqual(run.status, 0, run.stdout);
  assert.deepStrictEqual(fs.readdirSync(out), ['out.m4a']);
});

test('split-wav, wav-concat and vad refuse a WAV file cut inside its data', () => {
  const out = tempDir();
  let run = runEngine(['--mode', 'split-wav', '--input', cutWav, '--output-dir', out, '--time-pairs', '0', '1000000']);
  assert.strictEqual(run.status, 255, run.stdout);
  const refusal = /^Exception caught: Audio file is cut short: its header declares 104000 frames, it holds \d+/;
  assert.ok(run.messages.some((m) => refusal.test(m)), run.stdout);
  assert.deepStrictEqual(fs.readdirSync(out), []);

  // Chunks of 2 s named as the recorder names them, one of them cut: the first to be played (found
  // when the job is built) or a later one (found while it runs).
  for (const [cutAt, status] of [[0, 255], [2, 253]]) {
    const chunks = tempDir();
    const files = [0, 2].map((from) => {
      const file = path.join(chunks, `${(1700000000 + from).toFixed(7)}-${(1700000002 + from).toFixed(7)}-mic.wav`);
      constantWav(file, { frames: 32000, level: 1000 });
      if (from === cutAt) fs.truncateSync(file, 44 + 20000);
      return file;
    });
    const joined = tempDir();
    run = runEngine(['--mode', 'wav-concat', '--concat-mode', 'timestamp', '--files', ...files, '--start-time',
      '1700000000000000', '--end-time', '1700000004000000', '--output', path.join(joined, 'joined.wav')]);
    assert.strictEqual(run.status, status, run.stdout);
    assert.deepStrictEqual(fs.readdirSync(joined), []);
  }

  run = runEngine(['--mode', 'vad', '--files', cutWav]);
  assert.strictEqual(run.status, 253, run.stdout);
  assert.ok(!run.messages.some((m) => m.startsWith('### VAD filename: ')), run.stdout);
});

// What a recorder leaves of a chunk it never finished: a header whose data size is still 0 before
// the audio it wrote. Such a header declares no length, like 0xFFFFFFFF; and data may end inside a
// frame. Every mode reads the whole frames the file holds.
test('an unfinished chunk (data size 0) and data that end inside a frame are read as their whole frames', () => {
  const chunks = tempDir();
  const chunk = (from) => path.join(chunks, `${1700000000 + from}.0000000-${1700000002 + from}.0000000-mic.wav`);
  constantWav(chunk(0), { frames: 32000, level: 1000 });
  constantWav(chunk(2), { frames: 32000, level: 2000, declared: 0 });
  const out = tempDir();
  let run = runEngine(['--mode', 'wav-concat', '--concat-mode', 'timestamp', '--files', chunk(0), chunk(2),
    '--start-time', '1700000000000000', '--end-time', '1700000004000000', '--output', path.join(out, 'joined.wav')]);
  assert.strictEqual(run.status, 0, run.stdout);
  const joined = readWav(path.join(out, 'joined.wav')).samples;
  assert.strictEqual(joined.length, 64000);
  assert.ok(joined.subarray(0, 32000).every((s) => s === 1000) && joined.subarray(32000).every((s) => s === 2000));

  run = runEngine(['--mode', 'split-wav', '--input', chunk(2), '--output-dir', out, '--time-pairs', '500000',
    '1500000']);
  assert.strictEqual(run.status, 0, run.stdout);
  const piece = readWav(path.join(out, '500000-1500000.wav')).samples;
  assert.ok(piece.length === 16000 && piece.every((s) => s === 2000), `${piece.length} frames`);

  // The tone's voiced stretches are the same whether or not its header was finished.
  const unfinishedTone = fs.readFileSync(at('tone.wav'));
  unfinishedTone.writeUInt32LE(0, unfinishedTone.indexOf('data') + 4);
  fs.writeFileSync(at('unfinished-tone.wav'), unfinishedTone);
  const segments = (file) => runEngine(['--mode', 'vad', '--files', file]).messages
    .filter((m) => m.startsWith('##### VAD Segment: '));
  const voiced = segments(at('tone.wav'));
  assert.ok(voiced.length > 0);
  assert.deepStrictEqual(segments(at('unfinished-tone.wav')), voiced);

  // Through the decoder (convert, mix-m4a, both at 44.1 kHz): 2 s, and 1 s of stereo frames and one
  // byte more.
  const stereo = Buffer.alloc(16000 * 4 + 1);
  for (let i = 0; i < 32000; i++) stereo.writeInt16LE(Math.round(8000 * Math.sin(i / 7)), 2 * i);
  writeWav(at('partial-frame.wav'), { rate: 16000, channels: 2, data: stereo });
  const cases = [
    [convert(chunk(2), 'wav', out, 'm4a'), 88200],
    [convert(at('partial-frame.wav'), 'wav', out, 'm4a'), 44100],
    [mix('wav', [at('partial-frame.wav')], out), 44100],
  ];
  for (const [args, frames] of cases) {
    run = runEngine(args);
    assert.strictEqual(run.status, 0, run.stdout);
    assert.strictEqual(probe(args[args.indexOf('--output') + 1]).frames, frames, args.join(' '));
  }
});
