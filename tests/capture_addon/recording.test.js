'use strict';
// Recordings end to end on the simulated machine: the microphone and what other applications play,
// chunk by chunk, with levels, device changes, keep-alives and errors, until stop, cancel or
// uninitialize; the machine is left as it was found.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { tempDir } = require('../support/temp_dir');
const {
  capturePath, controlPath, Recording, initialize, readLog, assertChunksOnceAndComplete, runChild, resultOf, smallDisk,
} = require('./support');

const capture = require(capturePath);
const control = require(controlPath);

let dataDir;
let baseline;

test.beforeEach(() => {
  control.reset({ machine: 'default' });
  control.addDevice({ uid: 'usb', name: 'USB Mic', input: { channels: 2 }, signal: { kind: 'sine', frequency: 300, amplitude: 0.5 } });
  control.addDevice({ uid: 'spk2', name: 'Desk Speakers', output: { channels: 2 } });
  control.setOtherAppAudio({ signal: { kind: 'sine', frequency: 1000, amplitude: 0.5 } });
  control.flushNotifications();
  baseline = control.counters();
  dataDir = initialize(capture);
});

test.afterEach(() => {
  capture.uninitializeCaptureCore();
  // Every unit, IOProc, listener, tap and aggregate device of the recordings is gone.
  assert.deepStrictEqual(control.counters(), baseline);
});

function start(kind, options) {
  const recording = new Recording();
  const create = kind === 'mic' ? capture.createMicrophoneCapture : capture.createSystemAudioCapture;
  recording.id = create({ chunkLengthMs: 300, ...recording.callbacks, ...options }).operationId;
  return recording;
}

test('the microphone and system audio side by side: chunks once and whole, levels, one completion each', async () => {
  const folder = tempDir();
  const mic = start('mic', { outputDirectory: folder });
  const system = start('system', { outputDirectory: folder });
  await Promise.all([mic.untilCount('onChunkReady', 3), system.untilCount('onChunkReady', 3)]);
  assert.strictEqual(capture.stopOperation(mic.id), true);
  assert.strictEqual(capture.stopOperation(system.id), true);
  await Promise.all([mic.completed(), system.completed()]);

  for (const [recording, kind] of [[mic, 'mic'], [system, 'system']]) {
    assertChunksOnceAndComplete(recording, folder, kind);
    assert.strictEqual(recording.calls.at(-1).name, 'onComplete', 'onComplete comes last');
    assert.deepStrictEqual(recording.of('onComplete'), [[recording.id]]);
    assert.deepStrictEqual(recording.of('onError'), []);
    // Levels of a tone, in dB below full scale, for this operation.
    const levels = recording.of('onPower');
    assert.ok(levels.length > 0);
    for (const [id, level] of levels) assert.ok(id === recording.id && level <= 0, `${id} ${level}`);
    assert.ok(levels.some(([, level]) => level > -30), JSON.stringify(levels.slice(0, 5)));
  }
  // The chunks hold what was played: a 1 kHz tone for the system audio is not silence.
  const [, loud] = system.of('onChunkReady').at(-2);
  const samples = fs.readFileSync(loud).subarray(44);
  let peak = 0;
  for (let i = 0; i + 1 < samples.length; i += 2) peak = Math.max(peak, Math.abs(samples.readInt16LE(i)));
  assert.ok(peak > 8000, `peak ${peak}`);
});

test('cancel and uninitialize end a recording like stop: the last chunk, then onComplete', async () => {
  const folder = tempDir();
  fs.mkdirSync(path.join(folder, 'a'));
  fs.mkdirSync(path.join(folder, 'b'));
  const cancelled = start('mic', { outputDirectory: path.join(folder, 'a') });
  const dropped = start('system', { outputDirectory: path.join(folder, 'b') });
  await Promise.all([cancelled.untilCount('onChunkReady', 2), dropped.untilCount('onChunkReady', 2)]);
  assert.strictEqual(capture.cancelOperation(cancelled.id), true);
  capture.uninitializeCaptureCore();
  await Promise.all([cancelled.completed(), dropped.completed()]);
  assertChunksOnceAndComplete(cancelled, path.join(folder, 'a'), 'mic');
  assertChunksOnceAndComplete(dropped, path.join(folder, 'b'), 'system');
  assert.match(readLog(dataDir), new RegExp(`cancelOperation ${cancelled.id}\n`));
});

test('device changes: an unplugged microphone falls back to the default, a new default output is followed', async () => {
  const folder = tempDir();
  const mic = start('mic', { outputDirectory: folder, deviceId: 'usb' });
  const system = start('system', { outputDirectory: folder });
  await Promise.all([mic.untilCount('onChunkReady', 2), system.untilCount('onChunkReady', 2)]);
  control.removeDevice({ uid: 'usb' });
  control.setDefaultOutput({ uid: 'spk2' });
  await Promise.all([mic.untilCount('onDeviceChange', 2), system.untilCount('onDeviceChange', 1)]);
  const before = mic.of('onChunkReady').length;
  await mic.untilCount('onChunkReady', before + 2);
  capture.stopOperation(mic.id);
  capture.stopOperation(system.id);
  await Promise.all([mic.completed(), system.completed()]);

  assert.deepStrictEqual(mic.of('onDeviceChange'), [
    [mic.id, 'usb', false, 'usb'],
    [mic.id, '', true, 'BuiltInMicrophoneDevice'],
  ]);
  assert.deepStrictEqual(system.of('onDeviceChange')[0], [system.id, 'spk2', true, 'spk2']);
  assert.deepStrictEqual([...mic.of('onError'), ...system.of('onError')], []);
  assertChunksOnceAndComplete(mic, folder, 'mic');
  assertChunksOnceAndComplete(system, folder, 'system');
});

test('several system-audio recordings: each hears a new default output once', async () => {
  const recordings = [0, 1, 2].map(() => start('system', { outputDirectory: tempDir() }));
  await Promise.all(recordings.map((r) => r.untilCount('onChunkReady', 1)));
  control.setDefaultOutput({ uid: 'spk2' });
  // Every listener has run: what they posted is queued before the onComplete that the stops post.
  control.flushNotifications();
  for (const r of recordings) assert.strictEqual(capture.stopOperation(r.id), true);
  await Promise.all(recordings.map((r) => r.completed()));
  for (const r of recordings) {
    assert.deepStrictEqual(r.of('onDeviceChange'), [[r.id, 'spk2', true, 'spk2']]);
    assert.deepStrictEqual(r.of('onError'), []);
  }
});

// Polls (the set-up shows only on the machine) until done() holds; the test's time-out ends a stall.
async function until(done) {
  while (!done()) await new Promise((resolve) => setTimeout(resolve, 5));
}

test('stop, cancel or uninitialize while the tap set-up retries: nothing but onComplete follows', async () => {
  for (const end of ['stopOperation', 'cancelOperation', 'uninitializeCaptureCore']) {
    // The aggregate device is never made: the set-up keeps its tap and retries for seconds.
    control.fail({ call: 'AudioHardwareCreateAggregateDevice', status: 0x77686174, count: -1 });
    const system = start('system', { outputDirectory: tempDir() });
    await until(() => control.counters().taps > baseline.taps);
    assert.strictEqual(capture[end](system.id), true, end);
    await system.completed();
    assert.deepStrictEqual(system.calls.map((c) => c.name), ['onComplete'], end);
    control.clearFailures();
    if (end === 'uninitializeCaptureCore') initialize(capture, dataDir);
  }
  // The set-ups ended with their recordings and left nothing behind.
  await until(() => control.counters().taps === baseline.taps);
});

test('the default microphone changes under a recording that follows it', async () => {
  const folder = tempDir();
  const mic = start('mic', { outputDirectory: folder });
  await mic.untilCount('onChunkReady', 1);
  control.setDefaultInput({ uid: 'usb' });
  await mic.untilCount('onDeviceChange', 2);
  capture.stopOperation(mic.id);
  await mic.completed();
  assert.deepStrictEqual(mic.of('onDeviceChange'), [
    [mic.id, '', true, 'BuiltInMicrophoneDevice'],
    [mic.id, '', true, 'usb'],
  ]);
  assertChunksOnceAndComplete(mic, folder, 'mic');
});

test('a quiet system-audio recording sends keep-alives about every five seconds', async () => {
  control.setOtherAppAudio({ signal: { kind: 'silence' } });
  const system = start('system', { outputDirectory: tempDir(), chunkLengthMs: 60000 });
  await system.untilCount('onKeepalive', 1);
  capture.stopOperation(system.id);
  await system.completed();
  assert.deepStrictEqual(system.of('onKeepalive')[0], [system.id]);
  assert.deepStrictEqual(system.of('onChunkReady').length, 1, 'the one chunk, finalized by the stop');
});

test('a tap that delivers nothing through three rebuilds: the watchdog gives up with an error, the recording goes on', async () => {
  control.setRunningSomewhere({ uid: 'BuiltInSpeakerDevice', running: true });
  // A buffer first: the count of rebuilds without one starts at zero whatever ran before.
  const first = start('system', { outputDirectory: tempDir() });
  await first.untilCount('onChunkReady', 1);
  capture.stopOperation(first.id);
  control.stallNewAggregates({ stalled: true });
  const starved = start('system', { outputDirectory: tempDir() });
  await starved.untilCount('onError', 1);
  const message =
    'system audio tap delivered nothing through 3 rebuilds; the watchdog gave up and the recording goes on without system audio';
  assert.deepStrictEqual(starved.of('onError'), [[starved.id, message, false]]);
  // Still recording: keep-alives go on until the stop.
  const keepalives = starved.of('onKeepalive').length;
  await starved.untilCount('onKeepalive', keepalives + 1);
  assert.strictEqual(starved.of('onComplete').length, 0);
  capture.stopOperation(starved.id);
  await starved.completed();
  assert.strictEqual(starved.calls.at(-1).name, 'onComplete');
  assert.strictEqual(starved.of('onError').length, 1);
});

test('a full disk ends the recording with a fatal error, and the chunks written are whole', () => {
  const folder = tempDir();
  const disk = smallDisk(folder, 64 * 1024);
  try {
    const result = resultOf(runChild(`
      const calls = [];
      capture.initializeCaptureCore(dataDir, 'u', '', false, '1', true);
      const folder = ${JSON.stringify(folder)};
      const on = (name) => (...args) => calls.push([name, ...args]);
      const { operationId } = capture.createMicrophoneCapture({ outputDirectory: folder, chunkLengthMs: 500,
        onChunkReady: on('chunk'), onError: on('error'), onComplete: () => {
          capture.stopOperation(operationId);
          capture.uninitializeCaptureCore();
          report({ operationId, calls });
        } });
    `, { env: disk.env }));
    // The failure ends the run; finalizing the last chunk on the full disk may fail too, not fatally.
    const errors = result.calls.filter(([name]) => name === 'error').map(([, ...args]) => args);
    const fatal = errors.filter(([, , isFatal]) => isFatal);
    assert.deepStrictEqual(fatal, [[result.operationId, 'pipeline failed mid-capture: disk-full (code=512)', true]]);
    for (const [, message] of errors) assert.match(message, /disk-full|No space left on device/);
    const chunks = result.calls.filter(([name]) => name === 'chunk').map(([, , file]) => path.basename(file));
    for (const name of chunks) {
      const bytes = fs.readFileSync(path.join(folder, name));
      assert.strictEqual(bytes.readUInt32LE(40), bytes.length - 44, name);
    }
  } finally {
    disk.release();
  }
});

test('re-entrant callbacks: recordings stopped, cancelled and the module set up again from inside their callbacks', () => {
  const folder = tempDir();
  const result = resultOf(runChild(`
    const events = [];
    capture.initializeCaptureCore(dataDir, 'u', '', false, '1', true);
    const options = { outputDirectory: ${JSON.stringify(folder)}, chunkLengthMs: 200, onPower() {}, onDeviceChange() {} };
    let mic = null;
    let system = null;
    mic = capture.createMicrophoneCapture({ ...options,
      onChunkReady: () => { if (!events.includes('mic stopped')) events.push(capture.stopOperation(mic.operationId) && 'mic stopped'); },
      onComplete: () => {
        events.push('mic complete');
        system = capture.createSystemAudioCapture({ ...options,
          onChunkReady: () => { if (!events.includes('system cancelled')) events.push(capture.cancelOperation(system.operationId) && 'system cancelled'); },
          onComplete: () => {
            events.push('system complete');
            events.push(capture.uninitializeCaptureCore() && capture.initializeCaptureCore(dataDir, 'u', '', false, '1', true) &&
              capture.uninitializeCaptureCore() && 'set up again');
          } });
      } });
    process.on('exit', () => report(events));
  `));
  assert.deepStrictEqual(result, ['mic stopped', 'mic complete', 'system cancelled', 'system complete', 'set up again']);
});

test('a process that exits while recording, without uninitializing, ends with status 0', () => {
  for (const exit of ['process.exit(0)', 'setImmediate(() => process.exit(0))']) {
    const folder = tempDir();
    const child = runChild(`
      capture.initializeCaptureCore(dataDir, 'u', '', false, '1', true);
      const options = { outputDirectory: ${JSON.stringify(folder)}, chunkLengthMs: 200, onChunkReady() {}, onPower() {},
        onDeviceChange() {}, onKeepalive() {}, onComplete() {} };
      capture.createMicrophoneCapture(options);
      let chunks = 0;
      capture.createSystemAudioCapture({ ...options, onChunkReady: () => { if (++chunks === 2) ${exit}; } });
    `);
    assert.strictEqual(child.signal, null, child.stderr);
    assert.strictEqual(child.status, 0, child.stderr);
    assert.match(readLog(child.dataDir), /Capture core uninitializing\n/, 'the exit ran the uninitialize sequence');
  }
});

test('a worker that records ends while its operations run: its environment uninitializes the module', () => {
  const folder = tempDir();
  const result = resultOf(runChild(`
    const { Worker } = require('node:worker_threads');
    const baseline = control.counters();
    function workerMain() {
      const { parentPort, workerData } = require('node:worker_threads');
      const capture = require(workerData.capturePath);
      capture.initializeCaptureCore(workerData.dataDir, 'u', '', false, '1', true);
      const options = { outputDirectory: workerData.folder, chunkLengthMs: 200, onPower() {}, onComplete() {},
        onChunkReady: () => parentPort.postMessage('chunk') };
      capture.createMicrophoneCapture(options);
      capture.createSystemAudioCapture(options);
    }
    const worker = new Worker('(' + workerMain + ')()', { eval: true,
      workerData: { capturePath: ${JSON.stringify(capturePath)}, dataDir, folder: ${JSON.stringify(folder)} } });
    let chunks = 0;
    worker.on('message', () => {
      if (++chunks !== 2) return;
      worker.terminate().then(() => {
        // The module is free again for this thread.
        capture.initializeCaptureCore(dataDir, 'u', '', false, '1', true);
        capture.uninitializeCaptureCore();
        report({ counters: JSON.stringify(control.counters()) === JSON.stringify(baseline) });
      });
    });
  `));
  assert.deepStrictEqual(result, { counters: true });
});
