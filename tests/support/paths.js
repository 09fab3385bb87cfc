'use strict';
// Where the tests find the built addons and programs: NORVA_BUILD_DIR, else ./build.
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');
const buildDir = process.env.NORVA_BUILD_DIR || path.join(root, 'build');

module.exports = {
  root,
  buildDir,
  addonPath: (name) => path.join(buildDir, 'Release', `${name}.node`),
  programPath: (name) => path.join(buildDir, 'bin', name),
  loadAddon: (name) => require(path.join(buildDir, 'Release', `${name}.node`)),
};
