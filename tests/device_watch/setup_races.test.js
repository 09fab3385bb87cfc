'use strict';
// initializeAudioMonitor while other threads log and set up: Core Audio's notification thread handling
// device changes of a started monitor, and workers initializing at once. Each in a child process of its
// own, which must end by itself with status 0.
const test = require('node:test');
const assert = require('node:assert');
const { makeDataDir } = require('../support/reports');
const { runChild, controlPath } = require('./support');
const { startTogetherSource } = require('../support/workers');
const { childResult } = require('../support/child_result');

// Child code: a worker that renames the device without pause until stopRenames(); each change is
// logged on the notification thread while a monitor is started.
const renamer = `
  const renamesStop = new Int32Array(new SharedArrayBuffer(4));
  const renamer = new (require('node:worker_threads').Worker)(\`
    const { workerData } = require('node:worker_threads');
    const control = require(workerData.controlPath);
    for (let i = 0; Atomics.load(workerData.renamesStop, 0) === 0; i++) control.renameDevice({ uid: 'mic', name: 'name ' + i });
  \`, { eval: true, workerData: { controlPath: ${JSON.stringify(controlPath)}, renamesStop } });
  const stopRenames = () => new Promise((resolve) => {
    Atomics.store(renamesStop, 0, 1);
    renamer.on('exit', resolve);
  });
`;

// The child's machine: one microphone, the default input.
const oneMicrophone = `
  control.reset({ machine: 'empty' });
  control.addDevice({ uid: 'mic', name: 'Mic', input: { channels: 1 } });
  control.setDefaultInput({ uid: 'mic' });
  control.flushNotifications();
`;

test('a started monitor logs device changes on the notification thread while the module is initialized again', () => {
  const dir = makeDataDir();
  const result = childResult(runChild(`
    ${oneMicrophone}
    const initialize = () => dw.initializeAudioMonitor(${JSON.stringify(dir)}, '', '', false, '1.0', true);
    initialize();
    ${renamer}
    const monitor = new dw.AudioDevicesMonitor('capture');
    for (let i = 0; i < 5000; i++) {
      // Initializing stops the started monitors (they report through the record it replaces).
      monitor.start(() => {});
      initialize();
    }
    stopRenames().then((code) => {
      // The monitor still works afterwards.
      new Promise((resolve) => {
        monitor.start(resolve);
        control.renameDevice({ uid: 'mic', name: 'last' });
      }).then(() => {
        monitor.stop();
        console.log('result ' + JSON.stringify({ renamerExit: code, lastChangeSeen: true }));
      });
    });
  `, {}, 600000));
  assert.deepStrictEqual(result, { renamerExit: 0, lastChangeSeen: true });
});

test('the main thread and two workers initialize and uninitialize at once while their monitors run', () => {
  const dir = makeDataDir();
  const result = childResult(runChild(`
    ${oneMicrophone}
    const rounds = \`
      const dw = require(deviceWatchPath);
      for (let i = 0; i < 100; i++) {
        if (dw.initializeAudioMonitor(dir, '', '', false, '1.0', true) !== true) throw new Error('initializer failed');
        try {
          new dw.AudioDevicesMonitor('capture').start(() => {});
        } catch (e) {
          // Another thread's uninitializer may have come in between.
          if (e.message !== 'Global objects not initialized') throw e;
        }
        if (i % 4 === 3) dw.uninitializeAudioMonitor();
      }
    \`;
    const dir = ${JSON.stringify(dir)};
    ${startTogetherSource}
    ${renamer}
    const workers = startTogether(2, \`
      const { deviceWatchPath, dir } = workerData;
      ready();
      \${rounds}
    \`, { deviceWatchPath, dir });
    eval(rounds);
    Promise.all([workers, stopRenames()]).then(() => {
      dw.uninitializeAudioMonitor();
      console.log('result ' + JSON.stringify({ done: true }));
    }, (e) => { console.error(e); process.exit(1); });
  `, {}, 600000));
  assert.deepStrictEqual(result, { done: true });
});
