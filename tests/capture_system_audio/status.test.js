'use strict';
// How the recorder tells its caller what happened: status lines and exit statuses for a refused
// permission, no display, a capture that fails or ends by itself, stops by signal, and a reader of
// its lines that goes away or stops reading.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { SAVED, tempDir, startRecorder, statusLines, readChunks, assertCompleteRun, slowDisk } = require('./recorder');
const { setTimeout: sleep } = require('node:timers/promises');
const { forEachEarlyStop, signalAtStart } = require('../support/early_stops');
const { programPath } = require('../support/paths');
const { stuckReader } = require('../support/stuck_reader');

const CHUNK = /^\d+\.\d{6}-\d+\.\d{6}-system\.wav$/;

function chunkFiles(folder) {
  return fs.existsSync(folder) ? fs.readdirSync(folder).filter((n) => CHUNK.test(n)) : [];
}

async function runToEnd(t, scenario, args = []) {
  const cwd = tempDir(t);
  const folder = path.join(cwd, 'out');
  const run = startRecorder(['--dir', folder, ...args], { cwd, scenario });
  return { folder, ...(await run.exited) };
}

test('without the screen-recording permission: "CANNOT RECORD" and 152', async (t) => {
  const r = await runToEnd(t, { permission: false });
  assert.strictEqual(r.status, 152);
  assert.deepStrictEqual(statusLines(r.lines), [`using ${r.folder}`, 'CANNOT RECORD']);
  assert.match(r.stderr, /Failed to get the shareable content: The user declined TCCs/);
  assert.strictEqual(fs.existsSync(r.folder), false);
});

test('without a display: "No display found" and 151', async (t) => {
  const r = await runToEnd(t, { screen: 'empty' });
  assert.strictEqual(r.status, 151);
  assert.deepStrictEqual(statusLines(r.lines),
    [`using ${r.folder}`, 'OK TO RECORD', 'STARTING RECORDING', 'No display found']);
});

test('an output the stream refuses: "Unknown error: " with its description, and 1', async (t) => {
  const r = await runToEnd(t, { failures: [{ call: 'addStreamOutput', message: 'Cannot add the output' }] });
  assert.strictEqual(r.status, 1);
  assert.deepStrictEqual(statusLines(r.lines).slice(2),
    ['STARTING RECORDING', 'Unknown error: Cannot add the output', 'Screen recorder stopped.']);
  assert.deepStrictEqual(readChunks(r.folder), []);
});

test('a stream that stops with an error mid-run: its audio is written, then "Unknown error: " and 1', async (t) => {
  // Repeated, so that a slow start-up still meets one while the stream runs.
  const r = await runToEnd(t, {
    events: [1500, 3000, 6000, 12000].map((at) =>
      ({ at_ms: at, action: 'stop_streams_with_error', message: 'The stream was interrupted', code: -3821 })),
  });
  assert.strictEqual(r.status, 1, r.stderr);
  const shown = statusLines(r.lines);
  assert.strictEqual(shown.at(-3), 'Unknown error: The stream was interrupted');
  assert.match(shown.at(-2), SAVED);
  assert.strictEqual(shown.at(-1), 'Screen recorder stopped.');
  assert.match(r.stderr, /The stream was interrupted/);
  const chunks = assertCompleteRun(r.folder, r.lines);
  assert.strictEqual(chunks.length, 1);
  assert.ok(chunks[0].frames > 0);
});

test('failed content refreshes are logged and the recording goes on', async (t) => {
  for (const [fault, logged] of [
    [{ mode: 'error', message: 'Content busy' }, 'Failed to get the shareable content: Content busy'],
    [{ mode: 'nil' }, 'Failed to get the shareable content: The operation couldn\u2019t be completed. ' +
      '(No content or error error 0.)'],
  ]) {
    const cwd = tempDir(t);
    const run = startRecorder(['--dir', path.join(cwd, 'out')],
      { cwd, scenario: { failures: [{ call: 'getShareableContent', count: 1, ...fault }] } });
    await run.waitFor(/^POWER: /);
    const { status, stderr } = await run.stop();
    assert.strictEqual(status, 2);
    assert.ok(stderr.includes(logged), stderr);
  }
});

const STATUS_OF = { SIGHUP: 1, SIGINT: 2, SIGTERM: 15 };

test('SIGINT, SIGTERM and SIGHUP end with their number after the audio held is written', async (t) => {
  for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
    for (const held of [true, false]) {
      const label = `${signal}, ${held ? 'with' : 'without'} audio held`;
      const cwd = tempDir(t);
      const folder = path.join(cwd, 'out');
      // With audio held, a level above the floor shows that buffers came; without, every buffer is
      // dropped.
      const scenario = held ? { audio: { signal: { kind: 'sine' } } }
        : { failures: [{ call: 'audio', mode: 'silent', count: -1 }] };
      const run = startRecorder(['--dir', folder], { cwd, scenario });
      await run.waitFor(held ? /^POWER: -\d\.\d+$/ : /^POWER: /, 3);
      const { status, lines } = await run.stop(signal);
      assert.strictEqual(status, STATUS_OF[signal], label);
      const shown = statusLines(lines);
      assert.strictEqual(shown.at(-1), 'Screen recorder stopped.', label);
      const chunks = assertCompleteRun(folder, lines);
      assert.strictEqual(chunks.length, held ? 1 : 0, label);
      if (held) assert.strictEqual(shown.at(-2), `System audio chunk saved to ${chunks[0].path}`, label);
    }
  }
});

test('started with SIGHUP ignored (nohup), a hang-up leaves the recording running', async (t) => {
  const cwd = tempDir(t);
  const folder = path.join(cwd, 'out');
  const run = startRecorder(['--dir', folder],
    { cwd, via: 'nohup', scenario: { audio: { signal: { kind: 'sine' } } } });
  await run.waitFor(/^POWER: -\d\.\d+$/, 3);
  run.send('SIGHUP');
  const levels = run.lines.length;
  await run.until(() => run.lines.length > levels + 5, 'level lines after the hang-up');
  const { status, lines } = await run.stop('SIGINT');
  assert.strictEqual(status, 2);
  assert.strictEqual(assertCompleteRun(folder, lines).length, 1);
});

test('a reader that goes away costs only the lines: the recording goes on, every chunk named', async (t) => {
  const cwd = tempDir(t);
  const folder = path.join(cwd, 'out');
  const run = startRecorder(['--dir', folder, '--chunkLength', '1'],
    { cwd, scenario: { audio: { signal: { kind: 'sine' } } } });
  await run.waitFor(/^STARTING RECORDING$/);
  await sleep(1500);
  run.closeOutput();
  const closedAt = Date.now() / 1000;
  await sleep(2500);
  const { status, signal, stderr } = await run.stop('SIGINT');
  assert.strictEqual(signal, null, stderr);
  assert.strictEqual(status, 2);
  // Every file is a whole chunk under its name; they follow each other, and the last holds the
  // audio up to the stop.
  const chunks = readChunks(folder);
  chunks.forEach((c, i) => {
    if (i > 0) assert.strictEqual(c.startText, chunks[i - 1].endText, `${c.name} follows ${chunks[i - 1].name}`);
  });
  assert.ok(chunks.at(-1).end > closedAt + 2, `the audio after the reader went is kept: ${chunks.at(-1).name}`);
});

test('a reader that stops reading but keeps its pipe open costs only the lines', async (t) => {
  // Chunks are saved as they close, not as the pipe is read. Left unread for good, or read again once
  // the stop was sent: either way the stop ends the run by its rule with every chunk under its name,
  // and a reader that reads again gets every line up to "Screen recorder stopped.", the last.
  for (const readsAgain of [false, true]) {
    const cwd = tempDir(t);
    const folder = path.join(cwd, 'out');
    const reader = stuckReader(t, cwd);
    const run = startRecorder(['--dir', folder, '--chunkLength', '1'],
      { cwd, scenario: { audio: { signal: { kind: 'sine' } } }, stdout: reader.fd });
    reader.closeWriter();
    await run.until(() => chunkFiles(folder).length >= 4, 'four chunks', 20000);
    const { status, signal, stderr, endedAt, sentAt } = await reader.stop(run, 'SIGTERM', { readsAgain });
    assert.strictEqual(signal, null, stderr);
    assert.strictEqual(status, 15);
    assert.ok(endedAt - sentAt < 10000, `${readsAgain}: ended ${endedAt - sentAt} ms after the stop`);
    const chunks = readChunks(folder);
    chunks.forEach((c, i) => {
      if (i > 0) assert.strictEqual(c.startText, chunks[i - 1].endText, `${c.name} follows ${chunks[i - 1].name}`);
    });
    assert.ok(chunks.at(-1).end > sentAt / 1000 - 0.5, `the audio up to the stop is kept: ${chunks.at(-1).name}`);
    if (readsAgain) {
      const lines = reader.drain();
      assert.strictEqual(lines.at(-1), 'Screen recorder stopped.', lines.slice(-5).join('\n'));
      assertCompleteRun(folder, lines);
    }
  }
});

test('a signal sent as it starts, by a parent that holds the signals around the start, ends it by its number',
  async (t) => {
    const env = { ...process.env };
    delete env.NORVA_SCREENCAPTURE_SCENARIO;
    for (const [signal, status] of Object.entries(STATUS_OF)) {
      const cwd = tempDir(t);
      const folder = path.join(cwd, 'out');
      const r = await signalAtStart(programPath('norva-captureSystemAudio'), ['--dir', folder], signal, { cwd, env });
      assert.strictEqual(r.signal, null, `${signal}: ${r.stderr}`);
      assert.strictEqual(r.status, status, signal);
      assert.strictEqual(statusLines(r.lines).at(-1), 'Screen recorder stopped.', signal);
      assertCompleteRun(folder, r.lines);
    }
  });

test('a stop the capture never answers: after its bound the audio held is written and the run ends', async (t) => {
  // The first signal decides the status; a second one changes nothing.
  const cases = [{ signals: ['SIGTERM'], status: 15 }, { signals: ['SIGINT', 'SIGTERM'], status: 2 }];
  await Promise.all(cases.map(async (c) => {
    const label = c.signals.join(', ');
    const cwd = tempDir(t);
    const folder = path.join(cwd, 'out');
    const run = startRecorder(['--dir', folder], {
      cwd,
      scenario: { audio: { signal: { kind: 'sine' } }, failures: [{ call: 'stopCapture', mode: 'silent', count: -1 }] },
    });
    await run.waitFor(/^POWER: -\d\.\d+$/, 3);
    run.stop(c.signals[0]);
    const { status, lines, stderr } = await run.stop(c.signals.at(-1));
    assert.strictEqual(status, c.status, label);
    assert.match(stderr, /The capture did not stop within 5 seconds/, label);
    const chunks = assertCompleteRun(folder, lines);
    assert.strictEqual(chunks.length, 1, label);
    assert.ok(chunks[0].frames > 0, label);
    assert.deepStrictEqual(statusLines(lines).slice(-2),
      [`System audio chunk saved to ${chunks[0].path}`, 'Screen recorder stopped.'], label);
  }));
});

test('buffers without a clock are dropped with "No clock available"', async (t) => {
  const cwd = tempDir(t);
  const folder = path.join(cwd, 'out');
  const run = startRecorder(['--dir', folder], { cwd, scenario: { audio: { clock: false } } });
  await run.waitFor(/^No clock available$/, 3);
  const { status, lines } = await run.stop('SIGTERM');
  assert.strictEqual(status, 15);
  assert.ok(!lines.some((l) => l.startsWith('STREAM CLOCK START: ')));
  assert.deepStrictEqual(readChunks(folder), []);
});

test('a second signal during the stop changes nothing: the first decides, one clean-up runs', async (t) => {
  const cwd = tempDir(t);
  const folder = path.join(cwd, 'out');
  fs.mkdirSync(folder);
  // Saves still queued make the clean-up take a while.
  const run = startRecorder(['--dir', folder, '--chunkLength', '1'],
    { cwd, env: slowDisk(folder), scenario: { audio: { pacing: 'free' } } });
  await run.waitFor(SAVED, 2);
  run.stop('SIGINT');
  const { status, lines } = await run.stop('SIGTERM');
  assert.strictEqual(status, 2);
  assert.strictEqual(lines.filter((l) => l === 'Screen recorder stopped.').length, 1);
  assert.strictEqual(statusLines(lines).at(-1), 'Screen recorder stopped.');
  assertCompleteRun(folder, lines);
});

test('a signal in the first moments ends the run by its number, after the start-up\'s lines', async (t) => {
  await forEachEarlyStop(async ({ signal, label, stop }) => {
    const cwd = tempDir(t);
    const folder = path.join(cwd, 'out');
    const r = await stop(startRecorder(['--dir', folder], { cwd, scenario: { audio: { signal: { kind: 'sine' } } } }));
    assert.strictEqual(r.status, STATUS_OF[signal], label);
    const shown = statusLines(r.lines);
    const stopped = shown.indexOf('Screen recorder stopped.');
    assert.ok(stopped >= 0, label);
    for (const line of ['OK TO RECORD', 'STARTING RECORDING'])
      assert.ok(!shown.slice(stopped).includes(line), `${label}: "${line}" after the stop`);
    assertCompleteRun(folder, r.lines);
  }, { signals: Object.keys(STATUS_OF) });
});

test('in permission-check mode a probe that has not answered within 3 seconds leaves the status at 0',
  async (t) => {
    const r = await runToEnd(t, { failures: [{ call: 'getShareableContent', mode: 'silent', count: -1 }] },
      ['--permsCheck']);
    assert.strictEqual(r.status, 0);
    assert.deepStrictEqual(statusLines(r.lines), [`using ${r.folder}`, 'Screen recorder stopped.']);
  });
