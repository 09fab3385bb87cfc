'use strict';
// The error helpers print "<context>: <message>" to console.error, log it as an Error line and
// raise TypeErrors carrying the message alone, in both node-addon-api error modes.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { buildDir } = require('../support/paths');

const probes = {
  cpp_exceptions: require(path.join(buildDir, 'tests', 'linux_logging_probe_cpp_exceptions.node')),
  no_exceptions: require(path.join(buildDir, 'tests', 'linux_logging_probe_no_exceptions.node')),
};

function withConsoleError(replacement, fn) {
  const saved = console.error;
  console.error = replacement;
  try {
    return fn();
  } finally {
    console.error = saved;
  }
}

function captureConsole(fn) {
  const lines = [];
  let thrown;
  withConsoleError((...args) => lines.push(args.join(' ')), () => {
    try {
      fn();
    } catch (e) {
      thrown = e;
    }
  });
  return { lines, thrown };
}

for (const [mode, probe] of Object.entries(probes)) {
  test(`${mode}: helpers print and raise before the module is initialised`, () => {
    const { lines, thrown } = captureConsole(() =>
      probe.throwAndReportTypeError('WhisperWrapper::LoadModel', 'Expected model path (string) and options (object)'));
    assert.deepStrictEqual(lines, ['WhisperWrapper::LoadModel: Expected model path (string) and options (object)']);
    assert.ok(thrown instanceof TypeError);
    assert.strictEqual(thrown.message, 'Expected model path (string) and options (object)');
  });

  test(`${mode}: every helper reaches the console and the log`, () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'norva-helpers-'));
    probe.init(dir);
    const cases = [
      { call: () => probe.reportErrorMessage('WhisperWrapper::LoadModel', 'Failed to load model'),
        text: 'WhisperWrapper::LoadModel: Failed to load model' },
      { call: () => probe.reportError('HCluster::Cluster', 'vector too long'),
        text: 'HCluster::Cluster: vector too long' },
      { call: () => probe.throwAndReportTypeError('HCluster::Cluster', "'k' must be a number"),
        text: "HCluster::Cluster: 'k' must be a number", throws: "'k' must be a number" },
      { call: () => probe.logToConsoleError('plain text'), text: 'plain text', notLogged: true },
    ];
    for (const c of cases) {
      const { lines, thrown } = captureConsole(c.call);
      assert.deepStrictEqual(lines, [c.text]);
      assert.strictEqual(thrown?.message, c.throws);
    }
    // Three lines a flush: one more Error line pushes the earlier ones out.
    captureConsole(() => probe.reportErrorMessage('flush', 'x'));
    captureConsole(() => probe.reportErrorMessage('flush', 'y'));
    const log = fs.readFileSync(path.join(dir, 'logs', 'norva_probe.log'), 'utf8');
    for (const c of cases) {
      assert.strictEqual(log.includes(`ERROR [default] ${c.text}\n`), !c.notLogged, `${c.text} in\n${log}`);
    }
    fs.rmSync(dir, { recursive: true, force: true });
  });
}

test('the export guard reports a native exception with the export\'s own texts', () => {
  const cases = [
    // [guard kind, what the body throws, console lines, error JavaScript sees (undefined: none)]
    ['throw', 'std', ['Probe::Guarded: boom'], 'boom'],
    ['fixed', 'std', ['Probe::Guarded: boom'], 'Unexpected exception in the probe'],
    ['throw', 'unknown', ['Probe::Guarded: Unknown error'], 'Unknown error in Probe::Guarded'],
    ['report', 'std', ['Probe::Guarded: boom'], undefined],
    ['report', 'unknown', ['Probe::Guarded: Unknown error'], undefined],
    ['console', 'std', ['boom'], undefined],
    ['console', 'unknown', ['Unknown error'], undefined],
    ['initializer', 'std', [], 'Probe::Guarded: boom'],
    ['initializer', 'unknown', [], 'Probe::Guarded: Unknown error'],
  ];
  for (const [mode, probe] of Object.entries(probes)) {
    for (const [kind, throws, expectedLines, expectedError] of cases) {
      const label = `${mode} ${kind} ${throws}`;
      let result;
      const { lines, thrown } = captureConsole(() => { result = probe.guarded(kind, throws); });
      assert.deepStrictEqual(lines, expectedLines, label);
      assert.strictEqual(thrown?.message, expectedError, label);
      if (expectedError) assert.ok(thrown instanceof Error && !(thrown instanceof TypeError), label);
      else assert.strictEqual(result, null, label);
    }
    assert.strictEqual(probe.guarded('throw', 'none'), 'done');
  }
  // Without C++ exceptions a failed Node-API call leaves its JavaScript exception pending and the code
  // goes on: that exception, not the guard's, reaches the caller (throwing over it would end the host).
  const { thrown } = captureConsole(() => probes.no_exceptions.guarded('throw', 'std', true));
  assert.ok(thrown instanceof RangeError);
  assert.strictEqual(thrown.message, 'pending');
});

test('a broken console: dropped with C++ exceptions, left pending without', () => {
  withConsoleError(42, () => {
    assert.doesNotThrow(() => probes.cpp_exceptions.logToConsoleError('lost'));
    // The pending error is the failed step's own, as node-addon-api builds it.
    assert.throws(() => probes.no_exceptions.logToConsoleError('lost'), { message: 'Invalid argument' });
  });
  withConsoleError(() => { throw new RangeError('console is gone'); }, () => {
    assert.doesNotThrow(() => probes.cpp_exceptions.reportErrorMessage('ctx', 'lost'));
    assert.throws(() => probes.no_exceptions.reportErrorMessage('ctx', 'lost'), RangeError);
    // The TypeError still reaches the caller when the console fails in the C++-exceptions build.
    assert.throws(() => probes.cpp_exceptions.throwAndReportTypeError('ctx', 'still thrown'),
      { name: 'TypeError', message: 'still thrown' });
  });
});
