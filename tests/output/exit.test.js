'use strict';
// The addon must leave the host's memory alone while the process exits: Node frees its
// environment before static destructors run.
const test = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { addonPath } = require('../support/paths');

const valgrind = spawnSync('valgrind', ['--version']);

test('loading, clustering and exiting touch no freed memory', { skip: valgrind.error && 'valgrind is not installed' }, (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'norva-output-exit-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const script = `
    const o = require(process.env.ADDON);
    o.initializeModule(process.env.DATA_DIR, 'u', '', false, '1', true);
    new o.HCluster([new Float32Array([0]), new Float32Array([1])]).cluster({ k: 2 });
  `;
  const child = spawnSync('valgrind', ['--error-exitcode=99', '-q', process.execPath, '-e', script], {
    encoding: 'utf8',
    env: { ...process.env, ADDON: addonPath('output'), DATA_DIR: dir },
  });
  assert.strictEqual(child.status, 0, child.stderr);
});
