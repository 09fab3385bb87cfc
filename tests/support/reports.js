'use strict';
// Data folders of the macOS addons' node suites, and the error reports their reporter keeps there.
const fs = require('node:fs');
const path = require('node:path');
const { tempDir } = require('./temp_dir');

// A fresh data folder with a non-ASCII name, as users' folders often have; removed at exit.
function makeDataDir() {
  return path.join(tempDir('norva-data-'), 'Jos\u00e9');
}

// The instance folder this process holds under <data>/sentry_native_audio.
function instanceDir(dataDir, pid = process.pid) {
  const base = path.join(dataDir, 'sentry_native_audio');
  for (const name of fs.readdirSync(base)) {
    const lock = path.join(base, name, '.norva_lock');
    if (fs.existsSync(lock) && fs.readFileSync(lock, 'utf8') === String(pid)) return path.join(base, name);
  }
  throw new Error(`no instance folder of pid ${pid} in ${base}`);
}

// Every event kept in an instance folder, oldest first.
function readEvents(dir) {
  const file = path.join(dir, 'events.jsonl');
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((line) => JSON.parse(line));
}

module.exports = { makeDataDir, instanceDir, readEvents };
