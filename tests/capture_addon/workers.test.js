'use strict';
// The capture addon in worker threads next to the main thread: workers terminated while their
// calls throw or while they record, and what one thread's initialize, uninitialize or end does to
// the recordings of another.
const test = require('node:test');
const assert = require('node:assert');
const { tempDir } = require('../support/temp_dir');
const { terminateWorkers } = require('../support/terminate_workers');
const { capturePath, controlPath, makeDataDir } = require('./support');

// Calls that throw whatever the module's state: bad arguments, and an identifier that is no string.
const kThrowingCalls = `[
  () => capture.createMicrophoneCapture(),
  () => capture.createSystemAudioCapture({ outputDirectory: '', chunkLengthMs: 5 }),
  () => capture.stopOperation(5),
  () => capture.cancelOperation(),
  () => capture.initializeCaptureCore(),
]`;

test('a worker terminated while its calls throw, or while it records, leaves the process running', () => {
  const dataDir = makeDataDir();
  const uninitialized = `(capture, { busy }) => {
    busy();
    for (;;) {
      try { capture.stopOperation('cap-0'); } catch (e) {}
    }
  }`;
  const throwing = `(capture, { workerData, busy }) => {
    capture.initializeCaptureCore(workerData, 'u', '', false, '1', true);
    const calls = ${kThrowingCalls};
    busy();
    for (;;) for (const call of calls) {
      try { call(); } catch (e) {}
    }
  }`;
  // Callbacks keep arriving between the throwing calls until the worker is terminated.
  const recording = `(capture, { workerData, busy }) => {
    capture.initializeCaptureCore(workerData.dataDir, 'u', '', false, '1', true);
    const calls = ${kThrowingCalls};
    let chunks = 0;
    const options = { outputDirectory: workerData.folder, chunkLengthMs: 200, onPower() {}, onComplete() {},
      onDeviceChange() {}, onKeepalive() {}, onError() {}, onChunkReady: () => { if (++chunks === 1) busy(); } };
    capture.createMicrophoneCapture(options);
    capture.createSystemAudioCapture(options);
    const spin = () => {
      for (let i = 0; i < 200; i++) for (const call of calls) {
        try { call(); } catch (e) {}
      }
      setImmediate(spin);
    };
    spin();
  }`;
  const child = terminateWorkers(
    capturePath,
    [
      { name: 'not initialized', body: uninitialized, when: 'busy', rounds: 3 },
      { name: 'throwing calls', body: throwing, when: 'busy', rounds: 3, workerData: dataDir },
      { name: 'online, not initialized', body: uninitialized, when: 'online', rounds: 5 },
      { name: 'online, throwing calls', body: throwing, when: 'online', rounds: 5, workerData: dataDir },
      { name: 'recording', body: recording, when: 'busy', rounds: 3, workerData: { dataDir, folder: tempDir() } },
    ],
    {
      prelude: `const control = require(${JSON.stringify(controlPath)}); const baseline = control.counters();`,
      // Every recording of the terminated workers was ended with its environment.
      epilogue: 'JSON.stringify(control.counters()) === JSON.stringify(baseline)',
    },
  );
  assert.strictEqual(child.signal, null, child.stderr);
  assert.strictEqual(child.status, 0, child.stderr);
  assert.strictEqual(child.stdout, 'done true');
});
