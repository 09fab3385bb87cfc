'use strict';
// Runs norva-captureSystemAudio as its caller does, on a simulated screen given by a scenario
// file, and reads the chunk files it leaves.
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { smallDisk } = require('../support/small_disk');
const { startProgram } = require('../support/line_program');
const { programPath } = require('../support/paths');
const { wavHeader } = require('../support/wav_header');

const program = programPath('norva-captureSystemAudio');
const SAVED = /^System audio chunk saved to (.*)$/;
const RATE = 16000;
const BUFFER_FRAMES = 290;

// A fresh folder, removed when the test ends.
function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'capture-system-audio-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Starts the program with `args` in `cwd`; `scenario` (an object) is written into `cwd` and named
// by NORVA_SCREENCAPTURE_SCENARIO. `via`: a program that starts it (its first argument). `stdout`: a
// file descriptor for its lines instead of the test's pipe.
function startRecorder(args, { cwd, scenario, env = {}, via, stdout }) {
  const childEnv = { ...process.env, ...env };
  delete childEnv.NORVA_SCREENCAPTURE_SCENARIO;
  if (scenario) {
    const file = path.join(cwd, 'scenario.json');
    fs.writeFileSync(file, JSON.stringify(scenario));
    childEnv.NORVA_SCREENCAPTURE_SCENARIO = file;
  }
  const run = via ? startProgram(via, [program, ...args], { cwd, env: childEnv, stdout })
    : startProgram(program, args, { cwd, env: childEnv, stdout });
  return { ...run, stop: (signal = 'SIGINT') => run.stop(signal) };
}

// The lines that are not level lines.
function statusLines(lines) {
  return lines.filter((l) => !l.startsWith('POWER: '));
}

// The header of a 16 kHz mono 16-bit WAV file with `dataBytes` bytes of samples.
function expectedHeader(dataBytes) {
  return wavHeader({ dataBytes });
}

// Every file of the folder as a chunk, in time order; fails on a file that is not a whole chunk.
function readChunks(folder) {
  if (!fs.existsSync(folder)) return [];
  const chunks = fs.readdirSync(folder).map((name) => {
    const m = /^(\d+\.\d{6})-(\d+\.\d{6})-system\.wav$/.exec(name);
    assert.ok(m, `${name} is not a chunk name`);
    const bytes = fs.readFileSync(path.join(folder, name));
    assert.ok(bytes.length >= 44, `${name} is shorter than its header`);
    assert.deepStrictEqual(bytes.subarray(0, 44), expectedHeader(bytes.length - 44), `${name}: header`);
    assert.strictEqual((bytes.length - 44) % 2, 0, `${name}: whole samples`);
    const samples = new Int16Array(bytes.buffer.slice(bytes.byteOffset + 44, bytes.byteOffset + bytes.length));
    return { name, path: path.join(folder, name), startText: m[1], endText: m[2], start: Number(m[1]),
      end: Number(m[2]), frames: samples.length, samples };
  });
  return chunks.sort((a, b) => a.start - b.start);
}

// The chunk files of a run: each "saved" line names one, there is no other file, names follow each
// other without a gap, and each name spans the audio inside (exactly for the first and the last).
// Relative paths in the lines are relative to `cwd`, the program's folder.
function assertCompleteRun(folder, lines, cwd = '.') {
  const timeLines = assertTimeLines(folder, lines, cwd);
  assert.ok(timeLines.length <= 1, `names leave gaps: ${timeLines.map((l) => l[0].name).join(', ')}`);
  return timeLines.flat();
}

// As assertCompleteRun, where the names may leave gaps: the chunks in time lines, in each of which
// the names follow each other without a gap, the first spanning its audio exactly. The others span
// it within a millisecond: a chunk closed by its count is named up to the clock's end of its audio,
// and so may be the last of a time line (the count closed it while a hole's buffers came, or the
// stop came before the next buffer).
function assertTimeLines(folder, lines, cwd = '.') {
  const chunks = readChunks(folder);
  const saved = lines.map((l) => SAVED.exec(l)).filter(Boolean).map((m) => path.resolve(cwd, m[1]));
  assert.deepStrictEqual(saved.slice().sort(), chunks.map((c) => path.resolve(c.path)).sort(),
    'every saved line names a file, and no other file is there');
  const timeLines = [];
  chunks.forEach((c, i) => {
    if (i > 0 && c.startText === chunks[i - 1].endText) timeLines.at(-1).push(c);
    else timeLines.push([c]);
  });
  for (const timeLine of timeLines) {
    timeLine.forEach((c, i) => {
      const exact = i === 0;
      const span = c.end - c.start;
      assert.ok(Math.abs(span - c.frames / RATE) <= (exact ? 2.5e-6 : 1.001e-3),
        `${c.name} spans ${span} s for ${c.frames} frames`);
    });
  }
  return timeLines;
}

// A signal whose every sample tells its place: frame n of the stream plays
// ((n mod PLACE_PERIOD) + 1) / (PLACE_PERIOD + 1) × 0.9, which no other place of the period gives
// once written as 16 bits. `placeOf` maps a written sample to its place.
const PLACE_PERIOD = 8191;
function placeSignal(dir) {
  const values = new Float32Array(PLACE_PERIOD).map((_, i) => ((i + 1) / (PLACE_PERIOD + 1)) * 0.9);
  const file = path.join(dir, 'places.f32');
  fs.writeFileSync(file, Buffer.from(values.buffer));
  // As the recorder writes a sample: times 32767 in single precision, truncated.
  const placeOf = new Map(Array.from(values, (v, i) => [Math.trunc(Math.fround(v * 32767)), i]));
  assert.strictEqual(placeOf.size, PLACE_PERIOD);
  return { signal: { kind: 'file', path: file, loop: true }, placeOf };
}

// The chunks, which abut, as one time line: every sample of the place signal must sit at its place
// relative to all the others, the time nothing was heard being silence of its length. Returns the
// runs of silence, in frames from the first sample.
function assertEverySampleAtItsPlace(chunks, placeOf) {
  const samples = chunks.flatMap((c) => Array.from(c.samples));
  let offset = null;
  const silences = [];
  samples.forEach((s, at) => {
    if (s === 0) {
      const last = silences.at(-1);
      if (last && last.at + last.frames === at) last.frames++;
      else silences.push({ at, frames: 1 });
      return;
    }
    const place = placeOf.get(s);
    assert.notStrictEqual(place, undefined, `sample ${s} at ${at} is not of the signal`);
    const here = (((at - place) % PLACE_PERIOD) + PLACE_PERIOD) % PLACE_PERIOD;
    if (offset === null) offset = here;
    assert.strictEqual(here, offset, `the sample at ${at} is ${here - offset} frames off its place`);
  });
  return silences;
}

// The environment that makes every write into `folder` slow, so that chunk saves are still under
// way when a stop comes.
function slowDisk(folder) {
  const { buildDir } = require('../support/paths');
  return {
    LD_PRELOAD: path.join(buildDir, 'lib', 'libslow_write_preload.so'),
    NORVA_SLOW_WRITE_FOLDER: fs.realpathSync(folder),
    NORVA_SLOW_WRITE_US: '300',
    ASAN_OPTIONS: 'verify_asan_link_order=0',
  };
}

module.exports = {
  RATE, BUFFER_FRAMES, SAVED, tempDir, startRecorder, statusLines, readChunks, assertCompleteRun, assertTimeLines,
  smallDisk, slowDisk, placeSignal, assertEverySampleAtItsPlace, PLACE_PERIOD,
};
