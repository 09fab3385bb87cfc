'use strict';
// Folders whose paths have an exact length, deep inside a test's folder, to meet the longest path
// the system takes.
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');

// The longest path the system takes: PATH_MAX (4096) less its terminating NUL.
const PATH_LIMIT = 4095;

// A path of exactly `length` characters under `base`, through nested folders of long names. The
// folders above it are made; the last one is left to the program under test.
function deepFolder(base, length) {
  let folder = base;
  while (length - folder.length > 256) folder = path.join(folder, 'd'.repeat(200));
  const last = length - folder.length - 1;
  assert.ok(last >= 1 && last <= 255, `no folder of ${length} characters under ${base}`);
  fs.mkdirSync(folder, { recursive: true });
  return path.join(folder, 'n'.repeat(last));
}

// The length of a recorder's chunk name made now: two six-decimal Unix times and the suffix.
function chunkNameLength(suffix) {
  return 2 * (Date.now() / 1000).toFixed(6).length + 1 + suffix.length;
}

// The longest folder whose chunk files' paths the system still takes.
function longestChunkFolder(suffix) {
  return PATH_LIMIT - 1 - chunkNameLength(suffix);
}

module.exports = { PATH_LIMIT, deepFolder, longestChunkFolder };
