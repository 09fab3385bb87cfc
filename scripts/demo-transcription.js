'use strict';
// Transcription part of `make demo`: a short spoken recording made with espeak-ng, transcribed by the
// whisper addon, printed block by block with its times and the detected language.
// MODEL=/path/to/ggml-model.bin uses a real model; without it the project's fixed-output test model runs.
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { loadAddon, programPath } = require('../tests/support/paths');

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'norva-demo-transcription-'));
try {
  const speech = path.join(work, 'speech.wav');
  const text = 'Good morning everyone. Let us start the weekly meeting with a short look at the project plan.';
  execFileSync('espeak-ng', ['-v', 'en-us', '-s', '150', '-w', speech, text]);

  let model = process.env.MODEL;
  if (!model) {
    model = path.join(work, 'test-model.bin');
    execFileSync(programPath('whisper_test_model'), [model]);
    console.log('transcription: using the built-in test model (every slice reads " Hello world 😀!");');
    console.log('               MODEL=/path/to/ggml-model.bin make demo uses a real model');
  } else {
    console.log(`transcription: using ${model}`);
  }

  const addon = loadAddon('whisper');
  addon.initializeModule(work, 'demo@example.com', work, false, 'demo');
  const whisper = new addon.Whisper();
  whisper.loadModel(model, {});
  const options = { language: 'auto', allowed_langs: ['en', 'de', 'fr'], no_prints: true };
  whisper.transcribe(speech, options, (error, result) => {
    if (error) {
      console.error(`transcription failed: ${error.message}`);
      process.exitCode = 1;
    } else {
      console.log(`transcription of "${text}"`);
      console.log(`  language: ${result.language}, task: ${result.task}`);
      const clock = (ms) => (ms / 1000).toFixed(2).padStart(6);
      for (const block of result.blocks) {
        console.log(`  [${clock(block.from)}s -> ${clock(block.to)}s] ${block.text.trim()}`);
      }
    }
    whisper.dispose();
    fs.rmSync(work, { recursive: true, force: true });
  });
} catch (e) {
  fs.rmSync(work, { recursive: true, force: true });
  throw e;
}
