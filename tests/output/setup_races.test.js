'use strict';
// initializeModule racing other initializeModule calls and the clustering that logs on other threads:
// the main thread and workers initialize at once while workers cluster. In a child: a crash ends the
// child, not the test runner.
const test = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { addonPath } = require('../support/paths');
const { startTogetherSource } = require('../support/workers');

test('workers cluster and initialize while the main thread initializes, all at once', (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'norva-output-setup-races-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const script = `
    const addonFile = ${JSON.stringify(addonPath('output'))};
    const dir = ${JSON.stringify(dir)};
    const addon = require(addonFile);
    const initialize = (where) => {
      if (addon.initializeModule(dir, 'u@example.com', '', false, '1.0', true) !== true) {
        throw new Error('initializeModule failed in ' + where);
      }
    };
    initialize('main');
    ${startTogetherSource}
    const workers = startTogether(3, \`
      const addon = require(workerData.addonFile);
      ready();
      const points = [[0, 0], [0, 1], [10, 10], [10, 11]].map((p) => new Float32Array(p));
      for (let i = 0; i < 300; i++) {
        const { labels } = new addon.HCluster(points).cluster({ k: 2 });
        if (labels.join() !== '0,0,1,1') throw new Error('labels ' + labels);
        if (i % 10 === 0 && addon.initializeModule(workerData.dir, 'u@example.com', '', false, '1.0', true) !== true) {
          throw new Error('initializeModule failed in a worker');
        }
      }
    \`, { addonFile, dir });
    for (let i = 0; i < 100; i++) initialize('main');
    workers.then(() => process.stdout.write('\\ndone'), (e) => { console.error(e); process.exit(1); });
  `;
  const child = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 600000 });
  assert.strictEqual(child.status, 0, `${child.signal ?? ''} ${child.stderr.slice(-3000)}`);
  assert.match(child.stdout, /done$/);
  // Every clustering's last line reached the file, none lost to a set-up (too few lines to rotate it).
  const log = fs.readFileSync(path.join(dir, 'logs', 'norva_hcluster.log'), 'utf8');
  assert.strictEqual(log.split('[Diarization] HCluster::Cluster completed').length - 1, 3 * 300);
});
