'use strict';
// How the microphone recorder meets the process around it: a reader of its lines that goes away.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { setTimeout: sleep } = require('node:timers/promises');
const { startRecorder, tempDir, readChunks } = require('./mic_recorder');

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
