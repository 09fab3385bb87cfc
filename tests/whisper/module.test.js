'use strict';
// The whisper addon's module and model lifecycle: initializeModule, loadModel, dispose and the log.
const test = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { addonPath, loadAddon } = require('../support/paths');
const { tempDir, makeTestModel, readLog, count, captureConsoleError } = require('./helpers');

// The test build is the shipped code plus fault hooks; it can flush the log before the tests read it.
const whisper = loadAddon('whisper_test');
const tmp = tempDir('norva-whisper-module-');
test.after(() => fs.rmSync(tmp, { recursive: true, force: true }));

const filesPath = path.join(tmp, 'files');
const model = makeTestModel(tmp);
const otherModel = makeTestModel(tmp, { english: true });
const garbage = path.join(tmp, 'garbage.bin');
fs.writeFileSync(garbage, 'this is not a model');

const INIT_TYPE_ERROR =
  'Expected (filesPath: string, userEmail: string, moduleDir: string, logToStdout: boolean, appVersion: string, [disableSentry: boolean])';
const LOAD_TYPE_ERROR = 'Expected model path (string) and options (object)';

const loads = () => count(readLog(filesPath, whisper), 'whisper_model_load: loading model');

test('the shipped addon exports initializeModule and Whisper only', () => {
  assert.deepStrictEqual(Object.keys(loadAddon('whisper')).sort(), ['Whisper', 'initializeModule']);
  assert.deepStrictEqual(
    Object.getOwnPropertyNames(loadAddon('whisper').Whisper.prototype).sort(),
    ['constructor', 'dispose', 'loadModel', 'transcribe', 'transcribeSync'],
  );
});

test('initializeModule rejects wrong arguments and creates no log', () => {
  const fresh = path.join(tmp, 'untouched');
  const cases = [
    [fresh, 'u@example.com', tmp, false],
    [fresh, 'u@example.com', tmp, 1, '1.0'],
    [fresh, 'u@example.com', 7, false, '1.0'],
    [],
  ];
  for (const args of cases) {
    assert.throws(() => whisper.initializeModule(...args), { name: 'TypeError', message: INIT_TYPE_ERROR });
  }
  assert.strictEqual(fs.existsSync(fresh), false);
});

test('initializeModule sets up the log; only a boolean true disables the reporter', () => {
  assert.strictEqual(whisper.initializeModule(filesPath, 'u@example.com', tmp, false, '1.0', undefined), true);
  let log = readLog(filesPath, whisper);
  assert.match(log, /Logging initialized to file: /);
  assert.match(log, /Whisper watchdog initialized with 300s timeout/);
  assert.doesNotMatch(log, /Sentry disabled via/);

  assert.strictEqual(whisper.initializeModule(filesPath, 'u@example.com', tmp, false, '1.0', true), true);
  log = readLog(filesPath, whisper);
  assert.match(log, /Sentry disabled via disableSentry=true for norva_whisper/);
});

test('Whisper must be constructed with new', () => {
  assert.throws(() => whisper.Whisper(), { name: 'TypeError', message: "Class constructors cannot be invoked without 'new'" });
});

test('loadModel rejects wrong arguments with the exact text', () => {
  const w = new whisper.Whisper();
  for (const args of [[], [model], [1, {}], [model, 'options'], [model, null]]) {
    const { lines, thrown } = captureConsoleError(() => w.loadModel(...args));
    assert.ok(thrown instanceof TypeError, JSON.stringify(args));
    assert.strictEqual(thrown.message, LOAD_TYPE_ERROR);
    assert.deepStrictEqual(lines, [`WhisperWrapper::LoadModel: ${LOAD_TYPE_ERROR}`]);
  }
  // A function counts as an options object.
  assert.strictEqual(w.loadModel(model, () => {}), true);
  w.dispose();
});

test('a file that is not a model fails to load and leaves no model', () => {
  const w = new whisper.Whisper();
  assert.strictEqual(w.loadModel(model, {}), true);
  const before = loads();
  const { lines, thrown } = captureConsoleError(() => w.loadModel(garbage, {}));
  assert.strictEqual(thrown.message, 'Failed to load model');
  assert.deepStrictEqual(lines, ['WhisperWrapper::LoadModel: Failed to load model']);
  const log = readLog(filesPath, whisper);
  assert.ok(log.includes(`ERROR [default] Model ${garbage} refused: not a ggml model file (bad magic)\n`), log);
  assert.match(log, /ERROR \[default\] WhisperWrapper::LoadModel: Failed to load model/);
  // Refused before the library read it; the failed reload freed the old model: loading it again really loads.
  assert.strictEqual(w.loadModel(model, {}), true);
  assert.strictEqual(loads(), before + 1);
  w.dispose();
});

test('loadModel reuses a model only when every setting matches', () => {
  const w = new whisper.Whisper();
  const steps = [
    // [options, path, loads the model again?]
    [{}, model, true],
    [{}, model, false],
    [{ use_gpu: true, flash_attn: true, gpu_device: 0 }, model, false],
    [{ gpu_device: 1 }, model, true],
    [{ gpu_device: 1 }, model, false],
    [{ gpu_device: 1, use_gpu: false }, model, true],
    [{ gpu_device: 1, use_gpu: false, flash_attn: false }, model, true],
    [{ gpu_device: 1, use_gpu: false, dtw: 'tiny' }, model, true],
    [{ gpu_device: 1, use_gpu: false, dtw: 'tiny' }, model, false],
    [{ gpu_device: 1, use_gpu: false, dtw: 'base' }, model, true],
    [{ gpu_device: 1, use_gpu: false }, otherModel, true],
  ];
  for (const [options, file, reloads] of steps) {
    const before = loads();
    assert.strictEqual(w.loadModel(file, options), true);
    assert.strictEqual(loads() - before, reloads ? 1 : 0, JSON.stringify(options));
  }
  w.dispose();
});

test('dtw selects a preset and turns flash attention off unless it was asked for', () => {
  const w = new whisper.Whisper();
  assert.strictEqual(w.loadModel(model, { dtw: 'large-v3' }), true);
  assert.match(readLog(filesPath, whisper), /use_gpu: 1, flash_attn: 0, gpu_device: 0, dtw: 1, dtw_preset: 13\n/);
  assert.match(readLog(filesPath, whisper), /\[whisper\] whisper_init_with_params_no_state: dtw        = 1/);

  assert.throws(() => w.loadModel(otherModel, { dtw: 'base', flash_attn: true }), {
    name: 'Error',
    message: 'Cannot use both dtw and flash_attn options.',
  });
  // A dtw value that is not a string is ignored.
  const before = loads();
  assert.strictEqual(w.loadModel(model, { dtw: 5 }), true);
  assert.match(readLog(filesPath, whisper), /flash_attn: 1, gpu_device: 0, dtw: 0, dtw_preset: 0\n/);
  assert.strictEqual(loads(), before + 1, 'the model had been loaded with DTW, so it loads again');
  w.dispose();
});

test('an unknown dtw name returns null, prints to stderr and keeps the loaded model', () => {
  // In a child, to read its standard error.
  const script = `
    const addon = require(${JSON.stringify(addonPath('whisper_test'))});
    addon.initializeModule(${JSON.stringify(filesPath)}, 'u@example.com', '', false, '1.0', true);
    const w = new addon.Whisper();
    w.loadModel(${JSON.stringify(model)}, {});
    const result = w.loadModel(${JSON.stringify(model)}, { dtw: 'Base' });
    process.stdout.write('\\n' + JSON.stringify({ result, loaded: addon.__testModelLoaded(w) }));
  `;
  const child = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8' });
  assert.strictEqual(child.status, 0, child.stderr);
  assert.deepStrictEqual(JSON.parse(child.stdout.split('\n').pop()), { result: null, loaded: true });
  assert.match(child.stderr, /error: unknown DTW preset 'Base'\n/);
});

test('an option of the wrong type or beyond 32 bits throws its error and keeps the loaded model', () => {
  const w = new whisper.Whisper();
  assert.strictEqual(w.loadModel(model, {}), true);
  const cases = [
    [{ use_gpu: 'yes' }, 'A boolean was expected'],
    [{ flash_attn: 1 }, 'A boolean was expected'],
    [{ gpu_device: '1' }, 'A number was expected'],
    // 2 ** 32 would be device 0 again.
    [{ gpu_device: 2 ** 32 }, 'gpu_device must be a 32-bit integer, from -2147483648 to 2147483647 (got 4294967296)'],
  ];
  for (const [options, message] of cases) {
    const { lines, thrown } = captureConsoleError(() => w.loadModel(model, options));
    assert.strictEqual(thrown.message, message);
    assert.deepStrictEqual(lines, [`WhisperWrapper::LoadModel: ${message}`]);
  }
  const before = loads();
  assert.strictEqual(w.loadModel(model, {}), true);
  assert.strictEqual(loads(), before, 'still loaded');
  w.dispose();
});

test('dispose drops the model and may be called at any time', () => {
  const w = new whisper.Whisper();
  assert.strictEqual(w.dispose(), undefined);
  assert.strictEqual(w.loadModel(model, {}), true);
  assert.strictEqual(w.dispose(), undefined);
  assert.strictEqual(w.dispose(), undefined);
  const before = loads();
  assert.strictEqual(w.loadModel(model, {}), true);
  assert.strictEqual(loads(), before + 1);
  w.dispose();
});

test('with logToStdout false and no_prints, the addon writes nothing to standard output', () => {
  // A prompt the test model cannot tokenize makes the library log a line per unknown piece.
  const audio = path.join(tmp, 'quiet.wav');
  spawnSync('sox', ['-n', '-r', '16000', '-c', '1', audio, 'synth', '2', 'whitenoise', 'vol', '0.1']);
  const use = `
    const w = new addon.Whisper();
    w.loadModel(${JSON.stringify(model)}, {});
    const options = { no_prints: true, prompt: '\u00e9\u00e8'.repeat(1000) };
    w.transcribeSync(${JSON.stringify(audio)}, options);
    w.transcribe(${JSON.stringify(audio)}, options, (e) => { if (e) throw e; w.dispose(); });
  `;
  const cases = [
    ['initialized', `addon.initializeModule(${JSON.stringify(path.join(tmp, 'quiet'))}, 'u@example.com', '', false, '1.0', true);`],
    ['never initialized', ''],
  ];
  for (const [label, setUp] of cases) {
    const script = `const addon = require(${JSON.stringify(addonPath('whisper'))}); ${setUp} ${use}`;
    const child = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 600000 });
    assert.strictEqual(child.status, 0, `${label}: ${child.stderr}`);
    assert.strictEqual(child.stdout, '', label);
  }
  const log = readLog(path.join(tmp, 'quiet'));
  assert.match(log, /InitializeModule called with:\n.*  filesPath: /);
  assert.match(log, /unknown token/);
});

test('library messages reach the log with the [whisper] prefix and their level', () => {
  // The large-v3 alignment heads do not fit the test model: the library says so at Error level.
  const w = new whisper.Whisper();
  assert.strictEqual(w.loadModel(model, { dtw: 'large-v3' }), true);
  captureConsoleError(() => w.transcribeSync(path.join(tmp, 'missing.wav'), {}));
  w.dispose();
  const log = readLog(filesPath, whisper);
  assert.match(log, /INFO \[default\] \[whisper\] whisper_model_load: n_vocab       = 51865\n/);
  assert.match(log, /ERROR \[default\] \[whisper\] whisper_init_state: aheads_masks_init\(\) failed for alignment heads masks\n/);
  assert.doesNotMatch(log, /\[whisper\] [^\n]*\r/);
  assert.doesNotMatch(log, /\[whisper\] \n/);
});
