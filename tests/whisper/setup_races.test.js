'use strict';
// initializeModule racing other initializeModule calls and the threads that log: from the main thread
// and from workers at once while a transcription runs. In a child: a crash ends the child, not the
// test runner.
const test = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const { addonPath } = require('../support/paths');
const { startTogetherSource } = require('../support/workers');
const { childResult } = require('../support/child_result');
const path = require('node:path');
const { tempDir, makeTestModel, makeAudio, readLog, count } = require('./helpers');

const dir = tempDir('norva-whisper-setup-races-');
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));
const model = makeTestModel(dir);
const audio = makeAudio(dir, 'speech.wav', 2);

// The child's common part, with its own data folder: the addon, and a transcription as a promise.
const preamble = (dataDir) => `
  const addonFile = ${JSON.stringify(addonPath('whisper'))};
  const dir = ${JSON.stringify(dataDir)};
  const addon = require(addonFile);
  const initialize = () => {
    if (addon.initializeModule(dir, 'u@example.com', '', false, '1.0', true) !== true) throw new Error('initializeModule failed');
  };
  const transcribe = (whisper) => new Promise((resolve, reject) => whisper.transcribe(${JSON.stringify(audio)},
    { no_prints: true }, (e, r) => (e ? reject(e) : resolve(r.blocks[0].text))));
  const done = (texts) => process.stdout.write('\\nresult ' + JSON.stringify(texts));
  const fail = (e) => { console.error(e); process.exit(1); };
`;

function resultOf(dataDir, script) {
  // Generous: the machine may be loaded; nothing here is timed.
  return childResult(spawnSync(process.execPath, ['-e', preamble(dataDir) + script], { encoding: 'utf8', timeout: 600000 }));
}

test('the main thread and three workers initialize at once, 40 times each, while a transcription logs', () => {
  const dataDir = path.join(dir, 'together');
  const texts = resultOf(dataDir, `
    ${startTogetherSource}
    initialize();
    const whisper = new addon.Whisper();
    whisper.loadModel(${JSON.stringify(model)}, {});
    const running = transcribe(whisper);
    const workers = startTogether(3, \`
      const addon = require(workerData.addonFile);
      ready();
      for (let i = 0; i < 40; i++) {
        if (addon.initializeModule(workerData.dir, 'u@example.com', '', false, '1.0', true) !== true) {
          throw new Error('initializeModule failed in a worker');
        }
      }
    \`, { addonFile, dir });
    for (let i = 0; i < 40; i++) initialize();
    Promise.all([running, workers]).then(([text]) => { whisper.dispose(); done([text]); }, fail);
  `);
  assert.deepStrictEqual(texts, [' Hello world 😀!']);
  // Every set-up ended, and its lines reached the file (too few of them to rotate it).
  assert.strictEqual(count(readLog(dataDir), 'Whisper watchdog initialized with 300s timeout'), 1 + 4 * 40);
});
