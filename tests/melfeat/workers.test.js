'use strict';
// The melfeat addon in the main thread and in workers, repeatedly.
const test = require('node:test');
const assert = require('node:assert');
const { addonPath } = require('../support/paths');
const { runInWorkers } = require('../support/workers');

test('melfeat works in the main thread and in workers, one after another and at once', () => {
  const child = runInWorkers(addonPath('melfeat'), `async (addon, label) => {
    for (let i = 0; i < 20; i++) {
      const { dims } = addon.melfeat(new Float32Array(16000).fill(0.1));
      if (dims.join() !== '98,80') throw new Error(label + ': dims ' + dims);
    }
  }`);
  assert.strictEqual(child.status, 0, `${child.signal ?? ''} ${child.stderr}`);
  assert.match(child.stdout, /done$/);
});
