'use strict';
// The output addon in the main thread and in workers, repeatedly: each environment keeps its own class.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { addonPath } = require('../support/paths');
const { runInWorkers } = require('../support/workers');
const { terminateWorkers } = require('../support/terminate_workers');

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

test('a worker terminated while it clusters, or ending inside a getter, leaves no false report', (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'norva-output-terminate-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const clustering = `(addon, { workerData, busy }) => {
    addon.initializeModule(workerData, 'u@example.com', '', false, '1.0', true);
    const points = Array.from({ length: 50 }, (_, i) => new Float32Array([i, i % 7, 3]));
    busy();
    for (;;) new addon.HCluster(points).cluster({ k: 3 });
  }`;
  // process.exit() in a worker stops its environment at once: the lookups after the getter fail
  // with nothing pending, which is no wrong argument of the caller's. These workers end themselves.
  const ending = `(addon, { workerData }) => {
    addon.initializeModule(workerData.dir, 'u@example.com', '', false, '1.0', true);
    const points = [new Float32Array([0]), new Float32Array([1])];
    if (workerData.where === 'options') new addon.HCluster(points).cluster({ get k() { process.exit(0); } });
    Object.defineProperty(points, 1, { get() { process.exit(0); } });
    new addon.HCluster(points);
  }`;
  const child = terminateWorkers(addonPath('output'), [
    { name: 'clustering', body: clustering, when: 'busy', rounds: 15, workerData: dir },
    { name: 'ending in an option', body: ending, when: 'busy', rounds: 1, workerData: { dir, where: 'options' } },
    { name: 'ending in a point', body: ending, when: 'busy', rounds: 1, workerData: { dir, where: 'points' } },
  ]);
  assert.strictEqual(child.signal, null, child.stderr);
  assert.strictEqual(child.status, 0, child.stderr);
  assert.strictEqual(child.stdout, 'done null');
  const log = fs.readFileSync(path.join(dir, 'logs', 'norva_hcluster.log'), 'utf8');
  assert.deepStrictEqual(log.split('\n').filter((line) => / ERROR /.test(line)), []);
});
