'use strict';
// Worker threads terminated while their calls into the screenshot addon throw: the process lives on.
const test = require('node:test');
const assert = require('node:assert');
const { addonPath } = require('../support/paths');
const { terminateWorkers } = require('../support/terminate_workers');

test('a worker terminated while its calls throw leaves the process running', () => {
  const body = `(addon, { busy }) => {
    const object = new addon.ScreenshotCore();
    const calls = [() => addon.initializeScreenshotCore(), () => object.listWindows(), () => object.capture()];
    busy();
    for (;;) for (const call of calls) {
      try { call(); } catch (e) {}
    }
  }`;
  const child = terminateWorkers(addonPath('screenshot_core'), [
    { name: 'throwing calls', body, when: 'busy', rounds: 3 },
    { name: 'online', body, when: 'online', rounds: 5 },
  ]);
  assert.strictEqual(child.signal, null, child.stderr);
  assert.strictEqual(child.status, 0, child.stderr);
  assert.strictEqual(child.stdout, 'done null');
});
