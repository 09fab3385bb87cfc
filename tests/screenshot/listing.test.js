'use strict';
// Listing windows and monitors: which windows are offered, how sources look in JavaScript and how
// monitors are named.
const test = require('node:test');
const assert = require('node:assert');
const { addon, control, initialize } = require('./helpers');

const { core } = initialize(addon);

function addWindow(id, fields) {
  control.addWindow({ id, title: `Window ${id}`, app: 'App', frame: { x: 0, y: 0, width: 100, height: 80 }, ...fields });
}

test('windows are listed unless they sit on another layer, have no name at all or under a point', () => {
  control.reset();
  control.addDisplay({ id: 1, frame: { width: 1280, height: 800 } });
  addWindow(1, { title: 'Layer 3', layer: 3 });
  addWindow(2, { title: '', app: '' });
  addWindow(3, { title: '', app: null });
  addWindow(4, { title: 'Title only', app: null });
  addWindow(5, { title: '', app: 'App only' });
  addWindow(6, { frame: { width: 0.9, height: 80 } });
  addWindow(7, { frame: { width: 80, height: 0.5 } });
  addWindow(8, { title: 'Hidden', on_screen: false, frame: { x: -10.7, y: 20.9, width: 640.6, height: 1.2 } });
  addWindow(9, { desktop: true });
  addWindow(4294967295, { title: 'Largest id' });

  assert.deepStrictEqual(core.listWindows().map((w) => [w.id, w.name, w.appName]), [
    ['4', 'Title only', ''],
    ['5', '', 'App only'],
    ['8', 'Hidden', 'App'],
    ['4294967295', 'Largest id', 'App'],
  ]);
  const hidden = core.listWindows()[2];
  assert.deepStrictEqual(Object.keys(hidden), ['id', 'type', 'name', 'appName', 'bounds', 'monitorId', 'isOnScreen', 'isMinimized']);
  assert.deepStrictEqual(hidden, {
    id: '8',
    type: 'window',
    name: 'Hidden',
    appName: 'App',
    bounds: { x: -10, y: 20, width: 640, height: 1 },
    monitorId: '0',
    isOnScreen: false,
    isMinimized: false,
  });
});

test('monitors are named after the main display and their place in the list', () => {
  const cases = [
    { mains: [true, false], names: ['Main Display', 'Display 2'] },
    { mains: [false, true], names: ['Display 1', 'Main Display'] },
    { mains: [false, true, false], names: ['Display 1', 'Main Display', 'Display 3'] },
  ];
  for (const { mains, names } of cases) {
    control.reset();
    mains.forEach((main, i) => control.addDisplay({ id: 10 + i, main, frame: { x: i * 1000, width: 1000, height: 700.8 } }));
    const monitors = core.listMonitors();
    assert.deepStrictEqual(monitors.map((m) => m.name), names);
    assert.deepStrictEqual(monitors[1], {
      id: '11',
      type: 'monitor',
      name: names[1],
      appName: '',
      bounds: { x: 1000, y: 0, width: 1000, height: 700 },
      monitorId: '0',
      isOnScreen: true,
      isMinimized: false,
    });
  }
});

test('a listing that fails is an empty list', () => {
  control.reset({ screen: 'default' });
  control.fail({ call: 'getShareableContent', mode: 'error', message: 'busy' });
  assert.deepStrictEqual(core.listWindows(), []);
  assert.strictEqual(core.listWindows().length, 1);
});
