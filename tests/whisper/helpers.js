'use strict';
// Shared by the whisper node tests: the fixed-output test model, temporary folders, log reading,
// audio made with sox, the addon's test build and console capture (re-exported from tests/support).
const assert = require('node:assert');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { loadAddon, programPath } = require('../support/paths');
const { captureConsoleError } = require('../support/console');
const { wavHeader } = require('../support/wav_header');

function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Writes the test model (see tests/whisper/model/main.cpp for what it decodes) and returns its path.
function makeTestModel(dir, { english = false, languages } = {}) {
  const file = path.join(dir, english ? 'test-model-en.bin' : 'test-model.bin');
  const args = [file];
  if (english) args.push('--english');
  if (languages) args.push('--languages', languages.join(','));
  execFileSync(programPath('whisper_test_model'), args);
  return file;
}

function logPath(filesPath) {
  return path.join(filesPath, 'logs', 'norva_whisper.log');
}

// The log is flushed every 3 lines; the test build's __testFlushLog writes out the rest first.
function readLog(filesPath, addon) {
  if (addon && addon.__testFlushLog) addon.__testFlushLog();
  try {
    return fs.readFileSync(logPath(filesPath), 'utf8');
  } catch {
    return '';
  }
}

function count(text, needle) {
  return text.split(needle).length - 1;
}

// Noise at `rate` Hz for `length` (sox: seconds, or samples with an "s" suffix; never 0, which sox
// reads as "forever").
function makeAudio(dir, name, length, { rate = 16000, channels = 1, extra = [] } = {}) {
  const file = path.join(dir, name);
  execFileSync('sox', ['-r', String(rate), '-n', '-r', String(rate), '-c', String(channels), ...extra, file,
    'synth', String(length), 'whitenoise', 'vol', '0.1']);
  return file;
}

// The addon's test build (the shipped code plus fault-injection exports) initialised with a log file
// under `dir`; returns it and a reader of the log so far.
function initAddon(dir) {
  const addon = loadAddon('whisper_test');
  assert.strictEqual(addon.initializeModule(dir, 'tests@example.com', dir, false, 'test'), true);
  return { addon, readLog: () => readLog(dir, addon) };
}

function transcribe(whisper, file, options) {
  return new Promise((resolve, reject) => {
    let calls = 0;
    whisper.transcribe(file, options, (error, result) => {
      calls += 1;
      // A second completion would show up as a rejection of an already settled promise; fail loudly instead.
      assert.strictEqual(calls, 1, 'completion callback called more than once');
      if (error) reject(error);
      else resolve(result);
    });
  });
}

// Resolves once condition() holds, checking every 10 ms (up to a minute).
async function until(condition) {
  for (const limit = Date.now() + 60000; !condition();) {
    if (Date.now() > limit) throw new Error(`condition never held: ${condition}`);
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

// The console output of the error helpers is expected in these tests; keep it out of the test report.
function muteConsoleErrors() {
  const lines = [];
  console.error = (...args) => lines.push(args.join(' '));
  return lines;
}

// A 16 kHz mono 16-bit WAV file without samples.
function makeEmptyWav(dir, name) {
  const file = path.join(dir, name);
  fs.writeFileSync(file, wavHeader());
  return file;
}

module.exports = {
  tempDir, makeTestModel, logPath, readLog, count, captureConsoleError, makeAudio, makeEmptyWav, initAddon, transcribe,
  muteConsoleErrors, until,
};
