'use strict';
// The addon must leave the host's memory alone while the process exits: Node frees its
// environment before static destructors run.
const test = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('node:child_process');
const { addonPath } = require('../support/paths');

const valgrind = spawnSync('valgrind', ['--version']);

test('loading, clustering and exiting touch no freed memory', { skip: valgrind.error && 'valgrind is not installed' }, () => {
  const script = `
    const o = require(process.env.ADDON);
    new o.HCluster([new Float32Array([0]), new Float32Array([1])]).cluster({ k: 2 });
  `;
  const child = spawnSync('valgrind', ['--error-exitcode=99', '-q', process.execPath, '-e', script], {
    encoding: 'utf8',
    env: { ...process.env, ADDON: addonPath('output') },
  });
  assert.strictEqual(child.status, 0, child.stderr);
});
