'use strict';
// Shared helpers of the node suites that drive the test-only probe addon.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { addonPath } = require('../support/paths');

const probePath = addonPath('mac_foundations_probe');

const madeRoots = [];
process.on('exit', () => {
  for (const root of madeRoots) fs.rmSync(root, { recursive: true, force: true });
});

// A fresh data folder with a non-ASCII name, as users' folders often have; removed at exit.
function makeDataDir() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'norva-probe-'));
  madeRoots.push(root);
  return path.join(root, 'Jos\u00e9');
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

function readEvents(dir) {
  const file = path.join(dir, 'events.jsonl');
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((line) => JSON.parse(line));
}

// The boundary report's essentials: exception type and boundary, stack origin, what and detail.
function summarize(event) {
  const exception = event.exception.values[0];
  return {
    type: exception.type,
    boundary: exception.value,
    origin: event.tags.stack_origin,
    what: event.extra.what,
    detail: event.extra.detail,
    frames: exception.stacktrace ? exception.stacktrace.frames.length : 0,
    fingerprint: event.fingerprint,
  };
}

module.exports = { probePath, makeDataDir, instanceDir, readEvents, summarize };
