'use strict';
// A folder that holds only a few bytes, for the disk-full tests of programs and addons run in a child
// process.
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { buildDir } = require('./paths');

// Mounts a small tmpfs on `folder`, or names the write-budget preload for the child when mounting is
// refused (or NORVA_TEST_DISK=budget); returns the environment to run the child with and what undoes
// it.
function smallDisk(folder, bytes) {
  if (process.env.NORVA_TEST_DISK !== 'budget') {
    const mounted = spawnSync('mount', ['-t', 'tmpfs', '-o', `size=${bytes}`, 'tmpfs', folder]);
    if (mounted.status === 0) return { env: {}, release: () => spawnSync('umount', [folder]) };
  }
  return {
    env: {
      LD_PRELOAD: path.join(buildDir, 'lib', 'libwrite_budget_preload.so'),
      NORVA_WRITE_BUDGET_FOLDER: folder,
      NORVA_WRITE_BUDGET_BYTES: String(bytes),
      ASAN_OPTIONS: 'verify_asan_link_order=0',
    },
    release: () => {},
  };
}

module.exports = { smallDisk };
