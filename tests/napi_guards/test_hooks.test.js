'use strict';
// The test-only exports __norvaTestThrow and __norvaTestFlushReports.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { probePath, makeDataDir, instanceDir, readEvents, summarize } = require('./probe_support');

const probe = require(probePath);
const dataDir = makeDataDir();

function withGate(value, fn) {
  const old = process.env.NORVA_ALLOW_TEST_THROW;
  if (value === undefined) delete process.env.NORVA_ALLOW_TEST_THROW;
  else process.env.NORVA_ALLOW_TEST_THROW = value;
  try {
    return fn();
  } finally {
    if (old === undefined) delete process.env.NORVA_ALLOW_TEST_THROW;
    else process.env.NORVA_ALLOW_TEST_THROW = old;
  }
}

test('flushing before the initializer does nothing', () => {
  withGate('1', () => assert.strictEqual(probe.__norvaTestFlushReports(), undefined));
});

test('the gate opens only for exactly "1"', () => {
  process.env.NORVA_SENTRY_NO_CRASH_BACKEND = '1';
  probe.initialize(dataDir, '', '', false, '1.0');
  const dir = instanceDir(dataDir);
  for (const value of [undefined, 'true', '01', '']) {
    withGate(value, () => {
      assert.throws(() => probe.__norvaTestThrow('std'),
        { message: '__norvaTestThrow is disabled; set NORVA_ALLOW_TEST_THROW=1' });
      assert.throws(() => probe.__norvaTestFlushReports(),
        { message: '__norvaTestFlushReports is disabled; set NORVA_ALLOW_TEST_THROW=1' });
    });
  }
  assert.deepStrictEqual(readEvents(dir), []);
});

test('wrong arguments give a TypeError and no report', () => {
  const dir = instanceDir(dataDir);
  withGate('1', () => {
    for (const args of [[], [42], [null, true]]) {
      assert.throws(() => probe.__norvaTestThrow(...args),
        { name: 'TypeError', message: 'Expected (kind: string, onThread?: boolean)' });
    }
  });
  assert.deepStrictEqual(readEvents(dir), []);
});

test('each kind throws the expected Error with a report of the expected origin', () => {
  const dir = instanceDir(dataDir);
  const notADir = path.join(os.tmpdir(), 'norva-test-hook-not-a-dir');
  const fsDetail = (detail) => detail.startsWith('code: ') && detail.endsWith(`\npath1: ${notADir}/child`);
  const cases = [
    { kind: 'std', message: 'deliberate std::runtime_error from native test hook', type: 'std::runtime_error', origin: 'throw-site' },
    { kind: 'stl', message: 'vector', type: 'std::out_of_range', origin: 'throw-site' },
    { kind: 'unknown', message: 'unknown native exception', type: 'unknown', origin: 'throw-site' },
    { kind: 'nope', message: 'unknown test-hook kind: nope', type: 'std::invalid_argument', origin: 'throw-site' },
    { kind: 'fs', type: /^std::filesystem::filesystem_error \w+\/20$/, origin: 'catch-site', detail: fsDetail },
    { kind: 'stale', type: /^std::filesystem::filesystem_error \w+\/20$/, origin: 'catch-site', detail: fsDetail },
  ];
  withGate('1', () => {
    for (const c of cases) {
      const before = readEvents(dir).length;
      // A string second argument is ignored: the call stays on this thread.
      assert.throws(() => probe.__norvaTestThrow(c.kind, 'yes'), (err) => {
        assert.strictEqual(err.constructor, Error, c.kind);
        if (c.message) assert.strictEqual(err.message, `__norvaTestThrow: ${c.message}`);
        else assert.match(err.message, /^__norvaTestThrow: .*Not a directory/);
        return true;
      });
      const events = readEvents(dir);
      assert.strictEqual(events.length, before + 1, c.kind);
      const report = summarize(events.at(-1));
      assert.strictEqual(report.boundary, '__norvaTestThrow', c.kind);
      if (typeof c.type === 'string') assert.strictEqual(report.type, c.type, c.kind);
      else assert.match(report.type, c.type, c.kind);
      assert.strictEqual(report.origin, c.origin, c.kind);
      if (c.detail) assert.ok(c.detail(report.detail), `${c.kind}: ${report.detail}`);
    }
  });
  assert.ok(!fs.existsSync(notADir), 'the hook removes its file again');
});

test('on a native thread the exception is reported and nothing is thrown', () => {
  const dir = instanceDir(dataDir);
  withGate('1', () => {
    assert.strictEqual(probe.__norvaTestThrow('std', true), undefined);
    assert.strictEqual(probe.__norvaTestFlushReports(), undefined);
  });
  const report = summarize(readEvents(dir).at(-1));
  assert.strictEqual(report.boundary, '__norvaTestThrow:thread');
  assert.strictEqual(report.type, 'std::runtime_error');
  assert.strictEqual(report.origin, 'throw-site');
});

test('"crash" ends the process abnormally and the crash handler leaves its marker', () => {
  const childData = makeDataDir();
  const script = `
    const probe = require(${JSON.stringify(probePath)});
    probe.initialize(${JSON.stringify(childData)}, '', '', false, '1.0');
    probe.__norvaTestThrow('crash');
    console.log('still alive');
  `;
  const env = { ...process.env, NORVA_ALLOW_TEST_THROW: '1' };
  delete env.NORVA_SENTRY_NO_CRASH_BACKEND;
  const child = spawnSync(process.execPath, ['-e', script], { env, encoding: 'utf8' });
  assert.strictEqual(child.signal, 'SIGABRT', child.stderr);
  assert.ok(!child.stdout.includes('still alive'));
  const base = path.join(childData, 'sentry_native_audio');
  const markers = fs.readdirSync(base).map((name) => path.join(base, name, 'crash.marker')).filter(fs.existsSync);
  assert.strictEqual(markers.length, 1);
  assert.strictEqual(fs.readFileSync(markers[0], 'utf8'), 'crash signal 6\n');
  // Nothing went through the guards.
  assert.deepStrictEqual(readEvents(path.dirname(markers[0])), []);
});
