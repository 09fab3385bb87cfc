'use strict';
// How the microphone recorder is stopped by the process around it: SIGHUP as a stop, a reader of
// its lines that goes away or stops reading, a signal sent at the very start by a parent that holds
// the signals.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { setTimeout: sleep } = require('node:timers/promises');
const { startRecorder, statusLines, tempDir, readChunks, CHUNK_NAME } = require('./mic_recorder');
const { signalAtStart } = require('../support/early_stops');
const { stuckReader } = require('../support/stuck_reader');
const { programPath } = require('../support/paths');

function chunkFiles(folder) {
  return fs.existsSync(folder) ? fs.readdirSync(folder).filter((n) => CHUNK_NAME.test(n)) : [];
}

test('SIGHUP finishes the chunk in progress under its name, as SIGTERM does', async (t) => {
  const cwd = tempDir(t);
  const folder = path.join(cwd, 'out');
  const run = startRecorder(['--dir', folder, '--chunkLength', '1'], { cwd });
  await run.waitFor(/^POWER: /, 15);
  const r = await run.stop('SIGHUP');
  assert.strictEqual(r.signal, null);
  assert.strictEqual(r.status, 0);
  // The last line: no level line follows it either.
  assert.strictEqual(r.lines.at(-1), 'STOPPED RECORDING');
  const chunks = readChunks(folder);
  assert.ok(chunks.length >= 2, 'the finished chunk and the one in progress');
});

test('a reader that goes away costs only the lines: the recording goes on, every chunk named', async (t) => {
  const cwd = tempDir(t);
  const folder = path.join(cwd, 'out');
  const run = startRecorder(['--dir', folder, '--chunkLength', '1'], { cwd });
  await run.waitFor(/^OK TO RECORD$/);
  await sleep(1500);
  run.closeOutput();
  const closedAt = Date.now() / 1000;
  await sleep(2500);
  const r = await run.stop('SIGINT');
  assert.strictEqual(r.signal, null, r.stderr);
  assert.strictEqual(r.status, 0);
  // Every file is a whole chunk under its name, and they follow each other.
  const chunks = readChunks(folder);
  assert.ok(chunks.at(-1).end > closedAt + 2, `the audio after the reader went is kept: ${chunks.at(-1).name}`);
});

test('a reader that stops reading but keeps its pipe open costs only the lines', async (t) => {
  // Left unread for good, or read again once the stop was sent: either way the stop ends the run by
  // its rule with every chunk under its name, and a reader that reads again gets every line up to
  // "STOPPED RECORDING", the last.
  for (const readsAgain of [false, true]) {
    const cwd = tempDir(t);
    const folder = path.join(cwd, 'out');
    const reader = stuckReader(t, cwd);
    const run = startRecorder(['--dir', folder, '--chunkLength', '1'], { cwd, stdout: reader.fd });
    reader.closeWriter();
    await run.until(() => chunkFiles(folder).length >= 3, 'three chunks');
    const r = await reader.stop(run, 'SIGTERM', { readsAgain });
    assert.strictEqual(r.signal, null, r.stderr);
    assert.strictEqual(r.status, 0);
    assert.ok(r.endedAt - r.sentAt < 10000, `${readsAgain}: ended ${r.endedAt - r.sentAt} ms after the stop`);
    const chunks = readChunks(folder);
    assert.ok(chunks.at(-1).end > r.sentAt / 1000 - 0.5, `the audio up to the stop is kept: ${chunks.at(-1).name}`);
    if (readsAgain) {
      const lines = reader.drain();
      assert.strictEqual(lines[0], 'Using default device: MacBook Pro Microphone');
      assert.strictEqual(lines.at(-1), 'STOPPED RECORDING', lines.slice(-5).join('\n'));
      assert.ok(lines.filter((l) => l.startsWith('POWER: ')).length >= 10, 'the level lines queued meanwhile');
    }
  }
});

test('a signal sent as it starts, by a parent that holds the signals around the start, stops it by its rule',
  async (t) => {
    const env = { ...process.env };
    delete env.NORVA_COREAUDIO_SCENARIO;
    for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
      const cwd = tempDir(t);
      const folder = path.join(cwd, 'out');
      const r = await signalAtStart(programPath('norva-captureMic'), ['--dir', folder], signal, { cwd, env });
      assert.strictEqual(r.signal, null, `${signal}: ${r.stderr}`);
      assert.strictEqual(r.status, 0, signal);
      assert.ok(!statusLines(r.lines).some((l) => l.startsWith('CANNOT RECORD')), `${signal}: ${r.lines}`);
      readChunks(folder);
    }
  });
