'use strict';
// The device monitor addon's module: its exports and the initializer/uninitializer pair.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { makeDataDir, instanceDir, readEvents } = require('../support/reports');
const { deviceWatchPath, runChild } = require('./support');

const dw = require(deviceWatchPath);
const notInitialized = { name: 'Error', message: 'Global objects not initialized' };

// Runs first: nothing is initialized yet in this process.
test('uninitializing before any initialization returns true and changes nothing', () => {
  assert.strictEqual(dw.uninitializeAudioMonitor(), true);
  assert.strictEqual(dw.uninitializeAudioMonitor('ignored', 1), true);
  assert.throws(() => new dw.AudioDevicesMonitor('capture'), notInitialized);
});

test('the exports, in order', () => {
  assert.deepStrictEqual(Object.keys(dw), [
    'AudioDevicesMonitor',
    'initializeAudioMonitor',
    '__norvaTestThrow',
    '__norvaTestFlushReports',
    'uninitializeAudioMonitor',
  ]);
});

test('the initializer checks its arguments before doing anything', () => {
  const dataDir = makeDataDir();
  const signature = {
    name: 'TypeError',
    message:
      'Expected (filesPath: string, userEmail: string, moduleDir: string, logToStdout: boolean, ' +
      'appVersion: string, [disableSentry: boolean])',
  };
  const cases = [
    [],
    [dataDir, '', '', false],
    [dataDir, '', '', 'false', '1.0'],
    [42, '', '', false, '1.0'],
    [dataDir, null, '', false, '1.0'],
    [dataDir, '', undefined, false, '1.0'],
    [dataDir, '', '', false, 1],
    [dataDir, '', '', false, '1.0', 'true'],
    [dataDir, '', '', false, '1.0', 1],
    [dataDir, '', '', false, '1.0', null],
  ];
  for (const args of cases) assert.throws(() => dw.initializeAudioMonitor(...args), signature, JSON.stringify(args));
  // A NUL would cut the path short at the system call: the folder before it must not be made.
  for (const [args, name] of [
    [[`${dataDir}\u0000x`, '', '', false, '1.0'], 'filesPath'],
    [[dataDir, '', '/opt\u0000x', false, '1.0'], 'moduleDir'],
  ]) {
    assert.throws(() => dw.initializeAudioMonitor(...args),
      { name: 'TypeError', message: `The argument '${name}' must be a string without null bytes` }, name);
  }
  assert.ok(!fs.existsSync(dataDir), 'nothing was set up');
  assert.throws(() => new dw.AudioDevicesMonitor('capture'), notInitialized);
});

test('a failure while setting up leaves through the guard with the export name', () => {
  const dataDir = makeDataDir();
  fs.mkdirSync(path.dirname(dataDir), { recursive: true });
  fs.writeFileSync(dataDir, 'a file where the data folder belongs');
  assert.throws(() => dw.initializeAudioMonitor(dataDir, '', '', false, '1.0'), (error) => {
    assert.strictEqual(error.constructor, Error);
    assert.match(error.message, /^initializeAudioMonitor: .*(Not a directory|File exists)/);
    return true;
  });
});

test('a sixth argument left undefined leaves the reporter on', () => {
  const dataDir = makeDataDir();
  assert.strictEqual(dw.initializeAudioMonitor(dataDir, 'me@example.com', '', false, '2.0', undefined), true);
  const instance = instanceDir(dataDir);
  // Boundary reports reach this reporter.
  process.env.NORVA_ALLOW_TEST_THROW = '1';
  assert.throws(() => dw.__norvaTestThrow('std'), { message: /^__norvaTestThrow: deliberate/ });
  delete process.env.NORVA_ALLOW_TEST_THROW;
  const events = readEvents(instance);
  assert.strictEqual(events.length, 1);
  assert.strictEqual(events[0].exception.values[0].value, '__norvaTestThrow');
  assert.strictEqual(events[0].release, '2.0');
  assert.strictEqual(dw.uninitializeAudioMonitor(), true);
  assert.ok(!fs.existsSync(path.join(instance, '.norva_lock')), 'the reporter let its folder go');
  assert.throws(() => new dw.AudioDevicesMonitor('capture'), notInitialized);
});

test('initialize, uninitialize, initialize again works', () => {
  const first = makeDataDir();
  const second = makeDataDir();
  assert.strictEqual(dw.initializeAudioMonitor(first, '', '', false, '1.0'), true);
  assert.strictEqual(dw.uninitializeAudioMonitor(), true);
  assert.throws(() => new dw.AudioDevicesMonitor('input'), notInitialized);
  assert.strictEqual(dw.initializeAudioMonitor(second, '', '', false, '1.0'), true);
  assert.ok(instanceDir(second));
  assert.ok(Array.isArray(new dw.AudioDevicesMonitor('input').listDevices()));
  assert.strictEqual(dw.uninitializeAudioMonitor(), true);
});

test('disableSentry: logged, no reporting folder, and monitors can still be made', () => {
  const dataDir = makeDataDir();
  const child = runChild(`
    const ok = dw.initializeAudioMonitor(${JSON.stringify(dataDir)}, '', '', true, '1.0', true);
    const monitor = new dw.AudioDevicesMonitor('capture');
    console.log(JSON.stringify({ ok, devices: monitor.listDevices().length }));
  `);
  assert.strictEqual(child.status, 0, child.stderr);
  const lines = child.stdout.split('\n');
  assert.ok(lines.includes(JSON.stringify({ ok: true, devices: 1 })), child.stdout);
  const logged = / INFO \[audiosession\] Sentry disabled via disableSentry=true$/;
  assert.ok(lines.some((line) => logged.test(line)), child.stdout);
  const logFile = fs.readFileSync(path.join(dataDir, 'logs', 'norva_audio.log'), 'utf8');
  assert.ok(logFile.split('\n').some((line) => logged.test(line)), logFile);
  assert.ok(!fs.existsSync(path.join(dataDir, 'sentry_native_audio')));
});
