'use strict';
// initializeScreenshotCore and uninitializeScreenshotCore from the main thread and from workers at
// once: each replaces the module's logging, reporter, process objects and engine. In a child: a crash
// ends the child, not the test runner.
const test = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('node:child_process');
const { addonPath } = require('../support/paths');
const { startTogetherSource } = require('../support/workers');
const { childResult } = require('../support/child_result');
const { makeDir } = require('./helpers');

test('the main thread and two workers initialize and uninitialize at once, 30 times each', () => {
  const dir = makeDir();
  const script = `
    const addonFile = ${JSON.stringify(addonPath('screenshot_core'))};
    const dir = ${JSON.stringify(dir)};
    // Each round makes an object bound to the engine of that round, which a later round may replace:
    // the object then has no engine, as after a second initializer on one thread.
    const rounds = \`
      const addon = require(addonFile);
      for (let i = 0; i < 30; i++) {
        const core = addon.initializeScreenshotCore(dir, 'u@example.com', '/opt/norva', false, '1.0');
        if (core === null || typeof core.isInitialized() !== 'boolean') throw new Error('initializer failed');
        if (i % 3 === 2) addon.uninitializeScreenshotCore();
      }
    \`;
    ${startTogetherSource}
    const workers = startTogether(2, \`
      const { addonFile, dir } = workerData;
      ready();
      \${rounds}
    \`, { addonFile, dir });
    eval(rounds);
    workers.then(() => {
      // After the races one initializer gives an engine that works.
      const core = require(addonFile).initializeScreenshotCore(dir, 'u@example.com', '/opt/norva', false, '1.0');
      process.stdout.write('\\nresult ' + JSON.stringify({ initialized: core.isInitialized(), monitors: core.listMonitors().length > 0 }));
    }, (e) => { console.error(e); process.exit(1); });
  `;
  const child = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 600000 });
  assert.deepStrictEqual(childResult(child), { initialized: true, monitors: true });
});
