'use strict';
// GPU and allocation errors and the hang watchdog, injected through the test build's hooks.
const test = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { addonPath, loadAddon } = require('../support/paths');
const { tempDir, makeTestModel, readLog, captureConsoleError } = require('./helpers');

const addon = loadAddon('whisper_test');
const tmp = tempDir('norva-whisper-faults-');
test.after(() => fs.rmSync(tmp, { recursive: true, force: true }));
const filesPath = path.join(tmp, 'files');
assert.strictEqual(addon.initializeModule(filesPath, 'u@example.com', tmp, false, '1.0', true), true);
const model = makeTestModel(tmp);
const otherModel = makeTestModel(tmp, { english: true });
const garbage = path.join(tmp, 'garbage.bin');
fs.writeFileSync(garbage, 'not a model');

test('a GPU error recorded during a failed load becomes an Error with details', () => {
  const cases = [
    { code: -101, message: 'out of memory', error: 'out of memory', name: 'GpuAllocationError' },
    { code: -102, message: 'device lost', error: 'device lost', name: 'GpuDeviceLostError' },
    { code: -5, message: null, error: 'GPU error', name: 'GpuError' },
  ];
  const w = new addon.Whisper();
  for (const c of cases) {
    addon.__testGpuErrorDuringNext('loadModel', c.code, c.message);
    const { lines, thrown } = captureConsoleError(() => w.loadModel(garbage, {}));
    assert.strictEqual(thrown.message, c.error);
    assert.deepStrictEqual(thrown.details, { code: c.code, message: c.message ?? '', name: c.name });
    assert.deepStrictEqual(Object.keys(thrown.details), ['code', 'message', 'name']);
    const text = `WhisperWrapper::LoadModel: GPU Error ${c.code} - ${c.message ?? ''}`;
    assert.deepStrictEqual(lines, [text]);
    assert.ok(readLog(filesPath, addon).includes(`ERROR [default] ${text}\n`));
    // Each recorded error surfaces once.
    const again = captureConsoleError(() => w.loadModel(garbage, {}));
    assert.strictEqual(again.thrown.message, 'Failed to load model');
    assert.strictEqual(again.thrown.details, undefined);
  }
});

test('the first GPU error wins and long messages are cut to 255 characters', () => {
  const w = new addon.Whisper();
  addon.__testGpuErrorDuringNext('loadModel', -101, 'x'.repeat(300));
  addon.__testGpuErrorDuringNext('loadModel', -102, 'second');
  const { thrown } = captureConsoleError(() => w.loadModel(garbage, {}));
  assert.strictEqual(thrown.details.code, -101);
  assert.strictEqual(thrown.details.message, 'x'.repeat(255));
  assert.strictEqual(thrown.message, 'x'.repeat(255));
});

test('loadModel clears an earlier GPU error before it starts', () => {
  const w = new addon.Whisper();
  addon.__testSetGpuError(-101, 'stale');
  assert.strictEqual(w.loadModel(model, {}), true);
  const { thrown } = captureConsoleError(() => w.loadModel(garbage, {}));
  assert.strictEqual(thrown.message, 'Failed to load model');
});

test('an allocation failure during a load throws AllocationError and leaves no model', () => {
  const w = new addon.Whisper();
  assert.strictEqual(w.loadModel(model, {}), true);
  addon.__testFailNextAllocation('loadModel');
  const { lines, thrown } = captureConsoleError(() => w.loadModel(otherModel, {}));
  const text = 'WhisperWrapper::LoadModel: bad allocation - std::bad_alloc';
  assert.strictEqual(thrown.message, text);
  assert.deepStrictEqual(thrown.details, { code: -200, message: text, name: 'AllocationError' });
  assert.deepStrictEqual(lines, [], 'nothing on the console');
  assert.ok(readLog(filesPath, addon).includes(`ERROR [default] ${text}\n`));
  assert.strictEqual(addon.__testModelLoaded(w), false);
  assert.strictEqual(w.loadModel(otherModel, {}), true);
  assert.strictEqual(addon.__testModelLoaded(w), true);
  w.dispose();
});

// Runs a load under a short watchdog time-out in a child process and returns its status and log.
// hold: "report" keeps the load waiting until the watchdog has logged its hang report (the load then
// has a whole time-out to finish), "forever" keeps it waiting for good.
function hangingLoad({ timeoutMs, hold, failAllocation = false, waitAfterMs = 0 }) {
  const dir = fs.mkdtempSync(path.join(tmp, 'hang-'));
  const holdCall = { report: "addon.__testHold('loadModel', '[Watchdog] Hang report:');",
    forever: "addon.__testHold('loadModel');" }[hold] ?? '';
  const script = `
    const addon = require(${JSON.stringify(addonPath('whisper_test'))});
    addon.initializeModule(${JSON.stringify(dir)}, 'u@example.com', '', false, '1.0', true);
    addon.__testSetWatchdogTimeout(${timeoutMs});
    ${holdCall}
    if (${failAllocation}) addon.__testFailNextAllocation('loadModel');
    try { new addon.Whisper().loadModel(${JSON.stringify(model)}, {}); } catch (e) { console.log(e.message); }
    setTimeout(() => { addon.__testFlushLog(); }, ${waitAfterMs});
  `;
  const started = Date.now();
  // The time-out only catches a child that never ends.
  const child = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 600000 });
  return { status: child.status, elapsed: Date.now() - started, log: readLog(dir), stderr: child.stderr };
}

test('a load that outlasts one time-out is reported, and one that returns stops its watch', () => {
  const { status, log, stderr } = hangingLoad({ timeoutMs: 2000, hold: 'report' });
  assert.strictEqual(status, 0, stderr);
  assert.match(log, /INFO \[default\] \[Watchdog\] Starting monitor for operation: loadModel \(timeout: 2000ms\)\n/);
  assert.match(log, /WARNING \[default\] \[Watchdog\] Operation 'loadModel' appears to be hanging \(elapsed: \d+ms\)\n/);
  assert.match(log, /WARNING \[default\] \[Watchdog\] Capturing stack traces for hang report\.\.\.\n/);
  assert.ok(
    log.includes(
      'ERROR [default] [Watchdog] Hang report:\nWhisper operation hang detected\nOperation: loadModel\n' +
        `Context: ${model}\nTimeout: 2000ms\n\n--- Thread Stack Traces ---\n` +
        '(Stack trace capture not implemented for this platform)\n',
    ),
    log,
  );
  assert.match(log, /INFO \[default\] \[Watchdog\] Stopped monitor for operation: loadModel\n/);
  assert.doesNotMatch(log, /still hung/);
  assert.doesNotMatch(log, /Hang report sent/, 'the Linux reporter sends nothing');
});

test('a load that outlasts two time-outs ends the process with status 70', () => {
  const { status, elapsed, log } = hangingLoad({ timeoutMs: 100, hold: 'forever' });
  assert.strictEqual(status, 70);
  assert.ok(elapsed < 20000, `ended after ${elapsed} ms`);
  assert.match(log, /appears to be hanging/);
  const lines = log.trimEnd().split('\n');
  assert.match(
    lines[lines.length - 1],
    /ERROR \[default\] \[Watchdog\] Operation 'loadModel' still hung after \d+ms, exiting process \(code 70\)$/,
  );
});

test('a load that throws still stops its watch', () => {
  // The wait after the load outlasts the time-out, so a watch left running would have reported.
  const { status, log, stderr } = hangingLoad({ timeoutMs: 1000, failAllocation: true, waitAfterMs: 1500 });
  assert.strictEqual(status, 0, stderr);
  assert.match(log, /bad allocation - std::bad_alloc/);
  assert.match(log, /\[Watchdog\] Stopped monitor for operation: loadModel\n/);
  assert.doesNotMatch(log, /appears to be hanging/);
});
