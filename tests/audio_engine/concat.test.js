'use strict';
// "wav-concat": recorded chunks placed on the wall-clock time line by the times in their names,
// gaps filled with silence, checked sample by sample with constant-level fixtures.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { tempDir, runEngine } = require('./support');
const { constantWav, readWav } = require('./wav');

const rate = 16000;
const T0 = 1700000000;  // seconds; every chunk name is T0 plus an offset
const stamp = (offset, decimals = 7) => (T0 + offset).toFixed(decimals);
const micros = (offset) => String(T0 * 1000000 + Math.round(offset * 1000000));

function concat(files, start, end, output) {
  return runEngine(['--mode', 'wav-concat', '--concat-mode', 'timestamp', '--files', ...files,
    '--start-time', micros(start), '--end-time', micros(end), '--output', output]);
}

// Runs of equal samples as [first index, length, level].
function runs(samples) {
  const out = [];
  for (let i = 0; i < samples.length; i++) {
    if (out.length && out[out.length - 1][2] === samples[i]) out[out.length - 1][1]++;
    else out.push([i, 1, samples[i]]);
  }
  return out;
}

test('chunks land at their own times, gaps and the ends are silent, covered and outside chunks are skipped', () => {
  // The folder's name looks like a time span: only each file's own name may count.
  const dir = path.join(tempDir(), `${stamp(-100, 1)}-${stamp(100, 1)}`);
  fs.mkdirSync(dir);
  const chunk = (from, to, level, suffix = '-mic.wav') => {
    const file = path.join(dir, `${stamp(from)}-${stamp(to)}${suffix}`);
    constantWav(file, { rate, frames: Math.round((to - from) * rate), level });
    return file;
  };
  const a = chunk(0.5, 1.5, 1000);
  const b = chunk(2.0, 3.0, 2000);
  const overlapping = chunk(2.75, 3.5, 3000, '-system.wav');  // starts inside b, ends after it
  const covered = chunk(2.2, 2.4, 4000);
  const before = chunk(-2, -1, 5000);
  const atRangeEnd = chunk(4.0, 5.0, 6000);
  const noTimes = path.join(dir, 'notes.wav');
  constantWav(noTimes, { rate, frames: rate, level: 7000 });
  const output = path.join(path.dirname(dir), 'joined.wav');

  const run = concat([atRangeEnd, overlapping, noTimes, b, covered, before, a], 0, 4.0, output);
  assert.strictEqual(run.status, 0, run.stdout);

  const wav = readWav(output);
  assert.deepStrictEqual([wav.formatTag, wav.rate, wav.channels, wav.bits], [1, rate, 1, 16]);
  assert.strictEqual(wav.dataSize, wav.fileSize - 44);
  assert.strictEqual(wav.riffSize, wav.dataSize + 36);
  assert.deepStrictEqual(runs(wav.samples), [
    [0, 8000, 0],
    [8000, 16000, 1000],
    [24000, 8000, 0],
    [32000, 16000, 2000],
    [48000, 8000, 3000],  // entered where b ended
    [56000, 8000, 0],
  ]);
  assert.strictEqual(execFileSync('soxi', ['-s', output], { encoding: 'utf8' }).trim(), '64000');

  const skipped = run.messages.filter((m) => m.startsWith('Skipping file: '));
  assert.deepStrictEqual(skipped.map((m) => m.split(' ')[2]).sort(), [atRangeEnd, before, covered, noTimes].sort());
  assert.ok(skipped.some((m) => m.startsWith(`Skipping file: ${covered} because its end timestamp`)));
  assert.deepStrictEqual(run.messages.filter((m) => m.startsWith('File: ')), [
    `File: ${a} Start: ${micros(0.5)} End: ${micros(1.5)}`,
    `File: ${b} Start: ${micros(2.0)} End: ${micros(3.0)}`,
    `File: ${overlapping} Start: ${micros(2.75)} End: ${micros(3.5)}`,
  ]);
  assert.ok(run.messages.includes(`Error parsing filename: ${noTimes}. Invalid format.`));
});

test('the stand-alone recorders\' 6-decimal names join like the engine\'s', () => {
  const dir = tempDir();
  const file = path.join(dir, `${stamp(0.25, 6)}-${stamp(0.75, 6)}-system.wav`);
  constantWav(file, { rate, frames: 8000, level: -1234 });
  const output = path.join(dir, 'joined.wav');
  assert.strictEqual(concat([file], 0, 1, output).status, 0);
  assert.deepStrictEqual(runs(readWav(output).samples), [[0, 4000, 0], [4000, 8000, -1234], [12000, 4000, 0]]);
});

test('a range too long for one WAV file is refused before anything is written', () => {
  const dir = tempDir();
  const file = path.join(dir, `${stamp(0)}-${stamp(1)}-mic.wav`);
  constantWav(file, { rate, frames: rate, level: 1 });
  // 16 kHz mono 16-bit: 134218 s would already need more than 4 GiB of samples.
  const run = concat([file], 0, 134218, path.join(dir, 'joined.wav'));
  assert.strictEqual(run.status, 255);
  assert.ok(run.messages.includes(
    'Exception caught: The requested range holds more audio than one WAV file can hold (4 GiB)'));
  assert.deepStrictEqual(fs.readdirSync(dir), [path.basename(file)]);
});
