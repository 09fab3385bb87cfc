'use strict';
// Worker threads terminated while they call into the screenshot addon: the process lives on.
const test = require('node:test');
const assert = require('node:assert');
const { addonPath } = require('../support/paths');
const { terminateWorkers } = require('../support/terminate_workers');
const { makeDir } = require('./helpers');

test('a worker terminated while its calls throw, or while they work, leaves the process running', () => {
  const throwing = `(addon, { busy }) => {
    const object = new addon.ScreenshotCore();
    const calls = [() => addon.initializeScreenshotCore(), () => object.listWindows(), () => object.capture()];
    busy();
    for (;;) for (const call of calls) {
      try { call(); } catch (e) {}
    }
  }`;
  // Every call that makes an object, a list, a buffer or a file, termination landing anywhere in them.
  const working = `(addon, { workerData, busy }) => {
    busy();
    for (let i = 0; ; i++) {
      try {
        const core = addon.initializeScreenshotCore(workerData, 'u', '', false, '1');
        core.listWindows();
        core.listMonitors();
        core.capture({ maxWidth: 64, maxHeight: 64 });
        core.capture({ maxWidth: 64, maxHeight: 64, outputFile: workerData + '/shot.jpg' });
        core.isInitialized();
        new addon.ScreenshotCore().hasPermission();
        if (i % 5 === 4) addon.uninitializeScreenshotCore();
      } catch (e) {}
    }
  }`;
  const child = terminateWorkers(addonPath('screenshot_core'), [
    { name: 'throwing calls', body: throwing, when: 'busy', rounds: 3 },
    { name: 'online', body: throwing, when: 'online', rounds: 5 },
    { name: 'working calls', body: working, when: 'busy', rounds: 30, workerData: makeDir() },
  ]);
  assert.strictEqual(child.signal, null, child.stderr);
  assert.strictEqual(child.status, 0, child.stderr);
  assert.strictEqual(child.stdout, 'done null');
});
