'use strict';
// Monitors against the ends of their world, each in a child process of its own: collected while
// started, the process or a worker ending under a started monitor, the module's record going away or
// being replaced under one. Every child must end by itself with status 0.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { makeDataDir, readEvents } = require('../support/reports');
const { controlPath, deviceWatchPath, runChild } = require('./support');
const { terminateWorkers } = require('../support/terminate_workers');
const { childResult } = require('../support/child_result');

// The child's own setup: one capture device, the module initialized on `dataDir`.
function preamble(dataDir, disableSentry = true) {
  return `
    control.reset({ machine: 'empty' });
    control.addDevice({ uid: 'mic', name: 'Mic', input: { channels: 1 } });
    control.setDefaultInput({ uid: 'mic' });
    control.flushNotifications();
    const baseListeners = control.counters().listeners;
    dw.initializeAudioMonitor(${JSON.stringify(dataDir)}, '', '', false, '1.0', ${disableSentry});
    const report = (result) => console.log('result ' + JSON.stringify(result));
  `;
}


test('a started monitor collected while events are queued: no crash, and the process ends by itself', () => {
  const result = childResult(
    runChild(`
      ${preamble(makeDataDir())}
      let monitor = new dw.AudioDevicesMonitor('capture');
      let delivered = 0;
      monitor.start(() => {
        delivered += 1;
        if (delivered === 1) {
          // The object goes while the rest of the events are still queued.
          monitor = null;
          global.gc();
        }
      });
      for (let i = 0; i < 5; i++) control.renameDevice({ uid: 'mic', name: 'name ' + i });
      control.flushNotifications();
      process.on('exit', () => report({ delivered, listeners: control.counters().listeners - baseListeners }));
    `),
  );
  assert.ok(result.delivered >= 1, JSON.stringify(result));
  assert.strictEqual(result.listeners, 0);
});

test('the process exits with a monitor still started', () => {
  const result = childResult(
    runChild(`
      ${preamble(makeDataDir())}
      const monitor = new dw.AudioDevicesMonitor('capture');
      monitor.start(() => {});
      for (let i = 0; i < 5; i++) control.renameDevice({ uid: 'mic', name: 'name ' + i });
      report({ exiting: true });
      process.exit(0);
    `),
  );
  assert.deepStrictEqual(result, { exiting: true });
});

test('a worker ends with a monitor still started while devices keep changing', () => {
  const result = childResult(
    runChild(`
      const { Worker } = require('node:worker_threads');
      ${preamble(makeDataDir())}
      function workerMain() {
        const { parentPort, workerData } = require('node:worker_threads');
        // Kept reachable: the monitor is still started when the worker's environment goes.
        globalThis.monitor = new (require(workerData).AudioDevicesMonitor)('capture');
        globalThis.monitor.start(() => parentPort.postMessage('event'));
        parentPort.postMessage('started');
      }
      const worker = new Worker('(' + workerMain + ')()', { eval: true, workerData: deviceWatchPath });
      let events = 0;
      worker.on('message', (message) => {
        if (message === 'started') {
          control.renameDevice({ uid: 'mic', name: 'first' });
          return;
        }
        if (++events > 1) return;
        // Changes keep coming while the worker's environment is torn down.
        for (let i = 0; i < 200; i++) control.renameDevice({ uid: 'mic', name: 'name ' + i });
        worker.terminate().then(() => {
          for (let i = 0; i < 20; i++) control.renameDevice({ uid: 'mic', name: 'after ' + i });
          control.flushNotifications();
          report({ listeners: control.counters().listeners - baseListeners });
        });
      });
    `),
  );
  assert.deepStrictEqual(result, { listeners: 0 });
});

test('workers terminated while they make, list, start and stop monitors: the process lives, no listener stays', () => {
  const working = `(dw, { workerData, busy }) => {
    busy();
    for (let i = 0; ; i++) {
      try {
        dw.initializeAudioMonitor(workerData, '', '', false, '1.0', true);
        const monitor = new dw.AudioDevicesMonitor('capture');
        monitor.listDevices();
        monitor.start(() => {});
        monitor.stop();
        if (i % 5 === 4) dw.uninitializeAudioMonitor();
      } catch (e) {}
    }
  }`;
  const child = terminateWorkers(deviceWatchPath, [{ name: 'working', body: working, when: 'busy', rounds: 15, workerData: makeDataDir() }], {
    prelude: `const control = require(${JSON.stringify(controlPath)}); const baseline = control.counters().listeners;`,
    epilogue: '(control.flushNotifications(), control.counters().listeners - baseline)',
  });
  assert.strictEqual(child.signal, null, child.stderr);
  assert.strictEqual(child.status, 0, child.stderr);
  assert.strictEqual(child.stdout, 'done 0');
});

test('uninitialize stops a running monitor: no event afterwards, and a later start finds no record', () => {
  const result = childResult(
    runChild(`
      ${preamble(makeDataDir())}
      const monitor = new dw.AudioDevicesMonitor('capture');
      let delivered = 0;
      monitor.start(() => { delivered += 1; });
      dw.uninitializeAudioMonitor();
      control.addDevice({ uid: 'usb', input: { channels: 1 } });
      control.renameDevice({ uid: 'mic', name: 'renamed' });
      control.setDefaultInput({ uid: 'usb' });
      control.flushNotifications();
      let startError = null;
      try {
        monitor.start(() => {});
      } catch (error) {
        startError = { name: error.name, message: error.message };
      }
      // Ends by itself: nothing keeps the event loop alive any more.
      process.on('exit', () => report({ delivered, startError, listeners: control.counters().listeners - baseListeners }));
    `),
  );
  assert.deepStrictEqual(result, {
    delivered: 0,
    startError: { name: 'Error', message: 'Global objects not initialized' },
    listeners: 0,
  });
});

test('after a second initialize, a restarted monitor reports through the new reporter', () => {
  const firstDir = makeDataDir();
  const secondDir = makeDataDir();
  const result = childResult(
    runChild(`
      ${preamble(firstDir, false)}
      const monitor = new dw.AudioDevicesMonitor('capture');
      monitor.start(() => {});
      dw.initializeAudioMonitor(${JSON.stringify(secondDir)}, '', '', false, '1.0');
      // The first record went with its reporter; the monitor was stopped before that.
      control.fail({ call: 'AudioObjectAddPropertyListener', status: -50, count: 1 });
      monitor.start(() => {});
      monitor.stop();
      report({ listeners: control.counters().listeners - baseListeners });
    `),
  );
  assert.deepStrictEqual(result, { listeners: 0 });
  const startFailure =
    'DeviceChangeMonitor::start: Failed to add system devices listener OSStatus failed: 0xffffffce, -50';
  const messages = (dataDir) => {
    const base = path.join(dataDir, 'sentry_native_audio');
    return fs.readdirSync(base).flatMap((name) => readEvents(path.join(base, name)).map((event) => event.message));
  };
  assert.deepStrictEqual(messages(secondDir), [startFailure]);
  assert.deepStrictEqual(messages(firstDir), []);
});
