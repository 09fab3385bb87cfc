'use strict';
// The whisper addon in the main thread and in workers, repeatedly, with transcriptions running when a
// worker is terminated.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const { addonPath } = require('../support/paths');
const { runInWorkers } = require('../support/workers');
const { tempDir, makeTestModel, makeAudio } = require('./helpers');

test('Whisper works in the main thread and in workers, one after another and at once', (t) => {
  const dir = tempDir('norva-whisper-workers-');
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const model = makeTestModel(dir);
  const audio = makeAudio(dir, 'speech.wav', 2);
  const child = runInWorkers(addonPath('whisper'), `async (addon, label) => {
    if (addon.initializeModule(${JSON.stringify(dir)}, 'u@example.com', '', false, '1.0', true) !== true) {
      throw new Error(label + ': initializeModule failed');
    }
    const whisper = new addon.Whisper();
    whisper.loadModel(${JSON.stringify(model)}, {});
    const options = { no_prints: true, progressCallback: () => {} };
    const texts = await Promise.all([0, 1].map(() => new Promise((resolve, reject) => {
      whisper.transcribe(${JSON.stringify(audio)}, options, (e, r) => (e ? reject(e) : resolve(r.blocks[0].text)));
    })));
    texts.push(whisper.transcribeSync(${JSON.stringify(audio)}, { no_prints: true }).blocks[0].text);
    if (texts.some((text) => text !== ' Hello world \\u{1F600}!')) throw new Error(label + ': ' + texts);
    whisper.dispose();
  }`);
  assert.strictEqual(child.status, 0, `${child.signal ?? ''} ${child.stderr}`);
  assert.match(child.stdout, /done$/);
});
