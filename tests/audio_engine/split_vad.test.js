'use strict';
// "split-wav" and "vad": pieces cut from one file (compared with sox's trim), voiced stretches of
// several files, and how the runs end when some of the work fails.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { tempDir, runEngine, readAllEvents } = require('./support');
const { readWav } = require('./wav');

const inputs = tempDir();
const at = (name) => path.join(inputs, name);
// 3 s of 16 kHz stereo noise: every sample differs, so a piece off by one frame shows.
execFileSync('sox', ['-n', '-r', '16000', '-c', '2', '-b', '16', at('noise.wav'), 'synth', '3', 'whitenoise',
  'vol', '0.3']);
// A second of silence, a second of tone, a second of silence.
execFileSync('sox', ['-n', '-r', '16000', '-c', '1', '-b', '16', at('tone.wav'), 'synth', '1', 'sine', '300',
  'vol', '0.5', 'pad', '1', '1']);
fs.writeFileSync(at('broken.wav'), 'not a WAV file at all');

function soxTrim(input, startFrame, frames) {
  const out = path.join(tempDir(), 'ref.wav');
  execFileSync('sox', [input, out, 'trim', `${startFrame}s`, `${frames}s`]);
  return readWav(out).data;
}

test('each pair becomes its own piece, cut at the exact frames; pairs that cannot be cut are reported', () => {
  const out = tempDir();
  const run = runEngine(['--mode', 'split-wav', '--input', at('noise.wav'), '--output-dir', out, '--time-pairs',
    '0', '1000000', '250000', '1750000', '2500000', '9000000', '3000000', '4000000', '-1000', '5000',
    '500000', '500000', '1000000', '1000010']);
  assert.strictEqual(run.status, 0, run.stdout);
  assert.deepStrictEqual(fs.readdirSync(out).sort(), ['0-1000000.wav', '250000-1750000.wav', '2500000-9000000.wav']);
  // The last piece asked for more than the file holds: it ends with the file.
  for (const [name, start, frames] of [['0-1000000.wav', 0, 16000], ['250000-1750000.wav', 4000, 24000],
    ['2500000-9000000.wav', 40000, 8000]]) {
    const piece = readWav(path.join(out, name));
    assert.deepStrictEqual([piece.rate, piece.channels, piece.bits], [16000, 2, 16], name);
    assert.ok(piece.data.equals(soxTrim(at('noise.wav'), start, frames)), name);
  }
  assert.ok(run.messages.some((m) => m.startsWith('Requested duration (6500000 micros) goes beyond file duration.')));
  assert.ok(run.messages.includes('Invalid duration for time pair: start=500000, end=500000'));

  const events = readAllEvents(run.dataDir);
  const notBuilt = events.filter((e) => e.message === 'Failed to build pipeline').map((e) => e.extra);
  assert.deepStrictEqual(notBuilt, [
    { pair_index: '3', start_micros: '3000000', end_micros: '4000000', error_code: '100' },
    { pair_index: '4', start_micros: '-1000', end_micros: '5000', error_code: '100' },
    { pair_index: '6', start_micros: '1000000', end_micros: '1000010', error_code: '100' },
  ]);
  const invalid = events.filter((e) => e.message === 'Invalid duration for time pair');
  assert.deepStrictEqual(invalid.map((e) => [e.level, e.extra]), [['error',
    { pair_index: '5', start_micros: '500000', end_micros: '500000', reason: 'duration <= 0' }]]);
});

test('split-wav without pairs does nothing and succeeds', () => {
  const out = tempDir();
  const run = runEngine(['--mode', 'split-wav', '--input', at('noise.wav'), '--output-dir', out]);
  assert.strictEqual(run.status, 0);
  assert.deepStrictEqual(fs.readdirSync(out), []);
});

function vadReport(messages) {
  const sets = [];
  for (const m of messages) {
    if (m.startsWith('### VAD filename: ')) sets.push({ file: m.slice(18), segments: [] });
    const segment = /^##### VAD Segment: (\d+) - (\d+)$/.exec(m);
    if (segment) sets[sets.length - 1].segments.push([Number(segment[1]), Number(segment[2])]);
  }
  return sets;
}

test('vad prints the voiced stretches of every readable file and reports the others', () => {
  const run = runEngine(['--mode', 'vad', '--files', at('tone.wav'), at('broken.wav'), at('noise.wav')]);
  assert.strictEqual(run.status, 0, run.stdout);
  const sets = vadReport(run.messages);
  assert.deepStrictEqual(sets.map((s) => s.file), [at('tone.wav'), at('noise.wav')]);
  // The tone lies between 1 s and 2 s.
  assert.strictEqual(sets[0].segments.length, 1);
  const [start, end] = sets[0].segments[0];
  assert.ok(start >= 900000 && start <= 1100000 && end >= 1900000 && end <= 2300000, `${start} - ${end}`);
  const events = readAllEvents(run.dataDir);
  assert.strictEqual(events.length, 1);
  assert.match(events[0].exception.values[0].value, /Failed to open audio file/);
});

test('vad with no readable file ends with 253', () => {
  const missing = at('missing.wav');
  const run = runEngine(['--mode', 'vad', '--files', at('broken.wav'), missing, at('broken.wav')]);
  assert.strictEqual(run.status, 253);
  assert.deepStrictEqual(vadReport(run.messages), []);
  assert.deepStrictEqual(run.messages.slice(-3), [
    'All VAD processing completed.',
    '---------------------- Media pipeline finished with an error ---------------------',
    'Exiting app with code: -3',
  ]);
  // Three failures, and the run's own end is no exception.
  assert.strictEqual(readAllEvents(run.dataDir).length, 3);
});
