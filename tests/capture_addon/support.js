'use strict';
// Shared by the capture addon's suites: the addon and the simulated machine's controls (one machine
// for both, through the shared library), the events of a recording as they arrive, the chunk files
// it leaves, and child processes that must end by themselves.
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { addonPath } = require('../support/paths');
const { makeDataDir } = require('../support/reports');
const { smallDisk } = require('../support/small_disk');
const { childResult } = require('../support/child_result');

const capturePath = addonPath('capture_core');
const controlPath = addonPath('coreaudio_control');

const kNotInitialized = 'capture_core not initialized \u2014 call initializeCaptureCore first';
const kCallbacks = ['onChunkReady', 'onPower', 'onDeviceChange', 'onError', 'onComplete', 'onKeepalive', 'onPtsStats'];

// The callbacks of one recording: every call in order of arrival, and waits on what has arrived.
class Recording {
  constructor() {
    this.calls = [];
    this.waiters = [];
    this.callbacks = {};
    for (const name of kCallbacks) {
      this.callbacks[name] = (...args) => {
        this.calls.push({ name, args });
        this.waiters = this.waiters.filter((w) => (w.done() ? (w.resolve(), false) : true));
      };
    }
  }

  of(name) {
    return this.calls.filter((c) => c.name === name).map((c) => c.args);
  }

  // Resolves once done() holds; a recording that stalls fails the test by its own time-out.
  until(done) {
    if (done()) return Promise.resolve();
    return new Promise((resolve) => this.waiters.push({ done, resolve }));
  }

  untilCount(name, count) {
    return this.until(() => this.of(name).length >= count);
  }

  completed() {
    return this.untilCount('onComplete', 1);
  }
}

function initialize(addon, dataDir = makeDataDir(), disableSentry = true) {
  assert.strictEqual(addon.initializeCaptureCore(dataDir, 'user@example.com', '', false, '1.0.0', disableSentry), true);
  return dataDir;
}

function readLog(dataDir) {
  return fs.readFileSync(path.join(dataDir, 'logs', 'norva_audio.log'), 'utf8');
}

// A chunk's name: its start and end in seconds with 7 decimals, and the kind.
const kChunkName = /^(\d+\.\d{7})-(\d+\.\d{7})-(mic|system)\.wav$/;

// Every chunk reported once, each one a whole file of the folder with that name, and the folder
// holding no other chunk of the kind; returns the reported names.
function assertChunksOnceAndComplete(recording, folder, kind) {
  const reported = recording.of('onChunkReady');
  const names = reported.map(([, file]) => path.basename(file));
  assert.ok(names.length > 0, 'no chunk reported');
  assert.strictEqual(new Set(names).size, names.length, `a chunk reported twice: ${names}`);
  for (const [, file, start, end] of reported) {
    assert.strictEqual(path.dirname(file), folder);
    const match = kChunkName.exec(path.basename(file));
    assert.ok(match && match[3] === kind, file);
    assert.strictEqual(start, Number(match[1]));
    assert.strictEqual(end, Number(match[2]));
    // 16 kHz mono 16-bit: the header's data size is the file's rest and spans the named time.
    const bytes = fs.readFileSync(file);
    assert.strictEqual(bytes.toString('ascii', 0, 4), 'RIFF');
    const dataSize = bytes.readUInt32LE(40);
    assert.strictEqual(dataSize, bytes.length - 44, file);
    assert.ok(Math.abs(dataSize / 32000 - (end - start)) < 0.002, `${file}: ${dataSize} bytes`);
  }
  const onDisk = fs.readdirSync(folder).filter((name) => kChunkName.exec(name)?.[3] === kind);
  assert.deepStrictEqual(onDisk.sort(), [...names].sort());
  return names;
}

// Runs `body` in a child node process with `capture`, `control`, `dataDir` and `report(value)`
// (a "result" line); the child must end by itself.
function runChild(body, { env = {}, dataDir = makeDataDir(), args = [] } = {}) {
  const script = `
    'use strict';
    const capture = require(${JSON.stringify(capturePath)});
    const control = require(${JSON.stringify(controlPath)});
    const dataDir = ${JSON.stringify(dataDir)};
    const report = (value) => console.log('result ' + JSON.stringify(value));
    ${body}
  `;
  const child = spawnSync(process.execPath, [...args, '-e', script], {
    env: { ...process.env, NORVA_SENTRY_NO_CRASH_BACKEND: '1', ...env },
    encoding: 'utf8',
    timeout: 60000,
  });
  return { ...child, dataDir };
}


module.exports = {
  capturePath,
  controlPath,
  kNotInitialized,
  Recording,
  initialize,
  readLog,
  assertChunksOnceAndComplete,
  runChild,
  resultOf: childResult,
  smallDisk,
  makeDataDir,
};
