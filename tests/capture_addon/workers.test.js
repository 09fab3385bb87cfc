'use strict';
// The capture addon in worker threads next to the main thread: workers terminated while their
// calls throw or while they record, and what one thread's initialize, uninitialize or end does to
// the recordings of another.
const test = require('node:test');
const assert = require('node:assert');
const { tempDir } = require('../support/temp_dir');
const { terminateWorkers } = require('../support/terminate_workers');
const { capturePath, controlPath, kNotInitialized, makeDataDir, runChild, resultOf } = require('./support');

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
  // Every call that makes an object, a promise, a recording or its callbacks, termination landing
  // anywhere in them.
  const working = `(capture, { workerData, busy }) => {
    busy();
    const options = { outputDirectory: workerData.folder, chunkLengthMs: 200, onChunkReady() {}, onPower() {},
      onComplete() {} };
    for (let i = 0; ; i++) {
      try {
        capture.initializeCaptureCore(workerData.dataDir, 'u', '', false, '1', true);
        capture.hasMicPermission();
        capture.stopOperation(capture.createMicrophoneCapture(options).operationId);
        capture.cancelOperation(capture.createSystemAudioCapture(options).operationId);
        if (i % 5 === 4) capture.uninitializeCaptureCore();
      } catch (e) {}
    }
  }`;
  const child = terminateWorkers(
    capturePath,
    [
      { name: 'not initialized', body: uninitialized, when: 'busy', rounds: 3 },
      { name: 'throwing calls', body: throwing, when: 'busy', rounds: 3, workerData: dataDir },
      { name: 'online, not initialized', body: uninitialized, when: 'online', rounds: 5 },
      { name: 'online, throwing calls', body: throwing, when: 'online', rounds: 5, workerData: dataDir },
      { name: 'recording', body: recording, when: 'busy', rounds: 3, workerData: { dataDir, folder: tempDir() } },
      { name: 'working calls', body: working, when: 'busy', rounds: 10, workerData: { dataDir, folder: tempDir() } },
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

test('a worker terminated while it asks for the system-audio permission leaves the process running', () => {
  const probing = `(capture, { workerData, busy }) => {
    capture.initializeCaptureCore(workerData, 'u', '', false, '1', true);
    busy();
    for (;;) capture.checkSystemAudioPermission();
  }`;
  const child = terminateWorkers(capturePath, [{ name: 'probing', body: probing, when: 'busy', rounds: 20, workerData: makeDataDir() }], {
    // A probe that cannot make its tap fails at once: a worker's end waits for every probe it started.
    prelude: `require(${JSON.stringify(controlPath)}).fail({ call: 'AudioHardwareCreateProcessTap', status: 1852797029, count: -1 });`,
  });
  assert.strictEqual(child.signal, null, child.stderr);
  assert.strictEqual(child.status, 0, child.stderr);
  assert.strictEqual(child.stdout, 'done null');
});

// The system answers a microphone request whenever the user does, with code of the addon: here
// after the worker that asked has been terminated and, since no other thread loaded the addon, the
// host would have unloaded it.
test('microphone requests answered after their worker was terminated 0 to 5 ms after asking', () => {
  const asking = `(capture, { busy }) => {
    for (let i = 0; i < 10; i++) capture.requestMicPermission();
    busy();
    setInterval(() => {}, 1000);
  }`;
  const child = terminateWorkers(capturePath, [{ name: 'asking', body: asking, when: 'busy', rounds: 20, delayMs: 5 }], {
    prelude: `const control = require(${JSON.stringify(controlPath)});
      control.setMicRequestDelay({ milliseconds: 100 });
      const asked = control.micRequestCount();`,
    // Every answer has come by the time the main thread looks, 300 ms after the last worker ended.
    epilogue: '(Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 300), control.micRequestCount() - asked)',
  });
  assert.strictEqual(child.signal, null, child.stderr);
  assert.strictEqual(child.status, 0, child.stderr);
  assert.strictEqual(child.stdout, 'done 200');
});

// The main thread records; a worker initializes the module and then ends, is terminated, or
// uninitializes. Module state is one per process: an initialize leaves the recordings of other
// threads alone, a thread's end ends only its own, and an uninitialize ends them all but tells the
// other threads' recordings why before their onComplete.
test("another thread's initialize, end or uninitialize and a recording of the main thread", () => {
  const cases = [
    { end: 'ends', goesOn: true },
    { end: 'terminated', goesOn: true },
    { end: 'uninitializes', goesOn: false },
  ];
  for (const { end, goesOn } of cases) {
    const result = resultOf(runChild(`
      const { Worker } = require('node:worker_threads');
      const baseline = control.counters();
      capture.initializeCaptureCore(dataDir, 'u', '', false, '1', true);
      const calls = [];
      let chunksWhenWorkerEnded = null;
      const finish = (stopped) => {
        // Whatever was still queued arrives before this.
        setImmediate(() => report({ calls, stopped, counters: JSON.stringify(control.counters()) === JSON.stringify(baseline) }));
      };
      const settled = () => {
        if (chunksWhenWorkerEnded === null) return;
        const names = calls.map(([name]) => name);
        if (names.includes('complete')) {
          if (${goesOn}) return finish(null);
          let stopped;
          try { stopped = capture.stopOperation(operationId); } catch (e) { stopped = e.message; }
          return finish(stopped);
        }
        if (names.filter((n) => n === 'chunk').length < chunksWhenWorkerEnded + 2) return;
        const stopped = capture.stopOperation(operationId);
        chunksWhenWorkerEnded = null;
        const waitComplete = () => (calls.some(([n]) => n === 'complete') ? finish(stopped) : setImmediate(waitComplete));
        waitComplete();
      };
      const on = (name) => (...args) => { calls.push([name, ...args.slice(1)]); settled(); };
      let worker = null;
      const { operationId } = capture.createMicrophoneCapture({
        outputDirectory: ${JSON.stringify(tempDir())}, chunkLengthMs: 200, onError: on('error'), onComplete: on('complete'),
        onChunkReady: (...args) => {
          on('chunk')(...args);
          if (worker) return;
          worker = new Worker('(' + workerMain + ')()', { eval: true,
            workerData: { capturePath: ${JSON.stringify(capturePath)}, dataDir, end: ${JSON.stringify(end)} } });
          worker.on('message', () => { if (${JSON.stringify(end)} === 'terminated') worker.terminate(); });
          worker.on('exit', () => {
            chunksWhenWorkerEnded = calls.filter(([n]) => n === 'chunk').length;
            settled();
          });
        } });
      function workerMain() {
        const { workerData, parentPort } = require('node:worker_threads');
        const capture = require(workerData.capturePath);
        capture.initializeCaptureCore(workerData.dataDir, 'u', '', false, '1', true);
        if (workerData.end === 'uninitializes') capture.uninitializeCaptureCore();
        parentPort.postMessage('initialized');
        // Kept running until it is terminated.
        if (workerData.end === 'terminated') setInterval(() => {}, 1000);
      }
    `));
    const names = result.calls.map(([name]) => name);
    assert.strictEqual(names.at(-1), 'complete', `${end}: ${names}`);
    assert.strictEqual(names.filter((n) => n === 'complete').length, 1, end);
    assert.ok(result.counters, end);
    if (goesOn) {
      // It went on after the worker had gone, and stopped when the main thread asked.
      assert.deepStrictEqual(result.calls.filter(([name]) => name === 'error'), [], end);
      assert.strictEqual(result.stopped, true, end);
    } else {
      assert.deepStrictEqual(result.calls.filter(([name]) => name !== 'chunk'), [
        ['error', 'recording ended: uninitializeCaptureCore was called from another JavaScript thread', true],
        ['complete'],
      ]);
      assert.strictEqual(result.stopped, kNotInitialized);
    }
  }
});
