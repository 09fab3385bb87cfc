'use strict';
// The module: its exports, the initializer and uninitializer, objects without an engine, and the
// screen-recording permission.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { addonPath } = require('../support/paths');
const { addon, control, makeDir, initialize, runChild } = require('./helpers');

const kExpected =
  'Expected (filesPath: string, userEmail: string, moduleDir: string, [logToStdout: boolean], [appVersion: string])';

test('exports, in order', () => {
  assert.deepStrictEqual(Object.keys(addon), [
    'ScreenshotCore',
    'initializeScreenshotCore',
    '__norvaTestThrow',
    '__norvaTestFlushReports',
    'uninitializeScreenshotCore',
  ]);
  assert.strictEqual(addon.initializeScreenshotCore.name, 'initializeScreenshotCore');
});

test('the initializer refuses arguments of the wrong shape', () => {
  for (const args of [[], ['a', 'b'], ['a', 5, 'c'], [1, 'b', 'c']]) {
    assert.throws(() => addon.initializeScreenshotCore(...args), (e) => e instanceof TypeError && e.message === kExpected,
      JSON.stringify(args));
  }
  // A NUL would cut the path short at the system call: the folder before it must not be made.
  const dataDir = path.join(makeDir(), 'data');
  for (const [args, name] of [[[`${dataDir}\u0000x`, 'u', ''], 'filesPath'], [[dataDir, 'u', '/opt\u0000x'], 'moduleDir']]) {
    assert.throws(() => addon.initializeScreenshotCore(...args),
      { name: 'TypeError', message: `The argument '${name}' must be a string without null bytes` }, name);
  }
  assert.strictEqual(fs.existsSync(dataDir), false);
});

// Runs an initializer call in a child process, whose standard output is free for the log lines.
function initializeInChild(optionalArgs) {
  const dataDir = makeDir();
  const script = `
    const addon = require(${JSON.stringify(addonPath('screenshot_core'))});
    const core = addon.initializeScreenshotCore(${JSON.stringify(dataDir)}, 'u@example.com', '/opt/norva', ...${JSON.stringify(optionalArgs)});
    process.stderr.write(String(core.isInitialized()));`;
  const r = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 60000 });
  const log = fs.readFileSync(path.join(dataDir, 'logs', 'norva_audio.log'), 'utf8');
  return { stdout: r.stdout, initialized: r.stderr, log };
}

test('optional arguments of the wrong type fall back to logging on stdout and version "unknown"', () => {
  for (const optional of [[], ['quiet', 5]]) {
    const { stdout, initialized, log } = initializeInChild(optional);
    assert.strictEqual(initialized, 'true');
    assert.match(log, /INFO \[screenshot\] Screenshot core initializing, filesPath=.*Jos\u00e9, moduleDir=\/opt\/norva, appVersion=unknown\n/);
    assert.match(stdout, /\[screenshot\] Screenshot core initialized successfully/);
  }
  const { stdout, log } = initializeInChild([false, '2.4.1']);
  assert.strictEqual(stdout, '');
  assert.match(log, /appVersion=2\.4\.1\n[^]*Screenshot core initialized successfully/);
});

test('a second initializer leaves the first object without an engine', () => {
  const first = initialize(addon).core;
  assert.strictEqual(first.isInitialized(), true);
  const second = initialize(addon).core;
  assert.notStrictEqual(first, second);
  assert.strictEqual(first.isInitialized(), false);
  assert.strictEqual(first.hasPermission(), false);
  assert.throws(() => first.listWindows(), { name: 'Error', message: 'ScreenshotCore not initialized' });
  assert.throws(() => first.capture({}), { message: 'ScreenshotCore not initialized' });
  assert.strictEqual(second.isInitialized(), true);
  assert.ok(second.listMonitors().length > 0);

  assert.strictEqual(addon.uninitializeScreenshotCore(), true);
  assert.strictEqual(second.isInitialized(), false);
  assert.throws(() => second.listMonitors(), { message: 'ScreenshotCore not initialized' });
  assert.strictEqual(addon.uninitializeScreenshotCore(), true, 'again, with nothing to stop');
  assert.strictEqual(initialize(addon).core.isInitialized(), true, 'initializes again');
  addon.uninitializeScreenshotCore();
});

test('the private capture thread starts with the first listing or capture, not before', () => {
  const firstUse = (call) => `
    const fs = require('node:fs');
    const threadRuns = () => fs.readdirSync('/proc/self/task').some((task) => {
      try {
        return fs.readFileSync('/proc/self/task/' + task + '/comm', 'utf8').trim() === 'com.norva.sck';
      } catch {
        return false;  // a thread that ended meanwhile
      }
    });
    const seen = [threadRuns()];
    const core = addon.initializeScreenshotCore(dataDir, 'u@example.com', moduleDir, false, '1.0.0');
    core.isInitialized();
    core.hasPermission();
    core.requestPermission();
    seen.push(threadRuns());
    core.${call};
    seen.push(threadRuns());
    report(seen);`;
  for (const call of ['listWindows()', 'listMonitors()', 'capture({ maxWidth: 8 })']) {
    assert.deepStrictEqual(runChild(firstUse(call)), [false, false, true], call);
  }
});

test('an object made with new has no engine', () => {
  control.reset({ screen: 'default' });
  const prompts = control.counters().permissionPrompts;
  const bare = new addon.ScreenshotCore('ignored', 42);
  assert.strictEqual(bare.isInitialized(), false);
  assert.strictEqual(bare.hasPermission(), false);
  assert.strictEqual(bare.requestPermission(), undefined);
  assert.strictEqual(control.counters().permissionPrompts, prompts);
  assert.throws(() => bare.listWindows(), { message: 'ScreenshotCore not initialized' });
  assert.throws(() => bare.capture(), { message: 'ScreenshotCore not initialized' });
});

test('permission follows the screen; without it listings are empty and captures fail', () => {
  control.reset({ screen: 'default' });
  const { core } = initialize(addon);
  assert.strictEqual(core.hasPermission(), true);
  control.setPermission({ granted: false });
  assert.strictEqual(core.hasPermission(), false);
  const prompts = control.counters().permissionPrompts;
  assert.strictEqual(core.requestPermission(), undefined);
  assert.strictEqual(control.counters().permissionPrompts, prompts + 1);
  assert.deepStrictEqual(core.listWindows(), []);
  assert.deepStrictEqual(core.listMonitors(), []);
  assert.throws(() => core.capture({}), {
    message: 'capture: Capture: The user declined TCCs for application, window, display capture',
  });
  addon.uninitializeScreenshotCore();
  assert.strictEqual(core.requestPermission(), undefined);
  assert.strictEqual(control.counters().permissionPrompts, prompts + 1, 'no prompt without an engine');
  control.reset();
});

test('an initializer that cannot make its log folder throws a guarded error', () => {
  const file = path.join(makeDir(), 'not-a-folder');
  fs.writeFileSync(file, '');
  assert.throws(() => addon.initializeScreenshotCore(file, 'u', 'm', false),
    (e) => e.constructor === Error && e.message.startsWith('initializeScreenshotCore: '));
});

test('the test hooks stay closed without NORVA_ALLOW_TEST_THROW', () => {
  assert.throws(() => addon.__norvaTestThrow('std'), { message: '__norvaTestThrow is disabled; set NORVA_ALLOW_TEST_THROW=1' });
});

test('capture failures are reported under the boundary "capture"; argument errors are not', () => {
  const { instanceDir, readEvents, summarize } = require('../napi_guards/probe_support');
  control.reset();
  const { core, dataDir } = initialize(addon);
  assert.throws(() => core.capture({ sourceType: 'Window' }), TypeError);
  assert.throws(() => core.capture({ maxWidth: 0 }), /maxWidth must be positive/);
  const events = readEvents(instanceDir(dataDir)).map(summarize);
  assert.deepStrictEqual(events.map((e) => [e.type, e.boundary, e.what]), [
    ['std::invalid_argument', 'capture', 'CaptureConfig: maxWidth must be positive'],
  ]);
  addon.uninitializeScreenshotCore();
});
