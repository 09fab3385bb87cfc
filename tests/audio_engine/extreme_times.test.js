'use strict';
// Times at the ends of 64 bits, from the command line and from chunk names: each run ends with the
// status and lines of any other run that asks for too much, and never by an overflow (make sanitize
// runs this file against the ASan+UBSan build, where one aborts the engine).
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { tempDir, runEngine } = require('./support');
const { constantWav, readWav } = require('./wav');

const MAX = '9223372036854775807';
// A leading blank keeps a negative number from being read as an option.
const MIN = ' -9223372036854775808';

function noOverflow(run, label) {
  assert.strictEqual(run.signal, null, `${label}: ${run.stderr}`);
  assert.ok(!run.stderr.includes('runtime error'), `${label}: ${run.stderr}`);
}

test('split-wav: pairs whose length passes 64 bits are cut like any pair that starts outside the file', () => {
  const dir = tempDir();
  const input = path.join(dir, 'in.wav');
  constantWav(input, { frames: 16000, level: 1000 });
  const cases = [
    { pair: [' -1', MAX], start: '-1' },
    { pair: [MIN, '0'], start: '-9223372036854775808' },
    { pair: [MIN, MAX], start: '-9223372036854775808' },
  ];
  for (const { pair, start } of cases) {
    const out = fs.mkdtempSync(path.join(dir, 'out-'));
    const run = runEngine(['--mode', 'split-wav', '--input', input, '--output-dir', out, '--time-pairs', ...pair]);
    const label = pair.join(' ');
    noOverflow(run, label);
    assert.strictEqual(run.status, 0, label);
    assert.ok(run.messages.includes(`Start timestamp (${start} micros) is beyond file duration (1000000 micros)`),
      label);
    assert.ok(run.messages.includes('Failed to build pipeline: time pair 0, error code 100'), label);
    assert.deepStrictEqual(fs.readdirSync(out), [], label);
  }
});

test('wav-concat: ranges and chunk names at the ends of 64 bits', () => {
  const dir = tempDir();
  const chunk = (name) => {
    const file = path.join(dir, name);
    constantWav(file, { frames: 16000, level: 1000 });
    return file;
  };
  const ordinary = chunk('10.0-11.0-mic.wav');
  const last = chunk('9223372036854.775000-9223372036854.775807-mic.wav');
  // Named as if it ran to the end of time; it holds one second.
  const endless = chunk('0.0-9223372036854.775807-mic.wav');
  const chunks = fs.readdirSync(dir).sort();
  const tooLong = 'The requested range holds more audio than one WAV file can hold (4 GiB)';
  const cases = [
    { files: [ordinary], range: [MIN, '11000000'], refused: tooLong },
    { files: [ordinary], range: ['0', MAX], refused: tooLong },
    { files: [ordinary], range: [MIN, MAX], refused: tooLong },
    { files: [endless], range: ['9223372036854775000', MAX], refused: 'No file lies in the requested range' },
    // 807 us at 16 kHz: 12 whole frames of the chunk.
    { files: [last], range: ['9223372036854775000', MAX], frames: 12 },
  ];
  for (const { files, range, refused, frames } of cases) {
    const output = path.join(dir, 'joined.wav');
    const run = runEngine(['--mode', 'wav-concat', '--concat-mode', 'timestamp', '--files', ...files,
      '--start-time', range[0], '--end-time', range[1], '--output', output]);
    const label = `${files.map((f) => path.basename(f)).join(' ')} ${range.join(' ')}`;
    noOverflow(run, label);
    if (refused) {
      assert.strictEqual(run.status, 255, label);
      assert.ok(run.messages.includes(`Exception caught: ${refused}`), `${label}\n${run.stdout}`);
      assert.ok(!fs.existsSync(output), label);
    } else {
      assert.strictEqual(run.status, 0, `${label}\n${run.stdout}`);
      const wav = readWav(output);
      assert.deepStrictEqual(Array.from(wav.samples), new Array(frames).fill(1000), label);
      fs.rmSync(output);
    }
    assert.deepStrictEqual(fs.readdirSync(dir).sort(), chunks, label);
  }
});
