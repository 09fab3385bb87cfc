'use strict';
// Transcription part of `make demo`: a short spoken recording made with espeak-ng is cut into
// recorder-style chunks with the audio engine's split-wav, scanned for voice with its vad mode and
// joined again by the times in the chunk names with wav-concat; the joined file is transcribed by the
// whisper addon, printed block by block with its times and the detected language.
// MODEL=/path/to/ggml-model.bin uses a real model; without it the project's fixed-output test model runs.
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { loadAddon, programPath } = require('../tests/support/paths');

const chunkSeconds = 2;

// Runs the audio engine; its log lines go to standard output, of which the marker lines are kept.
function engine(args, dataDir) {
  const run = spawnSync(programPath('norva-audio-engine'), [...args, '--data-path', dataDir, '--no-sentry', '1'],
    { encoding: 'utf8' });
  if (run.status !== 0) throw new Error(`norva-audio-engine ${args[1]} ended with ${run.status}:\n${run.stdout}`);
  return run.stdout.split('\n').map((line) => line.replace(/^.* \[cli\] /, ''));
}

// Cuts the recording into chunks named like a recorder's (start and end in seconds of wall-clock
// time), prints their voiced stretches, and joins them back into one file, which it returns.
function chunkScanAndJoin(recording, work) {
  const dataDir = path.join(work, 'engine-data');
  const pieces = path.join(work, 'pieces');
  const chunks = path.join(work, 'chunks');
  fs.mkdirSync(pieces);
  fs.mkdirSync(chunks);
  const micros = Math.round(Number(execFileSync('soxi', ['-D', recording], { encoding: 'utf8' })) * 1e6);
  const pairs = [];
  for (let start = 0; start < micros; start += chunkSeconds * 1e6) {
    pairs.push(start, Math.min(start + chunkSeconds * 1e6, micros));
  }
  engine(['--mode', 'split-wav', '--input', recording, '--output-dir', pieces, '--time-pairs', ...pairs.map(String)],
    dataDir);

  const startedAt = Math.floor(Date.now() / 1000);
  const stamp = (us) => (startedAt + us / 1e6).toFixed(7);
  const files = [];
  for (let i = 0; i < pairs.length; i += 2) {
    const file = path.join(chunks, `${stamp(pairs[i])}-${stamp(pairs[i + 1])}-mic.wav`);
    fs.renameSync(path.join(pieces, `${pairs[i]}-${pairs[i + 1]}.wav`), file);
    files.push(file);
  }
  console.log(`audio engine: ${files.length} chunks of up to ${chunkSeconds} s cut with split-wav`);

  const vad = engine(['--mode', 'vad', '--files', ...files], dataDir);
  for (const line of vad) {
    if (line.startsWith('### VAD filename: ')) console.log(`  ${path.basename(line.slice(18))}`);
    const segment = /^##### VAD Segment: (\d+) - (\d+)$/.exec(line);
    if (segment) console.log(`    voice from ${(segment[1] / 1e6).toFixed(2)} s to ${(segment[2] / 1e6).toFixed(2)} s`);
  }

  const joined = path.join(work, 'joined.wav');
  engine(['--mode', 'wav-concat', '--concat-mode', 'timestamp', '--files', ...files, '--output', joined,
    '--start-time', String(startedAt * 1e6), '--end-time', String(startedAt * 1e6 + micros)], dataDir);
  console.log(`audio engine: chunks joined again with wav-concat (${(micros / 1e6).toFixed(2)} s)`);
  return joined;
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'norva-demo-transcription-'));
try {
  const recording = path.join(work, 'recording.wav');
  const text = 'Good morning everyone. Let us start the weekly meeting with a short look at the project plan.';
  execFileSync('espeak-ng', ['-v', 'en-us', '-s', '150', '-w', recording, text]);
  const speech = chunkScanAndJoin(recording, work);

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
