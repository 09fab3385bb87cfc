'use strict';
// The simulated screen from node: the test-only control addon, and the scenario file that
// black-box tests hand to executables.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { loadAddon, programPath } = require('../support/paths');

const control = loadAddon('screencapture_control');

test('actions change the screen and report its counters', () => {
  control.reset({ screen: 'default' });
  control.addWindow({ id: 7, title: 'Notes', app: 'Norva', frame: { x: 1, y: 2, width: 30, height: 20 } });
  control.fail({ call: 'frame', mode: 'hold', count: -1 });
  assert.strictEqual(control.removeWindow({ id: 7 }), true);
  assert.strictEqual(control.removeWindow({ id: 7 }), false);
  assert.deepStrictEqual(control.counters(), {
    held: 0, permissionPrompts: 0, pixelBuffers: 0, queues: 0, runningStreams: 0, streams: 0,
  });
  assert.strictEqual(control.waitUntilIdle({ timeout_ms: 1000 }), true);
  assert.strictEqual(control.releaseHeld(), 0);
  control.setAudio({ signal: { kind: 'sine', frequency: 1000 }, buffer_frames: 160, pacing: 'free' });
  assert.strictEqual(control.stopStreamsWithError({ message: 'gone' }), 0, 'no stream is running');
  control.reset();
});

test('bad input is a JavaScript error naming the action', () => {
  assert.throws(() => control.addWindow('x'), TypeError);
  assert.throws(() => control.addWindow({ title: 'no id' }), /^Error: add_window: /);
  assert.throws(() => control.fail({ call: 'frame', mode: 'error' }), /fail: that mode does not apply to frame/);
  assert.throws(() => control.fail({ call: 'capture' }), /fail: unknown call: capture/);
  assert.throws(() => control.fail({ call: 'frame', mode: 'late' }), /unknown fault mode: late/);
  assert.throws(() => control.setTimeScale({ scale: 0 }), /time scale must be above 0/);
  assert.throws(() => control.setAudio({ buffer_frames: 0 }), /set_audio: buffer frames must lie in 1/);
  assert.throws(() => control.setAudio({ signal: { kind: 'noise' } }), /unknown signal kind: noise/);
  assert.throws(() => control.fail({ call: 'audio', mode: 'hold' }), /that mode does not apply to audio/);
  assert.throws(
    () => control.addDisplay({ id: 3, frame: { width: 10, height: 10 }, frames: { kind: 'file', path: '/nonexistent', width: 2, height: 2 } }),
    /cannot read frame file/);
  control.addDisplay({ id: 3, frame: { width: 10, height: 10 } });
  assert.throws(() => control.addDisplay({ id: 3, frame: { width: 10, height: 10 } }), /display id taken: 3/);
  control.reset();
});

test('renderFrame gives the pixels a stream would deliver', () => {
  const frame = control.renderFrame({ frames: { kind: 'solid', color: [10, 20, 30] }, width: 3, height: 2 });
  assert.strictEqual(frame.bytesPerRow, 64);
  assert.strictEqual(frame.data.length, 128);
  assert.deepStrictEqual([...frame.data.subarray(0, 4)], [30, 20, 10, 255]);
  assert.strictEqual(frame.data[12], 0xa5, 'padding after the row');
  assert.throws(() => control.renderFrame({ frames: { kind: 'noise' }, width: 1, height: 1 }), /renderFrame: unknown frame kind/);
});

function runProbe(scenario) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'screencapture-'));
  const file = path.join(dir, 'scenario.json');
  fs.writeFileSync(file, typeof scenario === 'string' ? scenario : JSON.stringify(scenario));
  try {
    return spawnSync(programPath('screencapture_probe'), [], {
      env: { ...process.env, NORVA_SCREENCAPTURE_SCENARIO: file },
      encoding: 'utf8',
      timeout: 20000,
    });
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

test('an executable builds its screen from the scenario file', () => {
  const r = runProbe({
    screen: 'empty',
    displays: [
      { id: 4, frame: { width: 800, height: 600 }, frames: { kind: 'solid', color: [1, 2, 3] } },
      { id: 9, frame: { x: 800, width: 640, height: 480 }, main: true, frames: { kind: 'solid', color: [7, 8, 9] } },
    ],
    windows: [{ id: 12, title: 'Call', app: 'Meet', frame: { width: 300, height: 200 } }],
  });
  assert.strictEqual(r.status, 0, r.stderr);
  assert.deepStrictEqual(r.stdout.trim().split('\n'), [
    'permission 1',
    'window 12 Call 300x200',
    'display 4 800x600',
    'display 9 640x480 main',
    'frame 640x480 7,8,9',
  ]);
});

test('scenario faults and permission reach the executable', () => {
  let r = runProbe({ permission: false });
  assert.strictEqual(r.status, 1);
  assert.match(r.stdout, /^permission 0\ncontent error The user declined TCCs/);

  r = runProbe({ failures: [{ call: 'getShareableContent', mode: 'error', message: 'busy' }] });
  assert.match(r.stdout, /content error busy/);

  // A frame held until an event releases it still arrives. The release is repeated: on a loaded machine
  // the probe may start its stream only after the first one, which then finds nothing held.
  const releases = [50, 250, 1000, 2500].map((at) => ({ at_ms: at, action: 'release_held' }));
  r = runProbe({ failures: [{ call: 'frame', mode: 'hold', count: -1 }], events: releases });
  assert.strictEqual(r.status, 0, r.stderr);
  assert.match(r.stdout, /frame 1920x1080 20,40,80/);
});

test('a scenario that cannot be applied ends the executable with status 2', () => {
  for (const scenario of ['{"displays": [', { windows: [{ id: 1 }] }, { failures: [{ call: 'nope' }] },
    { audio: { pacing: 'warp' } }, { audio: { signal: { kind: 'file', path: '/nonexistent.f32' } } }]) {
    const r = runProbe(scenario);
    assert.strictEqual(r.status, 2, JSON.stringify(scenario));
    assert.match(r.stderr, /^screencapture scenario /);
  }
});
