'use strict';
// "convert" and "mix-m4a": the files they write, probed with ffprobe and read back.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { tempDir, runEngine, probe } = require('./support');
const { constantWav, readWav } = require('./wav');

const inputs = tempDir();
const at = (name) => path.join(inputs, name);
const ff = (...args) => execFileSync('ffmpeg', ['-nostdin', '-v', 'error', '-y', ...args]);
// 2.5 s of a stereo tone at 44.1 kHz, as WAV, M4A and MP3.
ff('-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=44100:duration=2.5', '-ac', '2', at('tone.wav'));
ff('-i', at('tone.wav'), '-c:a', 'aac', at('tone.m4a'));
ff('-i', at('tone.wav'), '-c:a', 'libmp3lame', at('tone.mp3'));

function convert(input, inputType, output, outputType, bits, channels, rate) {
  return runEngine(['--mode', 'convert', '--input', input, '--input-type', inputType, '--output', output,
    '--output-type', outputType, '--bits', String(bits), '--channels', String(channels), '--rate', String(rate)]);
}

// Mean square of the 16-bit mono samples ffmpeg decodes from a file.
function meanSquare(file) {
  const raw = execFileSync('ffmpeg', ['-nostdin', '-v', 'error', '-i', file, '-ac', '1', '-f', 's16le', '-'],
    { maxBuffer: 64 << 20 });
  let sum = 0;
  for (let i = 0; i + 1 < raw.length; i += 2) sum += (raw.readInt16LE(i) / 32768) ** 2;
  return sum / (raw.length / 2);
}

test('conversions write the asked format, the whole length, and only their output', () => {
  const cases = [
    ['tone.m4a', 'm4a', 'wav', 16, 1, 16000, 'pcm_s16le'],
    ['tone.mp3', 'mp3', 'wav', 24, 2, 22050, 'pcm_s24le'],
    ['tone.m4a', 'm4a', 'wav', 32, 2, 48000, 'pcm_s32le'],
    ['tone.wav', 'wav', 'm4a', 16, 2, 44100, 'aac'],
    ['tone.wav', 'wav', 'm4a', 16, 1, 16000, 'aac'],
  ];
  for (const [input, inputType, outputType, bits, channels, rate, codec] of cases) {
    const label = `${input} -> ${outputType} ${bits} bit ${channels} ch ${rate} Hz`;
    const dir = tempDir();
    const output = path.join(dir, `out.${outputType}`);
    fs.writeFileSync(output, 'an older file of that name');
    const run = convert(at(input), inputType, output, outputType, bits, channels, rate);
    assert.strictEqual(run.status, 0, `${label}\n${run.stdout}`);
    assert.ok(run.messages.includes('=============== Successfully completed audio pipeline ================'), label);
    const p = probe(output);
    assert.deepStrictEqual([p.codec, p.rate, p.channels], [codec, rate, channels], label);
    assert.ok(Math.abs(p.duration - 2.5) <= 0.03, `${label}: ${p.duration} s`);
    if (outputType === 'wav') {
      const wav = readWav(output);
      assert.deepStrictEqual([wav.rate, wav.channels, wav.bits], [rate, channels, bits], label);
      assert.strictEqual(wav.dataSize, wav.fileSize - 44, label);
    }
    assert.deepStrictEqual(fs.readdirSync(dir), [path.basename(output)], label);
  }
});

test('mixing adds the inputs into one 44.1 kHz stereo M4A as long as the longest', () => {
  const dir = tempDir();
  // The same tone twice, in phase: the mix must be twice as loud (four times the power).
  ff('-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=16000:duration=1.5', '-af', 'volume=0.25',
    path.join(dir, 'long.wav'));
  ff('-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=16000:duration=1.0', '-af', 'volume=0.25',
    path.join(dir, 'short.wav'));
  const output = path.join(dir, 'mix.m4a');
  const run = runEngine(['--mode', 'mix-m4a', '--input-type', 'wav', '--output', output,
    '--files', path.join(dir, 'long.wav'), path.join(dir, 'short.wav')]);
  assert.strictEqual(run.status, 0, run.stdout);
  assert.ok(run.messages.includes('M4aMixer initialized with 2 input files.'));
  const p = probe(output);
  assert.deepStrictEqual([p.codec, p.rate, p.channels], ['aac', 44100, 2]);
  assert.ok(Math.abs(p.duration - 1.5) <= 0.03, `${p.duration} s`);

  const first = path.join(dir, 'first.wav');
  ff('-i', output, '-t', '0.9', first);
  const single = meanSquare(path.join(dir, 'short.wav'));
  const mixed = meanSquare(first);
  assert.ok(Math.abs(mixed / single - 4) < 0.4, `mixed power ${mixed}, one input ${single}`);
});

test('M4A inputs mix like WAV ones', () => {
  const dir = tempDir();
  const output = path.join(dir, 'mix.m4a');
  const run = runEngine(['--mode', 'mix-m4a', '--input-type', 'm4a', '--output', output, '--files', at('tone.m4a')]);
  assert.strictEqual(run.status, 0, run.stdout);
  const p = probe(output);
  assert.deepStrictEqual([p.codec, p.rate, p.channels], ['aac', 44100, 2]);
  assert.ok(Math.abs(p.duration - 2.5) <= 0.03, `${p.duration} s`);
});

// An M4A file keeps its length to the frame: WAV to M4A and back gives the frames it started with,
// down to one, and mixing 50 µs of audio gives the two frames it makes at 44.1 kHz.
test('M4A lengths are kept to the frame, down to one frame', () => {
  const cases = [[44100, 225026], [48000, 244927], [8000, 1], [8000, 100], [16000, 100], [44100, 2], [96000, 1]];
  for (const [rate, frames] of cases) {
    const label = `${frames} frames at ${rate} Hz`;
    const dir = tempDir();
    constantWav(path.join(dir, 'in.wav'), { rate, frames, level: 3000 });
    let run = convert(path.join(dir, 'in.wav'), 'wav', path.join(dir, 'out.m4a'), 'm4a', 16, 1, rate);
    assert.strictEqual(run.status, 0, `${label}\n${run.stdout}`);
    assert.strictEqual(probe(path.join(dir, 'out.m4a')).frames, frames, label);
    run = convert(path.join(dir, 'out.m4a'), 'm4a', path.join(dir, 'back.wav'), 'wav', 16, 1, rate);
    assert.strictEqual(run.status, 0, `${label}\n${run.stdout}`);
    assert.strictEqual(readWav(path.join(dir, 'back.wav')).samples.length, frames, label);
  }
  const dir = tempDir();
  constantWav(path.join(dir, 'short.wav'), { rate: 1000000, frames: 50, level: 3000 });
  const run = runEngine(['--mode', 'mix-m4a', '--input-type', 'wav', '--files', path.join(dir, 'short.wav'),
    '--output', path.join(dir, 'mix.m4a')]);
  assert.strictEqual(run.status, 0, run.stdout);
  assert.strictEqual(probe(path.join(dir, 'mix.m4a')).frames, 2);
});

// At 1 to 3 Hz the resampler's filter is longer than the whole input; every frame due still comes.
test('rates far below the input\'s give every frame the input is due', () => {
  const frames = Number(execFileSync('ffprobe', ['-v', 'error', '-select_streams', 'a:0', '-show_entries',
    'stream=duration_ts', '-of', 'csv=p=0', at('tone.m4a')], { encoding: 'utf8' }));
  for (const rate of [1, 2, 3]) {
    const dir = tempDir();
    const output = path.join(dir, 'out.wav');
    const run = convert(at('tone.m4a'), 'm4a', output, 'wav', 16, 1, rate);
    assert.strictEqual(run.status, 0, run.stdout);
    const due = Math.floor((frames * rate) / 44100);
    const got = readWav(output).dataSize / 2;
    assert.ok(due > 0 && got >= due && got <= due + 1, `${rate} Hz: ${got} frames, ${due} due`);
  }
});

// Any name the file system takes works for the output: the hidden name beside it gives way.
test('outputs with names of 255 bytes', () => {
  const chunk = path.join(tempDir(), '1700000000.0000000-1700000001.0000000-mic.wav');
  constantWav(chunk, { frames: 16000, level: 1000 });
  for (const stem of ['a'.repeat(251), `${'\u00e9'.repeat(125)}b`]) {
    const jobs = [
      (out) => ['--mode', 'convert', '--input', at('tone.m4a'), '--input-type', 'm4a', '--output', out,
        '--output-type', 'wav', '--bits', '16', '--channels', '1', '--rate', '16000'],
      (out) => ['--mode', 'convert', '--input', at('tone.wav'), '--input-type', 'wav', '--output', out,
        '--output-type', 'm4a', '--bits', '16', '--channels', '1', '--rate', '16000'],
      (out) => ['--mode', 'mix-m4a', '--input-type', 'wav', '--files', at('tone.wav'), '--output', out],
      (out) => ['--mode', 'wav-concat', '--concat-mode', 'timestamp', '--files', chunk, '--start-time',
        '1700000000000000', '--end-time', '1700000001000000', '--output', out],
    ];
    for (const job of jobs) {
      const dir = tempDir();
      const output = path.join(dir, `${stem}.out`);
      assert.strictEqual(Buffer.byteLength(path.basename(output)), 255);
      const run = runEngine(job(output));
      assert.strictEqual(run.status, 0, run.stdout);
      assert.deepStrictEqual(fs.readdirSync(dir), [path.basename(output)]);
    }
  }
});

// What AAC cannot encode is refused with what it can, after the input has been read: nothing is
// left beside the output's name.
test('WAV to M4A at a rate or channel count AAC does not take says which and what it takes', () => {
  const rates = '7350, 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 64000, 88200 or 96000 Hz';
  const cases = [
    [12345, 1, `AAC cannot be encoded at 12345 Hz; it takes ${rates}`],
    [37800, 2, `AAC cannot be encoded at 37800 Hz; it takes ${rates}`],
    [768000, 1, `AAC cannot be encoded at 768000 Hz; it takes ${rates}`],
    [44100, 9, 'AAC cannot be encoded with 9 channels; it takes 1 to 8'],
    [12345, 64, `AAC cannot be encoded at 12345 Hz; it takes ${rates}`],
  ];
  for (const [rate, channels, reason] of cases) {
    const label = `${rate} Hz, ${channels} channels`;
    const dir = tempDir();
    const output = path.join(dir, 'out.m4a');
    const run = convert(at('tone.wav'), 'wav', output, 'm4a', 16, channels, rate);
    assert.strictEqual(run.status, 255, `${label}\n${run.stdout}`);
    assert.ok(run.messages.includes(`Exception caught: Failed to create M4A output file: ${reason}`),
      `${label}\n${run.stdout}`);
    assert.deepStrictEqual(fs.readdirSync(dir), [], label);
  }
});
