'use strict';
// "split-wav" and "vad": pieces cut from one file (compared with sox's trim), voiced stretches of
// several files, and how the runs end when some of the work fails.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { tempDir, runEngine, readAllEvents } = require('./support');
const { readWav, writeWav } = require('./wav');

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

// Mono 16-bit samples that count the frames, so that a piece shows which frames it holds.
function countingWav(file, frames, rate) {
  const data = Buffer.alloc(frames * 2);
  for (let i = 0; i < frames; i++) data.writeInt16LE(i % 32768, i * 2);
  writeWav(file, { rate, channels: 1, data });
  return data;
}

function split(input, pairs) {
  const out = tempDir();
  const run = runEngine(['--mode', 'split-wav', '--input', input, '--output-dir', out, '--time-pairs',
    ...pairs.flat().map(String)]);
  assert.strictEqual(run.status, 0, run.stdout);
  return { out, names: fs.readdirSync(out) };
}

// A piece holds the frames from floor(s * rate / 1e6) to floor(e * rate / 1e6), cut at the file's
// exact end (not at its length rounded down to whole microseconds).
test('a pair reaching past the end gives every frame to the end, down to a one-frame file', () => {
  const cases = [
    // frames, rate, pair, the frames of the piece (none: skipped)
    [16017, 16000, [0, 5000000], [0, 16017]],
    [44101, 44100, [0, 5000000], [0, 44101]],
    [48001, 48000, [0, 1000021], [0, 48001]],
    [22051, 22050, [0, 9999999], [0, 22051]],
    [1, 16000, [0, 1000000], [0, 1]],
    [1, 44100, [0, 23], [0, 1]],
    [3, 11025, [0, 1000], [0, 3]],
    // 16017 frames at 16 kHz last 1001062.5 us: the last frame starts at 1001000 us.
    [16017, 16000, [1001062, 1001063], [16016, 1]],
    [16017, 16000, [1001000, 2000000], [16016, 1]],
    [16017, 16000, [1001063, 2000000], null],
    [1, 16000, [62, 1000], [0, 1]],
    [1, 16000, [63, 1000], null],
  ];
  for (const [frames, rate, pair, expected] of cases) {
    const label = `${frames} frames at ${rate} Hz, ${pair.join(' ')}`;
    const input = path.join(tempDir(), 'in.wav');
    const data = countingWav(input, frames, rate);
    const { out, names } = split(input, [pair]);
    if (expected === null) {
      assert.deepStrictEqual(names, [], label);
      continue;
    }
    assert.deepStrictEqual(names, [`${pair[0]}-${pair[1]}.wav`], label);
    const piece = readWav(path.join(out, names[0]));
    assert.deepStrictEqual([piece.rate, piece.channels, piece.bits], [rate, 1, 16], label);
    const [first, count] = expected;
    assert.ok(piece.data.equals(data.subarray(first * 2, (first + count) * 2)), label);
  }
});

test('adjacent pairs join back into the file byte for byte', () => {
  for (const [frames, rate] of [[16017, 16000], [44101, 44100], [80021, 8000]]) {
    const input = path.join(tempDir(), 'in.wav');
    const data = countingWav(input, frames, rate);
    // 40 pieces at uneven times, none on a frame boundary by design; the last runs past the end.
    const micros = Math.floor((frames * 1e6) / rate);
    const bounds = [0];
    for (let k = 1; k < 40; k++) bounds.push(Math.floor((micros * k) / 40) + ((k * 7919) % 997));
    bounds.push(micros + 1000000);
    const pairs = bounds.slice(0, -1).map((b, k) => [b, bounds[k + 1]]);
    const { out, names } = split(input, pairs);
    assert.strictEqual(names.length, 40, `${rate} Hz`);
    const joined = Buffer.concat(pairs.map(([s, e]) => readWav(path.join(out, `${s}-${e}.wav`)).data));
    assert.ok(joined.equals(data), `${rate} Hz: ${joined.length / 2} of ${frames} frames`);
  }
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
