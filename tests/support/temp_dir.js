'use strict';
// Fresh folders under the temporary folder for the node suites, removed when the test process ends.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const madeDirs = [];
process.on('exit', () => {
  for (const dir of madeDirs) fs.rmSync(dir, { recursive: true, force: true });
});

function tempDir(prefix = 'norva-test-') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  madeDirs.push(dir);
  return dir;
}

module.exports = { tempDir };
