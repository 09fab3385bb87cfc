'use strict';
// The output addon in the main thread and in workers, repeatedly: each environment keeps its own class.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { addonPath } = require('../support/paths');
const { runInWorkers } = require('../support/workers');

test('HCluster works in the main thread and in workers, one after another and at once', (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'norva-output-workers-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const child = runInWorkers(addonPath('output'), `async (addon, label) => {
    if (addon.initializeModule(${JSON.stringify(dir)}, 'u@example.com', '', false, '1.0', true) !== true) {
      throw new Error(label + ': initializeModule failed');
    }
    for (let i = 0; i < 20; i++) {
      const points = [[0, 0], [0, 1], [10, 10], [10, 11]].map((p) => new Float32Array(p));
      const { labels } = new addon.HCluster(points).cluster({ k: 2 });
      if (labels.join() !== '0,0,1,1') throw new Error(label + ': labels ' + labels);
    }
  }`);
  assert.strictEqual(child.status, 0, `${child.signal ?? ''} ${child.stderr}`);
  assert.match(child.stdout, /done$/);
});
