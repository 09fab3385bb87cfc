'use strict';
// The speech library's CPU kernels come in variants beside the addon (libggml-cpu-<variant>.so), and
// initializeModule (or, without it, the first model load) of a process loads the best one this CPU runs.
// The addon transcribes 16-bit and 8-bit models with it, transcribes them the same with nothing but the
// plain x86-64 variant beside it, takes variants and the library itself from its own folder only (never
// from LD_LIBRARY_PATH), passes over a variant file that is cut short, fails model loads without ending
// the process when no variant loads, and loads one variant once when workers load models at once.
// Transcriptions run in child processes, so that a kernel that crashes fails a test instead of the file.
const test = require('node:test');
const assert = require('node:assert');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { addonPath, programPath } = require('../support/paths');
const { tempDir, makeAudio, logPath } = require('./helpers');

const dir = tempDir('whisper-cpu-variants-');
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));

function makeModel(name, args) {
  const file = path.join(dir, name);
  execFileSync(programPath('whisper_test_model'), [file, ...args]);
  return file;
}
const models = { '16-bit': makeModel('f16.bin', []), '8-bit': makeModel('q8_0.bin', ['--ftype', '7']) };
const audio = makeAudio(dir, 'noise.wav', 5);

const cpuFlags = new Set(fs.readFileSync('/proc/cpuinfo', 'utf8').match(/^flags\s*:(.*)$/m)[1].trim().split(/\s+/));
const hasAvx512 = ['avx512f', 'avx512cd', 'avx512vl', 'avx512dq', 'avx512bw'].every((f) => cpuFlags.has(f));

// Runs `body` (source of an async function of the addon) in a child process that loads the addon at
// `addonFile` with its log under `logDir`; returns what the body returns, the log and the child itself.
function inChild(addonFile, logDir, body, { cwd = dir, env = process.env } = {}) {
  const script = `
    const addon = require(${JSON.stringify(addonFile)});
    if (addon.initializeModule(${JSON.stringify(logDir)}, 'u@example.com', '', false, 'test', true) !== true) {
      throw new Error('initializeModule failed');
    }
    (${body})(addon).then((value) => { process.stdout.write('\\nresult ' + JSON.stringify(value)); });
  `;
  const child = spawnSync(process.execPath, ['-e', script], { cwd, env, encoding: 'utf8', timeout: 600000 });
  assert.strictEqual(child.status, 0, `ended by ${child.signal ?? `status ${child.status}`}: ${child.stderr}`);
  let log = '';
  try {
    log = fs.readFileSync(logPath(logDir), 'utf8');
  } catch {}
  return { value: JSON.parse(child.stdout.slice(child.stdout.lastIndexOf('\nresult ') + 8)), log };
}

// A copy of the addon as built (links followed) in a new folder: whisper.node, the library's own
// libraries, and the files of build/Release that `keep` names. Returns the folder.
const releaseDir = path.dirname(addonPath('whisper'));
function copyAddon(name, keep) {
  const copyDir = path.join(dir, name);
  fs.mkdirSync(copyDir);
  for (const file of fs.readdirSync(releaseDir)) {
    if (file === 'whisper.node' || file.startsWith('libnorva-') || keep(file)) {
      fs.copyFileSync(path.join(releaseDir, file), path.join(copyDir, file));
    }
  }
  return copyDir;
}

// Loads each model and transcribes the audio with it; returns the blocks per model.
const transcribeEach = `async (addon) => {
  const results = {};
  for (const [kind, model] of Object.entries(${JSON.stringify(models)})) {
    const whisper = new addon.Whisper();
    if (whisper.loadModel(model, {}) !== true) throw new Error('loadModel failed: ' + kind);
    results[kind] = await new Promise((resolve, reject) => whisper.transcribe(${JSON.stringify(audio)},
      { language: 'en', no_prints: true }, (error, result) => (error ? reject(error) : resolve(result.blocks))));
    whisper.dispose();
  }
  return results;
}`;

// "CPU variant: <name> (<features>)", logged at every model load.
function variants(log) {
  return [...log.matchAll(/CPU variant: (\S+) \(([^)]*)\)/g)].map((m) => ({ name: m[1], features: m[2].split(' ') }));
}
// ggml's own line, written once per process when the variant is loaded.
function loadedFrom(log) {
  return [...log.matchAll(/\[whisper\] load_backend: loaded CPU backend from (.*)/g)].map((m) => m[1]);
}

function assertFixedTranscripts(results) {
  for (const [kind, blocks] of Object.entries(results)) {
    assert.strictEqual(blocks.length, 1, kind);
    assert.deepStrictEqual([blocks[0].from, blocks[0].to, blocks[0].text], [0, 1000, ' Hello world \u{1F600}!'], kind);
    assert.deepStrictEqual(blocks[0].tokens.map((t) => t.id), [1000, 1001, 1002, 1003, 1004, 1005], kind);
  }
}

// The shipped addon's run in its own folder, made once.
let bestRun;
const best = () => (bestRun ??= inChild(addonPath('whisper'), path.join(dir, 'best'), transcribeEach));

test('16-bit and 8-bit models are transcribed with the best variant this CPU runs', () => {
  const { value, log } = best();
  assertFixedTranscripts(value);
  const loads = variants(log);
  assert.strictEqual(loads.length, 2, log);
  assert.strictEqual(loads[1].name, loads[0].name);
  const { name, features } = loads[0];
  assert.strictEqual(features.includes('AVX512'), hasAvx512, `${name}: ${features}`);
  assert.strictEqual(features.includes('AVX2'), cpuFlags.has('avx2'), `${name}: ${features}`);
  assert.ok(!features.includes('AMX_INT8'), `${name}: ${features}`);
  assert.deepStrictEqual(loadedFrom(log), [path.join(path.dirname(addonPath('whisper')), `libggml-cpu-${name}.so`)]);
  // Chosen when the module is initialized, not inside the first model load.
  assert.ok(log.indexOf('load_backend: loaded CPU backend') < log.indexOf('Loading model:'), log);
});

test('with only the plain x86-64 variant beside it, the same addon transcribes the same', () => {
  // The x64 variant alone beside the addon; every other variant waits in the working directory and under
  // GGML_BACKEND_PATH, where they must not be looked for.
  const copyDir = copyAddon('baseline-addon', (file) => file === 'libggml-cpu-x64.so');
  const otherDir = path.join(dir, 'elsewhere');
  fs.mkdirSync(otherDir);
  for (const file of fs.readdirSync(releaseDir).filter((f) => f.startsWith('libggml-cpu-') && f !== 'libggml-cpu-x64.so')) {
    fs.copyFileSync(path.join(releaseDir, file), path.join(otherDir, file));
  }
  const bestVariant = variants(best().log)[0].name;
  const env = { ...process.env, GGML_BACKEND_PATH: path.join(otherDir, `libggml-cpu-${bestVariant}.so`) };
  const baseline = inChild(path.join(copyDir, 'whisper.node'), path.join(dir, 'baseline'), transcribeEach,
    { cwd: otherDir, env });

  assert.deepStrictEqual(variants(baseline.log).map((v) => v.name), ['x64', 'x64']);
  const { features } = variants(baseline.log)[0];
  for (const set of ['AVX', 'AVX2', 'F16C', 'FMA', 'AVX512']) assert.ok(!features.includes(set), `x64 has ${set}`);
  assert.deepStrictEqual(loadedFrom(baseline.log), [path.join(copyDir, 'libggml-cpu-x64.so')]);
  assertFixedTranscripts(baseline.value);
  assert.deepStrictEqual(baseline.value, best().value);
});

test('a variant file cut short is passed over for the next one', (t) => {
  const bestVariant = variants(best().log)[0].name;
  if (bestVariant === 'x64') return t.skip('this CPU runs no variant but x64');
  const copyDir = copyAddon('damaged-addon', (file) => file.startsWith('libggml-cpu-'));
  fs.truncateSync(path.join(copyDir, `libggml-cpu-${bestVariant}.so`), 100000);
  const { value, log } = inChild(path.join(copyDir, 'whisper.node'), path.join(dir, 'damaged'), transcribeEach);
  assertFixedTranscripts(value);
  assert.match(log, new RegExp(`CPU back end variant passed over: ${copyDir}/libggml-cpu-${bestVariant}\\.so: .*cut short`));
  const [first] = variants(log);
  assert.notStrictEqual(first.name, bestVariant);
  assert.deepStrictEqual(loadedFrom(log), [path.join(copyDir, `libggml-cpu-${first.name}.so`)]);
});

test('with no variant it can load, the addon initializes and model loads fail, saying why in the log', () => {
  const bestVariant = variants(best().log)[0].name;
  const copyDir = copyAddon('no-variant-addon', () => false);
  // The best variant cut short, and x64 no library at all; the others are missing.
  fs.copyFileSync(path.join(releaseDir, `libggml-cpu-${bestVariant}.so`), path.join(copyDir, `libggml-cpu-${bestVariant}.so`));
  fs.truncateSync(path.join(copyDir, `libggml-cpu-${bestVariant}.so`), 100000);
  fs.writeFileSync(path.join(copyDir, 'libggml-cpu-x64.so'), 'not a library');
  const { value, log } = inChild(path.join(copyDir, 'whisper.node'), path.join(dir, 'no-variant'), `async (addon) => {
    console.error = () => {};
    const whisper = new addon.Whisper();
    const outcomes = [];
    for (let i = 0; i < 2; i++) {
      try {
        outcomes.push(whisper.loadModel(${JSON.stringify(models['16-bit'])}, {}));
      } catch (e) {
        outcomes.push(e.message);
      }
    }
    return outcomes;
  }`);
  assert.deepStrictEqual(value, ['Failed to load model', 'Failed to load model']);
  assert.match(log, /CPU back end variant passed over: .*libggml-cpu-x64\.so: not an ELF file/);
  assert.match(log, /no CPU back end variant could be loaded/);
  assert.match(log, /ERROR \[default\] Model \S+ not loaded: no CPU variant of the speech library/);
  assert.strictEqual(variants(log).length, 0);
});

test('the library is taken from the addon\'s folder, whatever LD_LIBRARY_PATH names', () => {
  // Libraries of the same names that are not the speech library (another addon, renamed).
  const foreignDir = path.join(dir, 'foreign');
  fs.mkdirSync(foreignDir);
  for (const name of ['libnorva-whisper.so', 'libnorva-ggml.so', 'libnorva-ggml-base.so']) {
    fs.copyFileSync(addonPath('melfeat'), path.join(foreignDir, name));
  }
  const env = { ...process.env, LD_LIBRARY_PATH: foreignDir };
  const { value } = inChild(addonPath('whisper'), path.join(dir, 'foreign-log'), `async (addon) => {
    const results = await (${transcribeEach})(addon);
    const maps = require('node:fs').readFileSync('/proc/self/maps', 'utf8');
    return { results, libraries: [...new Set(maps.match(/\\/\\S*libnorva-[\\w-]+\\.so/g))].sort() };
  }`, { env });
  assertFixedTranscripts(value.results);
  assert.deepStrictEqual(value.libraries,
    ['libnorva-ggml-base.so', 'libnorva-ggml.so', 'libnorva-whisper.so'].map((name) => path.join(releaseDir, name)));
});

test('workers loading models at once load one variant', () => {
  // Nothing initializes the module, so the workers' model loads are the process's first use of the library.
  const script = `
    const { Worker, isMainThread } = require('node:worker_threads');
    const addon = require(${JSON.stringify(addonPath('whisper'))});
    if (isMainThread) {
      const workers = [0, 1, 2, 3].map(() => new Promise((resolve, reject) => {
        const w = new Worker(__filename);
        w.on('error', reject);
        w.on('exit', (code) => (code === 0 ? resolve() : reject(new Error('worker exited ' + code))));
      }));
      Promise.all(workers).then(() => {
        const maps = require('node:fs').readFileSync('/proc/self/maps', 'utf8');
        process.stdout.write('\\nvariants ' + JSON.stringify([...new Set(maps.match(/\\/\\S*libggml-cpu-[\\w-]+\\.so/g))]));
      });
    } else {
      const whisper = new addon.Whisper();
      if (whisper.loadModel(${JSON.stringify(models['8-bit'])}, {}) !== true) throw new Error('loadModel failed');
      const { blocks } = whisper.transcribeSync(${JSON.stringify(audio)}, { language: 'en', no_prints: true });
      if (blocks[0].text !== ' Hello world \\u{1F600}!') throw new Error('transcribed ' + blocks[0].text);
    }
  `;
  const file = path.join(dir, 'workers.js');
  fs.writeFileSync(file, script);
  const child = spawnSync(process.execPath, [file], { cwd: dir, encoding: 'utf8', timeout: 600000 });
  assert.strictEqual(child.status, 0, `ended by ${child.signal ?? `status ${child.status}`}: ${child.stderr}`);
  const mapped = JSON.parse(child.stdout.slice(child.stdout.lastIndexOf('\nvariants ') + 10));
  assert.deepStrictEqual(mapped, [path.join(releaseDir, `libggml-cpu-${variants(best().log)[0].name}.so`)]);
});

// The AMX kernels of this whisper.cpp version are not built (an 8-bit model ends whisper-cli in a
// segmentation fault there): on an AMX CPU both models must still transcribe, with AVX-512 kernels.
const hasAmx = cpuFlags.has('amx_int8');
test('on a CPU with AMX, 16-bit and 8-bit models are transcribed without AMX kernels',
  { skip: hasAmx ? false : 'this CPU has no AMX (no amx_int8 in /proc/cpuinfo)' }, () => {
    const { value, log } = inChild(addonPath('whisper'), path.join(dir, 'amx'), transcribeEach);
    assertFixedTranscripts(value);
    for (const { name, features } of variants(log)) {
      assert.ok(!features.includes('AMX_INT8'), `${name}: ${features}`);
      assert.ok(features.includes('AVX512'), `${name}: ${features}`);
    }
  });
