'use strict';
// Bench helper: which CPU variant the addon runs, as its log says at a model load ("<name> (<features>)").
// usage: node variant.js <addon> <model> <log folder>
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const [addonPath, model, logDir] = process.argv.slice(2);
// In a child: the log is complete once the process has ended.
const child = spawnSync(process.execPath, ['-e', `
  const addon = require(${JSON.stringify(addonPath)});
  addon.initializeModule(${JSON.stringify(logDir)}, 'bench@example.com', '', false, 'bench', true);
  if (new addon.Whisper().loadModel(${JSON.stringify(model)}, {}) !== true) process.exit(1);
`], { encoding: 'utf8' });
let line;
try {
  line = fs.readFileSync(path.join(logDir, 'logs', 'norva_whisper.log'), 'utf8').match(/CPU variant: (.*)/);
} catch {}
console.log(child.status === 0 && line ? line[1] : 'unknown');
