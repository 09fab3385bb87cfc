'use strict';
// norva-vad: one line of voiced stretches per file, in milliseconds, always status 0.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { programPath } = require('../support/paths');
const { tempDir, runTool, speech, garbage } = require('./fixtures');
const { wavHeader } = require('../support/wav_header');

// The runs of one output line ("path: 990-1380 1470-3540 ") as [start, end] pairs.
function runsOf(line, file) {
  assert.ok(line.startsWith(`${file}: `), line);
  const rest = line.slice(file.length + 2);
  if (rest === '') return [];
  assert.match(rest, /^(\d+-\d+ )+$/, line);
  return rest.trim().split(' ').map((run) => run.split('-').map(Number));
}

function vad(files, options) {
  const r = runTool('norva-vad', files, options);
  assert.strictEqual(r.status, 0, r.stderr);
  return r;
}

// The runs of each file, each file in a run of its own (the detector carries its state from one
// file to the next within a run).
function runsAlone(file) {
  const r = vad([file]);
  return runsOf(r.stdout.replace(/\n$/, ''), file);
}

test('without a file the tool says so and ends with 0', (t) => {
  const r = vad([], { cwd: tempDir(t) });
  assert.strictEqual(r.stdout, 'No WAV files provided.\n');
  assert.strictEqual(r.stderr, '');
});

test('padded speech: no run in the padding, the voice from the speech\'s first edge to its last', (t) => {
  const dir = tempDir(t);
  const s = speech(dir, 'padded.wav', { padBefore: 1.5, padAfter: 2 });
  const runs = runsAlone(s.path);
  assert.ok(runs.length > 0, 'voice is found');
  const first = runs[0][0];
  const last = runs.at(-1)[1];
  assert.ok(Math.abs(first - s.speechStart * 1000) <= 60, `first run starts at ${first}`);
  // A run ends at the start of its last voiced frame; the detector holds on to "voice" for a few
  // frames after the voice stops (its hangover).
  assert.ok(last >= s.speechEnd * 1000 - 60 && last <= s.speechEnd * 1000 + 120, `last run ends at ${last}`);
  for (const [start, end] of runs) assert.ok(start <= end && start >= first && end <= last);
});

test('the same speech at other rates, in stereo, float or 24-bit gives the 16 kHz file\'s runs', (t) => {
  const dir = tempDir(t);
  const reference = runsAlone(speech(dir, 'ref.wav').path);
  const variants = [
    { name: '44k.wav', rate: 44100 },
    { name: '48k.wav', rate: 48000 },
    { name: 'stereo.wav', channels: 2 },
    { name: 'float.wav', encoding: ['-e', 'floating-point', '-b', '32'] },
    { name: '24bit.wav', rate: 48000, encoding: ['-b', '24', '-e', 'signed'] },
    // Below 4 kHz only: the detector hears less of the voice, so only the outer edges must agree.
    { name: '8k.wav', rate: 8000, edgesOnly: true },
  ];
  for (const v of variants) {
    const runs = runsAlone(speech(dir, v.name, v).path);
    assert.ok(runs.length > 0, v.name);
    assert.ok(Math.abs(runs[0][0] - reference[0][0]) <= 60, `${v.name}: ${JSON.stringify(runs)}`);
    assert.ok(Math.abs(runs.at(-1)[1] - reference.at(-1)[1]) <= 60, `${v.name}: ${JSON.stringify(runs)}`);
    if (v.edgesOnly) continue;
    assert.strictEqual(runs.length, reference.length, `${v.name}: ${JSON.stringify(runs)}`);
    runs.forEach(([start, end], i) => {
      assert.ok(Math.abs(start - reference[i][0]) <= 60 && Math.abs(end - reference[i][1]) <= 60,
        `${v.name}: ${JSON.stringify(runs)} against ${JSON.stringify(reference)}`);
    });
  }
});

test('files shorter than one frame, missing files and garbage get their lines; the others are unchanged', (t) => {
  const dir = tempDir(t);
  const good = speech(dir, 'good.wav').path;
  const tiny = speech(dir, 'tiny.wav', { padBefore: 0, padAfter: 0 });
  const short = path.join(dir, 'short.wav');
  fs.copyFileSync(tiny.path, short);
  // 29 ms of the speech: 464 samples behind the 44-byte header.
  fs.truncateSync(short, 44 + 2 * 464);
  const missing = path.join(dir, 'missing.wav');
  const junk = path.join(dir, 'junk.wav');
  fs.writeFileSync(junk, garbage(20000));
  const alone = vad([good]).stdout;

  const r = vad([short, missing, junk, good], { cwd: dir });
  const lines = r.stdout.split('\n');
  assert.strictEqual(lines.at(-1), '', 'every line ends');
  assert.strictEqual(lines[0], `${short}: `);
  assert.match(lines[1], new RegExp(`^Error: Could not open file ${missing}: .+`));
  assert.strictEqual(lines[2], `${missing}: `);
  assert.match(lines[3], new RegExp(`^Error: Could not open file ${junk}: .+`));
  assert.strictEqual(lines[4], `${junk}: `);
  // The failures leave the detector as it was: the good file's line is what it is alone.
  assert.strictEqual(`${lines[5]}\n`, alone);
  assert.strictEqual(lines.length, 7);
});

test('a header declaring far more data than the file holds reads the frames present, in little memory', (t) => {
  const dir = tempDir(t);
  const s = speech(dir, 'liar.wav');
  const bytes = fs.readFileSync(s.path);
  assert.strictEqual(bytes.toString('latin1', 36, 40), 'data');
  const honest = runsAlone(s.path);
  bytes.writeUInt32LE(0xFFFFFFF0, 4);
  bytes.writeUInt32LE(0xFFFFFFC0, 40);  // about 2 billion samples
  fs.writeFileSync(s.path, bytes);
  // 4 GiB of samples would need far more than the address space allowed here.
  const r = spawnSync('sh', ['-c', 'ulimit -v 400000 && exec "$0" "$@"', programPath('norva-vad'), s.path],
    { encoding: 'utf8', timeout: 120000 });
  assert.strictEqual(r.status, 0, r.stderr);
  assert.deepStrictEqual(runsOf(r.stdout.replace(/\n$/, ''), s.path), honest);
});

// A recorder leaves the sizes of its header at 36 and 0 until it finishes the chunk: the chunk
// declares no length, and all it holds is read.
test('an unfinished recording, its header\'s sizes never filled in, gives the runs of the finished one', (t) => {
  const dir = tempDir(t);
  const s = speech(dir, 'unfinished.wav');
  const bytes = fs.readFileSync(s.path);
  assert.strictEqual(bytes.toString('latin1', 36, 40), 'data');
  const finished = runsAlone(s.path);
  assert.ok(finished.length > 0);
  bytes.writeUInt32LE(36, 4);
  bytes.writeUInt32LE(0, 40);
  fs.writeFileSync(s.path, bytes);
  assert.deepStrictEqual(runsAlone(s.path), finished);
});

test('rates outside 1 kHz to 768 kHz are refused with the open line, in little memory; the edges are read', (t) => {
  const dir = tempDir(t);
  // 52-byte files: four silent frames behind the header. refused: the text after the path, or true
  // when the platform's own open refuses the file.
  const cases = [
    { rate: 1, refused: 'The sample rate of 1 Hz is outside 1000 to 768000 Hz' },
    { rate: 7, refused: 'The sample rate of 7 Hz is outside 1000 to 768000 Hz' },
    { rate: 100, refused: 'The sample rate of 100 Hz is outside 1000 to 768000 Hz' },
    { rate: 999, refused: 'The sample rate of 999 Hz is outside 1000 to 768000 Hz' },
    { rate: 1000, refused: null },
    { rate: 16000, refused: null },
    { rate: 768000, refused: null },
    { rate: 768001, refused: true },
  ];
  const files = cases.map(({ rate }) => {
    const file = path.join(dir, `${rate}.wav`);
    fs.writeFileSync(file, Buffer.concat([wavHeader({ rate, dataBytes: 8 }), Buffer.alloc(8)]));
    return file;
  });
  // Buffers sized from the rate alone took gigabytes here.
  const r = spawnSync('sh', ['-c', 'ulimit -v 400000 && exec "$0" "$@"', programPath('norva-vad'), ...files],
    { encoding: 'utf8', timeout: 120000 });
  assert.strictEqual(r.status, 0, r.stderr);
  assert.strictEqual(r.stderr, '');
  const lines = r.stdout.split('\n');
  assert.strictEqual(lines.pop(), '', 'every line ends');
  for (const [i, { rate, refused }] of cases.entries()) {
    const file = files[i];
    if (refused === true) assert.match(lines.shift(), new RegExp(`^Error: Could not open file ${file}: .+`), `${rate}`);
    else if (refused) assert.strictEqual(lines.shift(), `Error: Could not open file ${file}: ${refused}`);
    assert.strictEqual(lines.shift(), `${file}: `, `${rate}`);
  }
  assert.deepStrictEqual(lines, []);
});
