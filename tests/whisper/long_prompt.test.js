'use strict';
// Long prompts, which the speech library's word splitting used to recurse on until the stack ran out,
// through both entry points. In a child: a crash ends it, not the test runner.
const test = require('node:test');
const assert = require('node:assert');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { addonPath, programPath } = require('../support/paths');
const { tempDir, makeAudio } = require('./helpers');

test('long prompts of one word, of CJK text and of many words transcribe through both entry points', (t) => {
  const dir = tempDir('norva-whisper-long-prompt-');
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  // Every byte a token, as in the published vocabularies: each prompt becomes tens of thousands of tokens.
  const model = path.join(dir, 'model.bin');
  execFileSync(programPath('whisper_test_model'), [model, '--byte-tokens']);
  const audio = makeAudio(dir, 'speech.wav', 2);
  // [entry point, label, piece, repetitions]: the child builds each prompt (a command line could not
  // carry them).
  const prompts = [
    ['transcribeSync', 'one word of 30000 letters', 'a', 30000],
    ['transcribe', 'Japanese, 27300 bytes', '日本語の会議、', 1300],
    ['transcribeSync', 'words, 60000 bytes', "the meeting's notes: item 12, (draft) ", 1579],
    ['transcribe', 'emoji and punctuation, 40000 bytes', '😀!? ', 5000],
  ];
  const script = `
    const addon = require(${JSON.stringify(addonPath('whisper'))});
    addon.initializeModule(${JSON.stringify(dir)}, 'u@example.com', '', false, '1.0', true);
    const whisper = new addon.Whisper();
    whisper.loadModel(${JSON.stringify(model)}, {});
    const prompts = ${JSON.stringify(prompts)};
    (async () => {
      for (const [entry, label, piece, times] of prompts) {
        const options = { prompt: piece.repeat(times), no_prints: true };
        const result = entry === 'transcribeSync' ? whisper.transcribeSync(${JSON.stringify(audio)}, options)
          : await new Promise((resolve, reject) => whisper.transcribe(${JSON.stringify(audio)}, options,
            (e, r) => (e ? reject(e) : resolve(r))));
        process.stdout.write('\\ncase ' + entry + ', ' + label + ': ' + result.blocks[0].text);
      }
      whisper.dispose();
    })().catch((e) => { console.error(e); process.exit(1); });
  `;
  // Generous: the old splitting took quadratic time on the way to its crash; no timing is asserted.
  const child = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 600000 });
  assert.strictEqual(child.status, 0, `${child.signal ?? ''} ${child.stdout} ${child.stderr?.slice(-2000)}`);
  assert.deepStrictEqual(child.stdout.split('\n').filter((line) => line.startsWith('case ')),
    prompts.map(([entry, label]) => `case ${entry}, ${label}:  Hello world 😀!`));
});
