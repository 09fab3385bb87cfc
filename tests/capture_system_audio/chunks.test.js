'use strict';
// The chunk files: names that abut, the header, the samples, and that a chunk is either whole or
// not there at all, whenever the recorder is stopped and whatever the disk does.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const {
  RATE, BUFFER_FRAMES, SAVED, tempDir, startRecorder, statusLines, readChunks, assertCompleteRun, assertTimeLines,
  smallDisk, slowDisk, placeSignal, assertEverySampleAtItsPlace, PLACE_PERIOD,
} = require('./recorder');

const CHUNK_FRAMES = 55 * BUFFER_FRAMES;  // one-second chunks
const freeRunning = (more = {}) => ({ audio: { pacing: 'free', ...more } });

function floatFile(dir, values) {
  const file = path.join(dir, 'signal.f32');
  fs.writeFileSync(file, Buffer.from(new Float32Array(values).buffer));
  return file;
}

test('chunks abut by name, start at their end minus their duration and carry the 44-byte header', async (t) => {
  const cwd = tempDir(t);
  const folder = path.join(cwd, 'out');
  const run = startRecorder(['--dir', folder, '--chunkLength', '1'],
    { cwd, scenario: freeRunning({ signal: { kind: 'sine', frequency: 1000 } }) });
  await run.waitFor(SAVED, 4);
  const { status, lines } = await run.stop();
  assert.strictEqual(status, 2);
  const chunks = assertCompleteRun(folder, lines);
  assert.ok(chunks.length >= 4);
  chunks.slice(0, -1).forEach((c) => assert.strictEqual(c.frames, CHUNK_FRAMES, c.name));
  assert.ok(chunks[0].samples.some((s) => s > 16000), 'the sine is in the samples');
});

test('a stop at any moment leaves every chunk whole and none missing', async (t) => {
  for (let i = 0; i < 4; i++) {
    const cwd = tempDir(t);
    const folder = path.join(cwd, 'out');
    fs.mkdirSync(folder);
    // A slow disk under buffers that come back to back: chunk saves are still running at the stop.
    const run = startRecorder(['--dir', folder, '--chunkLength', '1'],
      { cwd, env: slowDisk(folder), scenario: freeRunning() });
    await run.waitFor(/^STARTING RECORDING$/);
    await new Promise((resolve) => setTimeout(resolve, 100 + Math.random() * 400));
    const { status, lines } = await run.stop(i % 2 ? 'SIGTERM' : 'SIGINT');
    assert.strictEqual(status, i % 2 ? 15 : 2);
    assert.strictEqual(statusLines(lines).at(-1), 'Screen recorder stopped.');
    const chunks = assertCompleteRun(folder, lines);
    chunks.slice(0, -1).forEach((c) => assert.strictEqual(c.frames, CHUNK_FRAMES, c.name));
  }
});

test('samples become 16-bit values: clipped at full scale, NaN as the largest', async (t) => {
  const cwd = tempDir(t);
  const folder = path.join(cwd, 'out');
  // What this process plays itself is not recorded.
  const scenario = freeRunning({
    signal: { kind: 'file', path: floatFile(cwd, [1.5, 1.0, 0.5, -0.5, -1.0, -2.0, NaN]) },
    own_signal: { kind: 'sine', frequency: 440, amplitude: 0.9 },
  });
  const run = startRecorder(['--dir', folder, '--chunkLength', '1'], { cwd, scenario });
  await run.waitFor(SAVED);
  const { lines } = await run.stop();
  const first = assertCompleteRun(folder, lines)[0];
  assert.deepStrictEqual([...first.samples.subarray(0, 7)], [32767, 32767, 16383, -16383, -32767, -32767, 32767]);
  assert.ok(first.samples.subarray(7).every((s) => s === 0), 'then silence');
});

test('buffers without a format, data or validity never count; empty or integer ones count for nothing',
  async (t) => {
    const cases = [
      { mode: 'no_format', count: 3, frames: CHUNK_FRAMES },
      { mode: 'no_data', count: 3, frames: CHUNK_FRAMES },
      { mode: 'invalid', count: 3, frames: CHUNK_FRAMES },
      { mode: 'zero_frames', count: 2, frames: CHUNK_FRAMES - 2 * BUFFER_FRAMES },
      { mode: 'int16', count: 1, frames: CHUNK_FRAMES - BUFFER_FRAMES, line: 'ERROR: floatChannelData is nil' },
    ];
    for (const c of cases) {
      const cwd = tempDir(t);
      const folder = path.join(cwd, 'out');
      const run = startRecorder(['--dir', folder, '--chunkLength', '1'],
        { cwd, scenario: { ...freeRunning(), failures: [{ call: 'audio', mode: c.mode, count: c.count }] } });
      await run.waitFor(SAVED);
      const { lines } = await run.stop();
      const chunks = readChunks(folder);
      assert.strictEqual(chunks[0].frames, c.frames, c.mode);
      assert.strictEqual(lines.filter((l) => l === 'ERROR: floatChannelData is nil').length, c.line ? 1 : 0, c.mode);
    }
  });

test('buffers without float samples are heard by no chunk: names span the audio held, nothing is named for none',
  async (t) => {
    const NIL = 'ERROR: floatChannelData is nil';
    // The first `count` buffers carry 16-bit samples; chunks are 55 buffers.
    const cases = [
      { count: 30, firstFrames: 25 * BUFFER_FRAMES },  // the start of the first chunk
      { count: 80, firstFrames: 30 * BUFFER_FRAMES },  // all of the first chunk, the start of the second
      { count: -1, firstFrames: null },  // all: nothing to write
    ];
    for (const c of cases) {
      const cwd = tempDir(t);
      const folder = path.join(cwd, 'out');
      const run = startRecorder(['--dir', folder, '--chunkLength', '1'],
        { cwd, scenario: { ...freeRunning(), failures: [{ call: 'audio', mode: 'int16', count: c.count }] } });
      if (c.firstFrames) await run.waitFor(SAVED, 2);
      else await run.until(() => run.lines.filter((l) => l === NIL).length >= 3 * 55, 'three chunks\' lines');
      const { status, lines } = await run.stop();
      assert.strictEqual(status, 2, `${c.count}`);
      assert.strictEqual(statusLines(lines).at(-1), 'Screen recorder stopped.', `${c.count}`);
      // Every saved line names a whole file whose name spans its audio, and the names abut.
      const chunks = assertCompleteRun(folder, lines);
      if (!c.firstFrames) {
        assert.deepStrictEqual(chunks, [], 'no chunk named for audio nobody heard');
        continue;
      }
      assert.strictEqual(chunks[0].frames, c.firstFrames, `${c.count}`);
      assert.strictEqual(lines.filter((l) => l === NIL).length, c.count, `${c.count}`);
    }
  });

// Waits for `count` more level lines: the meter ticks every 0.1 s of the program's own time.
function ticks(run, count) {
  const from = run.lines.length;
  return run.until(() => run.lines.slice(from).filter((l) => l.startsWith('POWER: ')).length >= count,
    `${count} level lines`);
}

test('time nothing was heard inside the recording is silence of its length: every sample keeps its time',
  async (t) => {
    const HOLE = 27 * BUFFER_FRAMES;
    const cases = [
      { label: 'buffers never delivered', mode: 'silent', args: ['--chunkLength', '1'] },
      { label: 'buffers without float samples', mode: 'int16', args: ['--chunkLength', '1'] },
      { label: 'a hole in the last chunk', mode: 'silent', args: [] },
    ];
    for (const c of cases) {
      const cwd = tempDir(t);
      const folder = path.join(cwd, 'out');
      const go = path.join(cwd, 'go');
      const { signal, placeOf } = placeSignal(cwd);
      const run = startRecorder(['--dir', folder, ...c.args], {
        cwd,
        scenario: { audio: { signal },
          events: [{ after_file: go, at_ms: 0, action: 'fail', call: 'audio', mode: c.mode, count: 27 }] },
      });
      // Once the signal is heard, the hole, then about three seconds more.
      await run.waitFor(/^POWER: -\d\.\d+$/);
      fs.writeFileSync(go, '');
      await ticks(run, 30);
      const { status, lines } = await run.stop('SIGTERM');
      assert.strictEqual(status, 15, c.label);
      const chunks = assertCompleteRun(folder, lines);
      if (!c.args.length) assert.strictEqual(chunks.length, 1, c.label);
      const silences = assertEverySampleAtItsPlace(chunks, placeOf);
      assert.deepStrictEqual(silences.map((x) => x.frames), [HOLE], c.label);
    }
  });

test('a hole up to a chunk long is silence of its length, a longer one is left out of the names, of either kind',
  async (t) => {
    const NIL = 'ERROR: floatChannelData is nil';
    const cases = ['silent', 'int16'].flatMap((mode) => [54, 55, 56, 57, 80, 109].map((buffers) => ({ mode, buffers })));
    const runCase = async ({ mode, buffers }) => {
      const label = `${buffers} buffers ${mode === 'silent' ? 'never delivered' : 'without float samples'}`;
      const hole = buffers * BUFFER_FRAMES;
      const cwd = tempDir(t);
      const folder = path.join(cwd, 'out');
      const go = path.join(cwd, 'go');
      const { signal, placeOf } = placeSignal(cwd);
      // One-second chunks: 55 buffers each.
      const run = startRecorder(['--dir', folder, '--chunkLength', '1'], {
        cwd,
        scenario: { audio: { signal },
          events: [{ after_file: go, at_ms: 0, action: 'fail', call: 'audio', mode, count: buffers }] },
      });
      let stopped;
      try {
        // Once the signal is heard, the hole, then chunks closed after it: those of its buffers
        // (each told by its line), or, where none came, more than the ones under way at its start.
        await run.waitFor(/^POWER: -\d\.\d+$/);
        fs.writeFileSync(go, '');
        if (mode === 'int16') await run.waitFor(new RegExp(`^${NIL}$`), buffers);
        const saved = () => run.lines.filter((l) => SAVED.test(l)).length;
        const from = saved();
        await run.until(() => saved() >= from + (mode === 'int16' ? 2 : 3), 'chunks after the hole');
        stopped = await run.stop('SIGTERM');
      } finally {
        if (!stopped) await run.stop('SIGKILL');
      }
      const { status, lines } = stopped;
      assert.strictEqual(status, 15, label);
      if (mode === 'int16') assert.strictEqual(lines.filter((l) => l === NIL).length, buffers, label);
      const timeLines = assertTimeLines(folder, lines);
      const silences = timeLines.map((timeLine) => assertEverySampleAtItsPlace(timeLine, placeOf).map((x) => x.frames));
      if (buffers <= 55) {
        assert.deepStrictEqual(silences, [[hole]], `${label}: silence of the hole's length, in one time line`);
        return;
      }
      assert.deepStrictEqual(silences, [[], []], `${label}: no silence, the hole between two time lines`);
      const [before, after] = [timeLines[0].at(-1), timeLines[1][0]];
      assert.strictEqual(Math.round((after.start - before.end) * RATE), hole, `${label}: the names' gap`);
      const skipped = placeOf.get(after.samples[0]) - placeOf.get(before.samples.at(-1)) - 1;
      assert.strictEqual(((skipped - hole) % PLACE_PERIOD + PLACE_PERIOD) % PLACE_PERIOD, 0,
        `${label}: the audio after the gap is the hole's length later`);
    };
    // At once, each run ended before the test is.
    const results = await Promise.allSettled(cases.map(runCase));
    const failed = results.find((r) => r.status === 'rejected');
    if (failed) throw failed.reason;
  });

test('a stop after the buffers turned unusable names the last chunk from where its audio began', async (t) => {
  // The capture's stop answered at once, or never (the stop then ends after its bound).
  for (const answered of [true, false]) {
    const cwd = tempDir(t);
    const folder = path.join(cwd, 'out');
    const go = path.join(cwd, 'go');
    const { signal, placeOf } = placeSignal(cwd);
    const run = startRecorder(['--dir', folder], {
      cwd,
      scenario: { audio: { signal },
        failures: answered ? [] : [{ call: 'stopCapture', mode: 'silent', count: -1 }],
        events: [{ after_file: go, at_ms: 0, action: 'fail', call: 'audio', mode: 'int16', count: -1 }] },
    });
    await run.waitFor(/^POWER: -\d\.\d+$/, 5);
    fs.writeFileSync(go, '');
    await ticks(run, 20);
    const { status, lines } = await run.stop('SIGTERM');
    assert.strictEqual(status, 15);
    assert.ok(lines.includes('ERROR: floatChannelData is nil'), 'buffers without float samples came');
    const session = Number(/^Starting session at: (\S+)$/.exec(lines.find((l) => l.startsWith('Starting session')))[1]);
    const chunks = assertCompleteRun(folder, lines);
    assert.strictEqual(chunks.length, 1);
    assert.deepStrictEqual(assertEverySampleAtItsPlace(chunks, placeOf), [], 'nothing added after the audio');
    assert.strictEqual(placeOf.get(chunks[0].samples[0]), 0, 'the audio from the capture\'s first frame');
    assert.ok(Math.abs(chunks[0].start - session) < 0.25,
      `${answered ? '' : 'unanswered stop: '}named ${chunks[0].start - session} s after the capture began`);
  }
});

test('a file where the folder should be: each chunk fails with its line and the recording goes on', async (t) => {
  const cwd = tempDir(t);
  const blocker = path.join(cwd, 'taken');
  fs.writeFileSync(blocker, 'not a folder');
  const run = startRecorder(['--dir', path.join(blocker, 'out'), '--chunkLength', '1'],
    { cwd, scenario: freeRunning() });
  await run.waitFor(/^Could not create directory: /, 3);
  const { status, lines } = await run.stop();
  assert.strictEqual(status, 2);
  assert.match(lines.find((l) => l.startsWith('Could not create directory: ')), /^Could not create directory: \S/);
  assert.ok(!lines.some((l) => SAVED.test(l)));
  assert.strictEqual(statusLines(lines).at(-1), 'Screen recorder stopped.');
  assert.deepStrictEqual(fs.readdirSync(cwd).sort(), ['scenario.json', 'taken']);
});

test('a full disk: a chunk that cannot be written leaves nothing and prints no "saved" line', async (t) => {
  const cwd = tempDir(t);
  const folder = path.join(cwd, 'out');
  fs.mkdirSync(folder);
  const disk = smallDisk(fs.realpathSync(folder), 64 * 1024);
  try {
    const run = startRecorder(['--dir', folder, '--chunkLength', '1'],
      { cwd, env: disk.env, scenario: freeRunning() });
    await run.waitFor(/^Could not write (header|samples): No space left on device$/, 2);
    const { status, lines } = await run.stop();
    assert.strictEqual(status, 2);
    // Whatever was saved is whole, and nothing else is left in the folder.
    const chunks = readChunks(folder);
    const saved = lines.filter((l) => SAVED.test(l)).map((l) => SAVED.exec(l)[1]).sort();
    assert.deepStrictEqual(saved, chunks.map((c) => c.path).sort());
    assert.ok(chunks.length >= 1, 'the chunks that fit were saved');
  } finally {
    disk.release();
  }
});
