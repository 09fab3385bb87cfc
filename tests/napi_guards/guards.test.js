'use strict';
// Native exceptions at the JavaScript boundary of a macOS addon: what JavaScript sees and what the
// error reporter receives.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { probePath, makeDataDir, instanceDir, readEvents, summarize } = require('./probe_support');

process.env.NORVA_SENTRY_NO_CRASH_BACKEND = '1';
const probe = require(probePath);
const dataDir = makeDataDir();

test('without an initializer a guarded export still throws and reports nothing', () => {
  assert.throws(() => probe.throwKind('runtime'), { name: 'Error', message: 'throwKind: boom' });
  assert.strictEqual(probe.globals(), null);
});

test('initializer sets up logging, the reporter and GlobalObjects under a non-ASCII folder', () => {
  assert.strictEqual(probe.initialize(dataDir, 'me@example.com', '/opt/norva', false, '3.1.4'), true);
  assert.deepStrictEqual(probe.globals(), {
    hasReporter: true, reporterSetup: true, environment: 2, workPath: dataDir,
  });
  const log = fs.readFileSync(path.join(dataDir, 'logs', 'norva_audio.log'), 'utf8');
  assert.match(log, / INFO \[probe\] Logging initialized to directory: .*Jos\u00e9\/logs\/norva_audio\.log\n/);
  assert.match(log, /INFO \[probe\] User email set for Sentry: me@example.com/);
});

test('each kind of native exception becomes a JavaScript Error and one report', () => {
  const dir = instanceDir(dataDir);
  const cases = [
    { kind: 'runtime', message: 'throwKind: boom', type: 'std::runtime_error', what: 'boom' },
    { kind: 'int', message: 'throwKind: unknown native exception', type: 'unknown', what: 'unknown native exception' },
    {
      kind: 'system', message: 'throwKind: No such file or directory', type: 'std::system_error generic/2',
      detail: 'code: generic/2 (No such file or directory)',
    },
    {
      kind: 'fs2', type: 'std::filesystem::filesystem_error generic/13',
      detail: 'code: generic/13 (Permission denied)\npath1: /from/Jos\u00e9\npath2: /to/b',
    },
    {
      kind: 'nested3', message: 'throwKind: level 3',
      detail: '\ncaused by: std::_Nested_exception<std::runtime_error>: level 2'
        + '\ncaused by: std::_Nested_exception<std::runtime_error>: level 1'
        + '\ncaused by: std::runtime_error: root cause',
    },
    { kind: 'nestedUnknown', message: 'throwKind: outer', detail: '\ncaused by: (unknown type)' },
  ];
  for (const c of cases) {
    const before = readEvents(dir).length;
    assert.throws(() => probe.throwKind(c.kind), (err) => {
      assert.strictEqual(err.constructor, Error, c.kind);
      if (c.message) assert.strictEqual(err.message, c.message, c.kind);
      return true;
    });
    const events = readEvents(dir);
    assert.strictEqual(events.length, before + 1, c.kind);
    const report = summarize(events.at(-1));
    assert.strictEqual(report.boundary, 'throwKind');
    assert.strictEqual(report.origin, 'throw-site', c.kind);
    assert.ok(report.frames > 0, c.kind);
    if (c.type) assert.strictEqual(report.type, c.type, c.kind);
    if (c.what) assert.strictEqual(report.what, c.what, c.kind);
    assert.strictEqual(report.detail, c.detail, c.kind);
    assert.deepStrictEqual(report.fingerprint, [report.type, 'throwKind']);
  }
});

test('a long cause chain is cut after eight causes', () => {
  const dir = instanceDir(dataDir);
  assert.throws(() => probe.throwKind('nested9'), { message: 'throwKind: level 9' });
  const detail = summarize(readEvents(dir).at(-1)).detail;
  assert.strictEqual(detail.split('\ncaused by: ').length - 1, 9);
  assert.ok(detail.endsWith('\ncaused by: (chain truncated)'));
});

test('JavaScript exceptions pass through the guard untouched and unreported', () => {
  const dir = instanceDir(dataDir);
  const before = readEvents(dir).length;
  assert.throws(() => probe.throwKind('jsOnly'), { message: 'plain JavaScript failure' });
  assert.throws(() => probe.throwKind('napiFailure', 42), { message: 'A string was expected' });
  assert.strictEqual(readEvents(dir).length, before);
});

test('a native exception on top of a pending JavaScript one is reported and the JavaScript one kept', () => {
  const dir = instanceDir(dataDir);
  const fromJs = new RangeError('from the callback');
  assert.throws(() => probe.throwKind('pendingThenNative', () => { throw fromJs; }), (err) => err === fromJs);
  const report = summarize(readEvents(dir).at(-1));
  assert.strictEqual(report.what, 'native after pending');
  assert.strictEqual(report.type, 'std::runtime_error');
});

test('after uninitializing, guards still throw but nothing is reported and the folder is released', () => {
  const dir = instanceDir(dataDir);
  const before = readEvents(dir).length;
  assert.strictEqual(probe.uninitialize(), true);
  assert.strictEqual(probe.globals(), null);
  assert.ok(!fs.existsSync(path.join(dir, '.norva_lock')));
  assert.throws(() => probe.throwKind('runtime'), { message: 'throwKind: boom' });
  assert.strictEqual(readEvents(dir).length, before);
});

test('initializer argument errors and disabled reporting', () => {
  assert.throws(() => probe.initialize(dataDir), { name: 'TypeError' });
  assert.strictEqual(probe.initialize(dataDir, '', '', false, '', true), true);
  assert.deepStrictEqual(probe.globals(), { hasReporter: true, reporterSetup: false, environment: 2, workPath: dataDir });
  probe.uninitialize();
});
