'use strict';
// Shared by the whisper node tests: the fixed-output test model, temporary folders, log reading and
// console capture (re-exported from tests/support).
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { programPath } = require('../support/paths');
const { captureConsoleError } = require('../support/console');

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

module.exports = { tempDir, makeTestModel, logPath, readLog, count, captureConsoleError };
