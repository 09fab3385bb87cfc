'use strict';
// The melfeat addon in the main thread and in workers, repeatedly.
const test = require('node:test');
const assert = require('node:assert');
const { addonPath } = require('../support/paths');
const { runInWorkers } = require('../support/workers');
const { terminateWorkers } = require('../support/terminate_workers');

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

test('a worker terminated while it computes features leaves the process running', () => {
  const computing = `(addon, { busy }) => {
    const samples = new Float32Array(16000).fill(0.1);
    busy();
    for (;;) addon.melfeat(samples);
  }`;
  const child = terminateWorkers(addonPath('melfeat'), [{ name: 'computing', body: computing, when: 'busy', rounds: 8 }]);
  assert.strictEqual(child.signal, null, child.stderr);
  assert.strictEqual(child.status, 0, child.stderr);
  assert.strictEqual(child.stdout, 'done null');
});
