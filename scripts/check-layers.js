#!/usr/bin/env node
// Fails when a source file includes a header from a layer above its own. Layers, lowest first:
//   platform/ -> native/AudioEngineShared -> native/AudioEngineMac -> addons and programs.
// native/node_native/lib serves the addons only: programs under native/tools do not include it.
'use strict';
const fs = require('fs');
const path = require('path');

const root = path.resolve(__dirname, '..');
const layers = [
  { name: 'platform', dirs: ['platform'] },
  { name: 'AudioEngineShared', dirs: ['native/AudioEngineShared'] },
  { name: 'AudioEngineMac', dirs: ['native/AudioEngineMac'] },
  { name: 'addons and programs', dirs: ['native/node_native', 'native/whisper', 'native/tools'] },
];
const sourceExt = /\.(c|cc|cpp|h|hpp|mm)$/;

function walk(dir, out) {
  let entries;
  try {
    entries = fs.readdirSync(dir, { withFileTypes: true });
  } catch {
    return out;
  }
  for (const e of entries) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) walk(p, out);
    else if (sourceExt.test(e.name)) out.push(path.relative(root, p));
  }
  return out;
}

function layerOf(file) {
  return layers.findIndex((l) => l.dirs.some((d) => file === d || file.startsWith(d + '/')));
}

const files = layers.flatMap((l) => l.dirs.flatMap((d) => walk(path.join(root, d), [])));
// Every header of the tree, by each path suffix it can be included under.
const headersBySuffix = new Map();
for (const f of files) {
  const parts = f.split('/');
  for (let i = parts.length - 1; i >= 0; i--) {
    const key = parts.slice(i).join('/');
    if (!headersBySuffix.has(key)) headersBySuffix.set(key, []);
    headersBySuffix.get(key).push(f);
  }
}

const problems = [];
for (const f of files) {
  const own = layerOf(f);
  const text = fs.readFileSync(path.join(root, f), 'utf8');
  const re = /^\s*#\s*include\s*[<"]([^>"]+)[>"]/gm;
  let m;
  while ((m = re.exec(text))) {
    const name = m[1];
    const sibling = path.normalize(path.join(path.dirname(f), name));
    if (fs.existsSync(path.join(root, sibling))) {
      if (layerOf(sibling) > own) problems.push(`${f}: "${name}" is ${sibling}`);
      continue;
    }
    const candidates = headersBySuffix.get(name) || [];
    if (candidates.length === 0) continue;  // a system or dependency header
    // Only a problem when no header of this name sits at or below the includer's layer.
    if (candidates.every((c) => layerOf(c) > own)) {
      problems.push(`${f}: "${name}" is ${candidates.join(', ')}`);
    }
    if (f.startsWith('native/tools/') && candidates.every((c) => c.startsWith('native/node_native/'))) {
      problems.push(`${f}: "${name}" is addon code (${candidates.join(', ')})`);
    }
  }
}

if (problems.length) {
  console.error('Includes that point up a layer:');
  for (const p of problems) console.error('  ' + p);
  process.exit(1);
}
console.log(`layers: ${files.length} files include only their own layer or below`);
