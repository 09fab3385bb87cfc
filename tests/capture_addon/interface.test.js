'use strict';
// The JavaScript interface: exports, argument checks with their exact errors, identifiers, the
// module's life cycle, and the permission functions.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { tempDir } = require('../support/temp_dir');
const {
  capturePath, controlPath, kNotInitialized, Recording, initialize, readLog, runChild, resultOf, makeDataDir,
} = require('./support');

const capture = require(capturePath);
const control = require(controlPath);

const kInitExpected =
  'Expected (filesPath: string, userEmail: string, moduleDir: string, logToStdout: boolean, appVersion: string, [disableSentry: boolean])';

test('exports, in order, each under its own name', () => {
  const names = [
    'initializeCaptureCore', '__norvaTestThrow', '__norvaTestFlushReports', 'createSystemAudioCapture',
    'createMicrophoneCapture', 'stopOperation', 'cancelOperation', 'uninitializeCaptureCore', 'hasMicPermission',
    'requestMicPermission', 'checkSystemAudioPermission',
  ];
  assert.deepStrictEqual(Object.keys(capture), names);
  for (const name of names) assert.strictEqual(capture[name].name, name);
});

test('before initialize: the recording exports throw, the permission exports work', async () => {
  capture.uninitializeCaptureCore();
  const options = { outputDirectory: tempDir(), chunkLengthMs: 1000 };
  for (const [name, args] of [
    ['createSystemAudioCapture', [options]],
    ['createMicrophoneCapture', [options]],
    ['createMicrophoneCapture', []],
    ['stopOperation', ['cap-0']],
    ['cancelOperation', [5]],
  ]) {
    assert.throws(() => capture[name](...args), (e) => e.constructor === Error && e.message === kNotInitialized, name);
  }
  assert.strictEqual(capture.hasMicPermission(), 'granted');
  assert.strictEqual(await capture.checkSystemAudioPermission(), 'unknown');
});

test('the initializer refuses arguments of the wrong shape and sets nothing up', () => {
  const dataDir = makeDataDir();
  for (const args of [
    [dataDir, 'u', '', false],
    [dataDir, 'u', '', 1, '1.0'],
    [dataDir, 'u', 5, false, '1.0'],
    [dataDir, 'u', '', false, '1.0', 'yes'],
    [dataDir, 'u', '', false, '1.0', 1],
    [],
  ]) {
    assert.throws(() => capture.initializeCaptureCore(...args), (e) => e instanceof TypeError && e.message === kInitExpected,
      JSON.stringify(args));
  }
  // A NUL would cut the path short at the system call: the folder before it must not be made.
  for (const [args, name] of [
    [[`${dataDir}\u0000x`, 'u', '', false, '1.0'], 'filesPath'],
    [[dataDir, 'u', '/opt\u0000x', false, '1.0'], 'moduleDir'],
  ]) {
    assert.throws(() => capture.initializeCaptureCore(...args),
      { name: 'TypeError', message: `The argument '${name}' must be a string without null bytes` }, name);
  }
  assert.strictEqual(fs.existsSync(dataDir), false, 'no log folder made');
  assert.throws(() => capture.createMicrophoneCapture({ outputDirectory: dataDir, chunkLengthMs: 1 }), { message: kNotInitialized });
});

test('the start line, and a sixth argument left undefined counts as false', () => {
  const child = runChild(`
    process.env.NORVA_CAPTURE_VERBOSE = '1';
    capture.initializeCaptureCore(dataDir, 'u', '/opt/norva', false, '2.4.1', undefined);
    capture.uninitializeCaptureCore();
    report(true);
  `);
  resultOf(child);
  const log = readLog(child.dataDir);
  assert.match(log, new RegExp(
    `INFO \\[capture\\] Capture core initializing, filesPath=${child.dataDir}, moduleDir=/opt/norva, appVersion=2\\.4\\.1, ` +
    'disableSentry=false, verboseAudio=true\n'));
  assert.match(log, /Capture core initialized successfully\n[^]*Capture core uninitializing\n/);
  assert.ok(fs.existsSync(path.join(child.dataDir, 'sentry_native_audio')), 'the reporter was set up');
});

test('bad options: the exact error, null, and no operation or callback left behind', () => {
  const dataDir = initialize(capture);
  const folder = tempDir();
  const fn = () => {};
  const kShape = 'Expected ({ outputDirectory, chunkLengthMs, [deviceId], [on*] })';
  const kRequired = 'outputDirectory (string) and chunkLengthMs (number) are required';
  const cases = [
    [[], TypeError, kShape],
    [['dir'], TypeError, kShape],
    [[null], TypeError, kShape],
    [[{ chunkLengthMs: 1000, onComplete: fn }], TypeError, kRequired],
    [[{ outputDirectory: folder, chunkLengthMs: '2000', onComplete: fn }], TypeError, kRequired],
    [[{ outputDirectory: 7, chunkLengthMs: 2000 }], TypeError, kRequired],
    [[{ outputDirectory: folder, chunkLengthMs: 0, onComplete: fn }], RangeError, 'chunkLengthMs must be > 0'],
    [[{ outputDirectory: folder, chunkLengthMs: -5 }], RangeError, 'chunkLengthMs must be > 0'],
    [[{ outputDirectory: folder, chunkLengthMs: 0.5 }], RangeError, 'chunkLengthMs must be > 0'],
    [[{ outputDirectory: folder, chunkLengthMs: NaN }], RangeError, 'chunkLengthMs must be > 0'],
    [[{ outputDirectory: '', chunkLengthMs: 0 }], RangeError, 'chunkLengthMs must be > 0'],
    [[{ outputDirectory: '', chunkLengthMs: 1000, onComplete: fn }], TypeError, 'outputDirectory must not be empty'],
    // Beyond 32 bits a length is refused, never wrapped into a small one (2^32 + 1000 would be 1000).
    [[{ outputDirectory: folder, chunkLengthMs: 2 ** 32 + 1000, onComplete: fn }], RangeError,
      'chunkLengthMs must be at most 2147483647'],
    [[{ outputDirectory: folder, chunkLengthMs: -(2 ** 32) + 1000 }], RangeError, 'chunkLengthMs must be > 0'],
    [[{ outputDirectory: folder, chunkLengthMs: 2 ** 31, onComplete: fn }], RangeError,
      'chunkLengthMs must be at most 2147483647'],
    [[{ outputDirectory: folder, chunkLengthMs: Infinity, onComplete: fn }], RangeError,
      'chunkLengthMs must be at most 2147483647'],
    [[{ outputDirectory: '', chunkLengthMs: Infinity }], RangeError, 'chunkLengthMs must be at most 2147483647'],
    [[{ outputDirectory: folder, chunkLengthMs: -Infinity }], RangeError, 'chunkLengthMs must be > 0'],
    // A NUL would cut the folder's name short: the recording would go into another folder.
    [[{ outputDirectory: `${folder}/rec\u0000x`, chunkLengthMs: 1000, onComplete: fn }], TypeError,
      "The argument 'options.outputDirectory' must be a string without null bytes"],
  ];
  for (const name of ['createSystemAudioCapture', 'createMicrophoneCapture']) {
    for (const [args, type, message] of cases) {
      assert.throws(() => capture[name](...args), (e) => e.constructor === type && e.message === message,
        `${name}(${JSON.stringify(args)})`);
    }
  }
  for (const name of ['stopOperation', 'cancelOperation']) {
    for (const args of [[], [7], [{ operationId: 'cap-0' }]]) {
      assert.throws(() => capture[name](...args),
        (e) => e instanceof TypeError && e.message === 'Expected (operationId: string)', `${name}(${JSON.stringify(args)})`);
    }
  }
  // A getter that throws while the callbacks are being made: its error, and the functions made
  // before it are released (they would keep the event loop alive).
  const throwing = {
    outputDirectory: folder, chunkLengthMs: 1000, onChunkReady: fn,
    get onPower() { throw new Error('getter failed'); },
  };
  assert.throws(() => capture.createMicrophoneCapture(throwing), { message: 'getter failed' });
  assert.deepStrictEqual(fs.readdirSync(folder), []);
  assert.doesNotMatch(readLog(dataDir), /starting op/);
  capture.uninitializeCaptureCore();
});

test('a failed call leaves no callback keeping the process alive', () => {
  const result = resultOf(runChild(`
    capture.initializeCaptureCore(dataDir, 'u', '', false, '1', true);
    const fn = () => {};
    for (const options of [
      { outputDirectory: '', chunkLengthMs: 5, onComplete: fn },
      { outputDirectory: dataDir, chunkLengthMs: 5, onChunkReady: fn, get onPower() { throw new Error('x'); } },
    ]) {
      try { capture.createMicrophoneCapture(options); } catch (e) { report(e.message); }
    }
  `));
  assert.strictEqual(result, 'outputDirectory must not be empty');
});

test('a worker thread that cannot start: the error, and the operation is gone with its callbacks', () => {
  const { buildDir } = require('../support/paths');
  const flag = path.join(tempDir(), 'no-threads');
  const child = runChild(`
    const fs = require('node:fs');
    capture.initializeCaptureCore(dataDir, 'u', '', false, '1', true);
    const calls = [];
    const options = { outputDirectory: dataDir, chunkLengthMs: 500, onComplete: () => calls.push('complete'),
      onError: (...args) => calls.push(args) };
    fs.writeFileSync(process.env.NORVA_NO_THREAD_FLAG, '');
    let error = null;
    try { capture.createMicrophoneCapture(options); } catch (e) { error = e.message; }
    fs.rmSync(process.env.NORVA_NO_THREAD_FLAG);
    const next = capture.createMicrophoneCapture(options).operationId;
    const stopped = [capture.stopOperation('cap-0'), capture.stopOperation(next)];
    process.on('exit', () => report({ error, next, stopped, calls }));
  `, {
    env: {
      // After a sanitizer's run-time, when the suite runs under one.
      LD_PRELOAD: [process.env.LD_PRELOAD, path.join(buildDir, 'lib', 'libno_thread_preload.so')].filter(Boolean).join(' '),
      NORVA_NO_THREAD_FLAG: flag,
    },
  });
  const result = resultOf(child);
  assert.match(result.error, /^createMicrophoneCapture: Resource temporarily unavailable/);
  assert.deepStrictEqual(result.next, 'cap-1');
  // The failed operation is no longer registered; the process ended by itself.
  assert.deepStrictEqual(result.stopped, [false, true]);
  assert.deepStrictEqual(result.calls, ['complete']);
});

test('identifiers count across both kinds; the result has one property; stop and cancel find each once', async () => {
  const dataDir = initialize(capture);
  const folder = tempDir();
  const recordings = [new Recording(), new Recording(), new Recording()];
  const first = capture.createMicrophoneCapture({ outputDirectory: folder, chunkLengthMs: 2.9, deviceId: 5, onError: 'x', ...recordings[0].callbacks });
  const second = capture.createSystemAudioCapture({ outputDirectory: folder, chunkLengthMs: 1000, ...recordings[1].callbacks });
  const third = capture.createMicrophoneCapture({ outputDirectory: folder, chunkLengthMs: 1000, ...recordings[2].callbacks });
  assert.deepStrictEqual(Object.keys(first), ['operationId']);
  const numbers = [first, second, third].map((r) => Number(/^cap-(\d+)$/.exec(r.operationId)[1]));
  assert.deepStrictEqual(numbers, [numbers[0], numbers[0] + 1, numbers[0] + 2]);

  assert.strictEqual(capture.stopOperation(first.operationId), true);
  assert.strictEqual(capture.stopOperation(first.operationId), false);
  assert.strictEqual(capture.cancelOperation(second.operationId), true);
  assert.strictEqual(capture.cancelOperation(second.operationId), false);
  assert.strictEqual(capture.stopOperation('cap-999999'), false);
  // stopOperation returned before the completion is delivered: it comes once the thread is free.
  assert.strictEqual(recordings[0].of('onComplete').length, 0);
  await recordings[0].completed();
  await recordings[1].completed();
  // deviceId 5 was ignored: the default device; onError 'x' was ignored.
  assert.deepStrictEqual(recordings[0].of('onDeviceChange')[0], [first.operationId, '', true, 'BuiltInMicrophoneDevice']);

  assert.strictEqual(capture.uninitializeCaptureCore(), true);
  await recordings[2].completed();
  assert.strictEqual(capture.uninitializeCaptureCore(), true);
  const log = readLog(dataDir);
  assert.match(log, new RegExp(`createMicrophoneCapture starting op ${first.operationId} dir=${folder} chunkMs=2\n`));
  assert.match(log, new RegExp(`createSystemAudioCapture starting op ${second.operationId} dir=${folder} chunkMs=1000\n`));
  assert.match(log, new RegExp(`WARN.*stopOperation: no such operation ${first.operationId}\n`));
  assert.match(log, new RegExp(`WARN.*cancelOperation: no such operation ${second.operationId}\n`));
  assert.throws(() => capture.createMicrophoneCapture({ outputDirectory: folder, chunkLengthMs: 1 }), { message: kNotInitialized });
});

test('a repeated initialize ends the running operations first; the module is ready again', async () => {
  initialize(capture);
  const folder = tempDir();
  const running = new Recording();
  const { operationId } = capture.createSystemAudioCapture({ outputDirectory: folder, chunkLengthMs: 200, ...running.callbacks });
  await running.untilCount('onChunkReady', 1);
  initialize(capture);
  // The earlier engine's operations were cancelled and joined, and are no longer known.
  await running.completed();
  assert.strictEqual(capture.stopOperation(operationId), false);
  const next = new Recording();
  const again = capture.createMicrophoneCapture({ outputDirectory: folder, chunkLengthMs: 200, ...next.callbacks });
  await next.untilCount('onChunkReady', 1);
  assert.strictEqual(capture.stopOperation(again.operationId), true);
  await next.completed();
  capture.uninitializeCaptureCore();
});

test('microphone permission: the status text of every status, and a request asks every time', async () => {
  try {
    for (const [status, text] of [[0, 'not-determined'], [1, 'restricted'], [2, 'denied'], [3, 'granted']]) {
      control.setMicAuthorization({ status });
      assert.strictEqual(capture.hasMicPermission(), text);
    }
    control.setMicAuthorization({ status: 0 });
    control.setMicRequestAnswer({ granted: false });
    control.setMicRequestDelay({ milliseconds: 50 });
    const asked = control.micRequestCount();
    const first = capture.requestMicPermission();
    const second = capture.requestMicPermission();
    assert.ok(first instanceof Promise && first !== second);
    assert.deepStrictEqual(await Promise.all([first, second]), ['denied', 'denied']);
    // The refusal is kept; a request after a grant in the settings still asks, and is answered.
    assert.strictEqual(capture.hasMicPermission(), 'denied');
    control.setMicAuthorization({ status: 3 });
    assert.strictEqual(await capture.requestMicPermission(), 'granted');
    assert.strictEqual(control.micRequestCount() - asked, 3);
  } finally {
    control.reset({ machine: 'default' });
  }
});

test('a pending microphone request does not outlive a worker that ends', () => {
  const result = resultOf(runChild(`
    const { Worker } = require('node:worker_threads');
    control.setMicRequestDelay({ milliseconds: 300 });
    const worker = new Worker(
      'require(' + JSON.stringify(${JSON.stringify(capturePath)}) + ').requestMicPermission(); ' +
      'require("node:worker_threads").parentPort.postMessage("asked")', { eval: true });
    worker.on('message', () => worker.terminate().then(() => setTimeout(() => report(control.micRequestCount()), 500)));
  `));
  assert.strictEqual(result, 1);
});

test('checkSystemAudioPermission resolves, never rejects, and outlives an uninitialize', async () => {
  initialize(capture);
  const probe = capture.checkSystemAudioPermission();
  capture.uninitializeCaptureCore();
  assert.ok(['granted', 'denied', 'unknown'].includes(await probe));
  initialize(capture);
  control.setTapPermission({ granted: false });
  try {
    assert.strictEqual(await capture.checkSystemAudioPermission(), 'denied');
    control.setTapPermission({ granted: true });
    assert.strictEqual(await capture.checkSystemAudioPermission(), 'granted');
  } finally {
    control.reset({ machine: 'default' });
    capture.uninitializeCaptureCore();
  }
});

test('a probe that fails resolves "unknown" and logs why', () => {
  // In a child: the log is read once the process has ended and flushed it.
  const child = runChild(`
    capture.initializeCaptureCore(dataDir, 'u', '', false, '1', true);
    control.fail({ call: 'AudioHardwareCreateProcessTap', status: 1852797029, count: -1 });
    capture.checkSystemAudioPermission().then((verdict) => { capture.uninitializeCaptureCore(); report(verdict); });
  `);
  assert.strictEqual(resultOf(child), 'unknown');
  assert.match(readLog(child.dataDir),
    /ERROR \[capture\] \[SystemAudioPermission\] probe threw: Failed to create process tap OSStatus failed: 0x6e6f7065, 1852797029\n/);
});

test('with logToStdout false nothing reaches standard output: no levels without onPower, no probe lines', () => {
  // The host's standard output is its own; with true, the levels and the probe's line are printed there.
  const body = (logToStdout) => `
    capture.initializeCaptureCore(dataDir, 'u', '', ${logToStdout}, '1', true);
    const folder = require('node:path').join(dataDir, 'chunks');
    const ids = [capture.createMicrophoneCapture({ outputDirectory: folder, chunkLengthMs: 1000 }),
      capture.createSystemAudioCapture({ outputDirectory: folder, chunkLengthMs: 1000 })].map((r) => r.operationId);
    setTimeout(async () => {
      for (const id of ids) capture.stopOperation(id);
      const verdict = await capture.checkSystemAudioPermission();
      capture.uninitializeCaptureCore();
      process.stderr.write('verdict ' + verdict + '\\n');
    }, 800);
  `;
  const frameLine = /SilentFrameSinkBase initialized with frame size: \d+ samples for 10 ms frames\./;

  const quiet = runChild(body(false));
  assert.strictEqual(quiet.status, 0, quiet.stderr);
  assert.match(quiet.stderr, /verdict granted/);
  assert.strictEqual(quiet.stdout, '');
  const log = readLog(quiet.dataDir);
  assert.match(log, new RegExp(`INFO \\[capture\\] ${frameLine.source}\n`));
  assert.doesNotMatch(log, /POWER: /);

  const loud = runChild(body(true));
  assert.strictEqual(loud.status, 0, loud.stderr);
  const lines = loud.stdout.split('\n');
  // Both recordings' meters, about ten lines a second each.
  assert.ok(lines.filter((l) => /^POWER: -?\d/.test(l)).length >= 8, loud.stdout);
  assert.strictEqual(lines.filter((l) => new RegExp(`^${frameLine.source}$`).test(l)).length, 1, loud.stdout);
});
