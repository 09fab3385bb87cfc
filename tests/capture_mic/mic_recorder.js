'use strict';
// Runs norva-captureMic as its caller does, on a simulated machine given by a scenario file, and
// reads the chunk files it leaves.
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { startProgram } = require('../support/line_program');
const { programPath } = require('../support/paths');

const program = programPath('norva-captureMic');
const CHUNK_NAME = /^(\d+\.\d{6})-(\d+\.\d{6})-mic\.wav$/;

// A fresh folder, removed when the test ends.
function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'capture-mic-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Starts the program with `args` in `cwd`; `scenario` (an object) is written into `cwd` and named
// by NORVA_COREAUDIO_SCENARIO. `stdout`: a file descriptor for its lines instead of the test's pipe.
function startRecorder(args, { cwd, scenario, env: extra = {}, stdout }) {
  const env = { ...process.env, ...extra };
  delete env.NORVA_COREAUDIO_SCENARIO;
  if (scenario) {
    const file = path.join(cwd, 'scenario.json');
    fs.writeFileSync(file, JSON.stringify(scenario));
    env.NORVA_COREAUDIO_SCENARIO = file;
  }
  return startProgram(program, args, { cwd, env, stdout });
}

// Runs the program to its end.
async function runToEnd(t, args, scenario) {
  const cwd = tempDir(t);
  const run = startRecorder(args.map((a) => a.replace('$CWD', cwd)), { cwd, scenario });
  return { cwd, ...(await run.exited) };
}

// The lines that are not level lines.
function statusLines(lines) {
  return lines.filter((l) => !l.startsWith('POWER: '));
}

// The 16-bit samples of a 16 kHz mono WAV file, after checking its header against its size.
function readWav(file) {
  const bytes = fs.readFileSync(file);
  assert.strictEqual(bytes.toString('latin1', 0, 4), 'RIFF', file);
  assert.strictEqual(bytes.toString('latin1', 8, 12), 'WAVE', file);
  assert.strictEqual(bytes.readUInt32LE(4), bytes.length - 8, `${file}: RIFF size`);
  let at = 12;
  let format = null;
  while (at + 8 <= bytes.length) {
    const id = bytes.toString('latin1', at, at + 4);
    const size = bytes.readUInt32LE(at + 4);
    if (id === 'fmt ') {
      format = { tag: bytes.readUInt16LE(at + 8), channels: bytes.readUInt16LE(at + 10),
        rate: bytes.readUInt32LE(at + 12), bits: bytes.readUInt16LE(at + 22) };
    } else if (id === 'data') {
      assert.deepStrictEqual(format, { tag: 1, channels: 1, rate: 16000, bits: 16 }, `${file}: format`);
      assert.strictEqual(at + 8 + size, bytes.length, `${file}: the data size is the rest of the file`);
      const data = bytes.subarray(at + 8, at + 8 + size);
      return new Int16Array(data.buffer.slice(data.byteOffset, data.byteOffset + data.length));
    }
    at += 8 + size + (size % 2);
  }
  assert.fail(`${file}: no data chunk`);
}

// The duration sox reads from a file, in seconds.
function soxSeconds(file) {
  const r = spawnSync('soxi', ['-D', file], { encoding: 'utf8' });
  assert.strictEqual(r.status, 0, r.stderr);
  return Number(r.stdout.trim());
}

// Every file of the folder as a chunk, in time order; fails on any other file (a temporary one
// left behind) and on a chunk whose name does not span its audio. `pattern` captures the start and
// the end of a name; with `joined` each chunk must start where the one before it ended.
function readChunks(folder, { pattern = CHUNK_NAME, joined = true } = {}) {
  if (!fs.existsSync(folder)) return [];
  const chunks = fs.readdirSync(folder).map((name) => {
    const m = pattern.exec(name);
    assert.ok(m, `${name} is not a chunk name`);
    const file = path.join(folder, name);
    const samples = readWav(file);
    const chunk = { name, path: file, startText: m[1], endText: m[2], start: Number(m[1]), end: Number(m[2]),
      samples, seconds: samples.length / 16000 };
    assert.ok(Math.abs(soxSeconds(file) - chunk.seconds) < 1e-4, `${name}: sox reads its length`);
    assert.ok(Math.abs(chunk.end - chunk.start - chunk.seconds) < 2e-6, `${name} spans its ${chunk.seconds} s`);
    return chunk;
  });
  chunks.sort((a, b) => a.start - b.start);
  chunks.forEach((c, i) => {
    if (joined && i > 0) assert.strictEqual(c.startText, chunks[i - 1].endText, `${c.name} follows ${chunks[i - 1].name}`);
  });
  return chunks;
}

// The frequency of a tone from its rising zero crossings.
function frequencyOf(samples) {
  let rising = 0;
  for (let i = 1; i < samples.length; i++) if (samples[i - 1] < 0 && samples[i] >= 0) rising++;
  return rising / (samples.length / 16000);
}

module.exports = { tempDir, startRecorder, runToEnd, statusLines, readChunks, frequencyOf, CHUNK_NAME };
