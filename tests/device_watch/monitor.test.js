'use strict';
// The AudioDevicesMonitor class end to end: devices changed through the simulated machine's controls
// reach JavaScript as "devicesChanged" events.
const test = require('node:test');
const assert = require('node:assert');
const { makeDataDir } = require('../support/reports');
const { deviceWatchPath, controlPath, EventLog, device, payload, addMic } = require('./support');

const dw = require(deviceWatchPath);
const control = require(controlPath);
assert.strictEqual(dw.initializeAudioMonitor(makeDataDir(), '', '', false, '1.0', true), true);

// A machine with these capture devices ([uid, name] each), the first one the default input. Returns
// the check to run at the end of a test: every listener the test added is gone again.
function machine(...mics) {
  control.reset({ machine: 'empty' });
  for (const [uid, name] of mics) addMic(control, uid, name);
  if (mics.length > 0) control.setDefaultInput({ uid: mics[0][0] });
  control.flushNotifications();
  const listeners = control.counters().listeners;
  return () => {
    control.flushNotifications();
    assert.strictEqual(control.counters().listeners, listeners, 'listeners left behind');
  };
}

// Every notification delivered and every event it queued handed to JavaScript: the events of one
// queue are delivered together, in the loop turn after they were queued.
async function settle() {
  control.flushNotifications();
  await new Promise((resolve) => setImmediate(resolve));
}

const noChanges = { added: [], removed: [], updated: [] };

test('the flow decides what a monitor shows; a wrong flow is a TypeError', () => {
  const done = machine(['mic', 'Mic']);
  control.addDevice({ uid: 'spk', output: { channels: 2 } });
  const flowError = { name: 'TypeError', message: "flow must be 'capture'|'input' or 'render'|'output'" };
  const argumentError = { name: 'TypeError', message: "Expected flow: 'capture' or 'render'" };
  const cases = [
    { args: ['capture'], list: [device('mic', 'Mic', true)] },
    { args: ['input'], list: [device('mic', 'Mic', true)] },
    { args: ['render'], list: [] },
    { args: ['output'], list: [] },
    { args: ['Capture'], error: flowError },
    { args: [1], error: argumentError },
    { args: [], error: argumentError },
  ];
  for (const c of cases) {
    if (c.error) {
      assert.throws(() => new dw.AudioDevicesMonitor(...c.args), c.error, JSON.stringify(c.args));
    } else {
      const list = new dw.AudioDevicesMonitor(...c.args).listDevices();
      assert.strictEqual(JSON.stringify(list), JSON.stringify(c.list), JSON.stringify(c.args));
    }
  }
  assert.throws(() => dw.AudioDevicesMonitor('capture'), {
    name: 'TypeError',
    message: "Class constructors cannot be invoked without 'new'",
  });
  done();
});

test('listDevices lists in identifier order, whatever its flags', () => {
  const done = machine(['1', 'b'], ['2', 'a'], ['0', 'a']);
  const monitor = new dw.AudioDevicesMonitor('capture');
  const expected = JSON.stringify([device('0', 'a'), device('1', 'b', true), device('2', 'a')]);
  for (const args of [[], [true, true], ['yes', 1]]) {
    assert.strictEqual(JSON.stringify(monitor.listDevices(...args)), expected, JSON.stringify(args));
  }
  done();
});

test('start checks its argument before its state; stop can be repeated; start works again after stop', async () => {
  const done = machine(['mic', 'Mic']);
  const monitor = new dw.AudioDevicesMonitor('capture');
  const callbackError = { name: 'TypeError', message: 'Expected callback function' };
  for (const args of [[], [42]]) assert.throws(() => monitor.start(...args), callbackError);
  assert.strictEqual(monitor.stop(), undefined);

  const first = new EventLog();
  assert.strictEqual(monitor.start(first.callback), undefined);
  assert.throws(() => monitor.start(() => {}), { name: 'Error', message: 'Already started' });
  assert.throws(() => monitor.start(42), callbackError);
  assert.strictEqual(monitor.stop(), undefined);
  assert.strictEqual(monitor.stop(), undefined);

  const second = new EventLog();
  monitor.start(second.callback);
  control.renameDevice({ uid: 'mic', name: 'Renamed' });
  await second.waitFor(1);
  assert.strictEqual(second.calls[0].name, 'devicesChanged');
  assert.strictEqual(second.calls[0].receiver, undefined);
  assert.strictEqual(first.calls.length, 0);
  monitor.stop();
  done();
});

test('each change gives the expected events, payloads compared as JSON text', async (t) => {
  const switched = { previous: 'A', current: 'B' };
  const cases = [
    {
      what: 'a capture device plugged in',
      machine: [['A', 'Alpha']],
      change: () => addMic(control, 'B', 'Beta'),
      events: [payload([device('A', 'Alpha', true), device('B', 'Beta')], { ...noChanges, added: ['B'] })],
    },
    {
      what: 'the default switched from A to B',
      machine: [['A', 'Alpha'], ['B', 'Beta']],
      change: () => control.setDefaultInput({ uid: 'B' }),
      events: [
        payload([device('A', 'Alpha'), device('B', 'Beta', true)], {
          ...noChanges,
          updated: ['A', 'B'],
          defaults: { multimedia: switched, communications: switched },
        }),
      ],
    },
    {
      what: 'a rename',
      machine: [['A', 'Alpha'], ['B', 'Beta']],
      change: () => control.renameDevice({ uid: 'B', name: 'Bravo' }),
      events: [payload([device('A', 'Alpha', true), device('B', 'Bravo')], { ...noChanges, updated: ['B'] })],
    },
    {
      what: 'the default unplugged',
      machine: [['A', 'Alpha'], ['B', 'Beta']],
      change: () => control.removeDevice({ uid: 'A' }),
      events: [
        payload([device('B', 'Beta', true)], {
          added: [],
          removed: ['A'],
          updated: ['B'],
          defaults: { multimedia: switched, communications: switched },
        }),
      ],
    },
    {
      what: 'the last device unplugged',
      machine: [['A', 'Alpha']],
      change: () => control.removeDevice({ uid: 'A' }),
      events: [
        payload([], {
          added: [],
          removed: ['A'],
          updated: [],
          defaults: { multimedia: { previous: 'A', current: '' }, communications: { previous: 'A', current: '' } },
        }),
      ],
    },
    {
      what: 'a notification that changes nothing',
      machine: [['A', 'Alpha']],
      change: () => control.notify({ object: 1, addresses: [{ selector: 'dev#' }, { selector: 'dIn ' }] }),
      events: [],
    },
    {
      what: 'devices sorted by name, then identifier',
      machine: [['1', 'z'], ['2', 'a'], ['0', 'a']],
      change: () => control.renameDevice({ uid: '1', name: 'b' }),
      events: [payload([device('0', 'a'), device('2', 'a'), device('1', 'b', true)], { ...noChanges, updated: ['1'] })],
    },
    {
      what: 'non-ASCII names and identifiers',
      machine: [['mic-\u00e9', 'Micr\u00f3fono']],
      change: () => addMic(control, 'usb-\u00fc', 'Caf\u00e9 \u2014 \u{1F3A4}'),
      events: [
        payload([device('usb-\u00fc', 'Caf\u00e9 \u2014 \u{1F3A4}'), device('mic-\u00e9', 'Micr\u00f3fono', true)], {
          ...noChanges,
          added: ['usb-\u00fc'],
        }),
      ],
    },
  ];
  for (const c of cases) {
    await t.test(c.what, async () => {
      const done = machine(...c.machine);
      const monitor = new dw.AudioDevicesMonitor('capture');
      const log = new EventLog();
      monitor.start(log.callback);
      c.change();
      await log.waitFor(c.events.length);
      await settle();
      assert.deepStrictEqual(log.payloads(), c.events);
      monitor.stop();
      done();
    });
  }
});

test('a device added before start is reported with the first notification after it', async () => {
  const done = machine(['A', 'Alpha']);
  const monitor = new dw.AudioDevicesMonitor('capture');
  addMic(control, 'B', 'Beta');
  control.flushNotifications();
  const log = new EventLog();
  monitor.start(log.callback);
  await settle();
  assert.strictEqual(log.calls.length, 0);
  control.renameDevice({ uid: 'A', name: 'Alef' });
  await log.waitFor(1);
  assert.deepStrictEqual(log.payloads(), [
    payload([device('A', 'Alef', true), device('B', 'Beta')], { added: ['B'], removed: [], updated: ['A'] }),
  ]);
  monitor.stop();
  done();
});

test('a render monitor never posts an event', async () => {
  const done = machine(['A', 'Alpha']);
  const render = new dw.AudioDevicesMonitor('output');
  const capture = new dw.AudioDevicesMonitor('capture');
  const renderLog = new EventLog();
  const captureLog = new EventLog();
  render.start(renderLog.callback);
  capture.start(captureLog.callback);
  // One notification at a time, so that the capture monitor sees each change on its own.
  addMic(control, 'B');
  control.flushNotifications();
  control.setDefaultInput({ uid: 'B' });
  control.flushNotifications();
  control.addDevice({ uid: 'spk', output: { channels: 2 } });
  await captureLog.waitFor(2);
  await settle();
  assert.strictEqual(renderLog.calls.length, 0);
  render.stop();
  capture.stop();
  done();
});

test('no callback comes after stop, even for a change made just before it', async () => {
  const done = machine(['A', 'Alpha']);
  const monitor = new dw.AudioDevicesMonitor('capture');
  const log = new EventLog();
  monitor.start(log.callback);
  for (let i = 0; i < 20; i++) control.renameDevice({ uid: 'A', name: `name ${i}` });
  monitor.stop();
  await settle();
  await settle();
  assert.strictEqual(log.calls.length, 0);
  done();
});
