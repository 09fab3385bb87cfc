'use strict';
// The simulated machine from node: the test-only control addon, and the scenario file that
// black-box tests hand to executables.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { loadAddon, programPath } = require('../support/paths');

const control = loadAddon('coreaudio_control');

test('devices added, renamed and made default show in the device list', () => {
  control.reset({ machine: 'empty' });
  const id = control.addDevice({ uid: 'usb-mic', name: 'USB Mic', input: { channels: 2 }, rate: 44100 });
  assert.ok(id > 0);
  control.addDevice({ uid: 'spk', output: { channels: 2 } });
  control.renameDevice({ uid: 'usb-mic', name: 'Renamed Mic' });
  control.setDefaultInput({ uid: 'usb-mic' });
  const devices = control.devices();
  assert.deepStrictEqual(devices.map((d) => [d.uid, d.name, d.isDefaultInput]), [
    ['usb-mic', 'Renamed Mic', true],
    ['spk', 'spk', false],
  ]);
  assert.strictEqual(devices[0].rate, 44100);
  assert.strictEqual(control.removeDevice({ uid: 'spk' }), true);
  assert.strictEqual(control.devices().length, 1);
});

test('counters start at zero on a fresh machine and bad input is a JavaScript error', () => {
  control.reset();
  const c = control.counters();
  for (const key of ['units', 'ioProcs', 'listeners', 'taps', 'aggregateDevices']) assert.strictEqual(c[key], 0, key);
  assert.throws(() => control.removeDevice({}), /remove_device: /);
  assert.throws(() => control.setPacing({ pacing: 'warp' }), /pacing must be realtime, manual or free/);
  assert.throws(() => control.addDevice('usb'), TypeError);
  assert.throws(() => control.addDevice({ uid: 'x', class: 'toolong' }), /four-character code/);
});

test('the microphone request controls are reachable from node', () => {
  control.reset({ machine: 'default' });
  assert.strictEqual(control.micRequestCount(), 0);
  assert.strictEqual(control.setMicRequestDelay({ milliseconds: 40 }), null);
  assert.throws(() => control.setMicRequestDelay({}), /set_mic_request_delay: /);
  const mic = control.devices().find((d) => d.uid === 'BuiltInMicrophoneDevice');
  assert.strictEqual(mic.manufacturer, 'Apple Inc.');
  control.reset();
});

test('the switch that stalls new aggregate devices is reachable from node', () => {
  control.reset();
  assert.strictEqual(control.stallNewAggregates({ stalled: true }), null);
  assert.strictEqual(control.stallNewAggregates({ stalled: false }), null);
  assert.throws(() => control.stallNewAggregates({ stalled: 'yes' }), /stall_new_aggregates: /);
  control.reset();
});

function runProbe(scenario, args = []) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'coreaudio-'));
  const file = path.join(dir, 'scenario.json');
  fs.writeFileSync(file, typeof scenario === 'string' ? scenario : JSON.stringify(scenario));
  try {
    return spawnSync(programPath('coreaudio_probe'), args, {
      env: { ...process.env, NORVA_COREAUDIO_SCENARIO: file },
      encoding: 'utf8',
      timeout: 20000,
    });
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

test('an executable builds its machine from the scenario file and runs its timed events', () => {
  const r = runProbe(
    {
      machine: 'empty',
      devices: [
        { uid: 'usb-mic', name: 'USB Mic', input: { channels: 1 } },
        { uid: 'spk', name: 'Speakers', output: { channels: 2 } },
      ],
      default_input: 'usb-mic',
      default_output: 'spk',
      mic_authorization: 0,
      events: [
        { at_ms: 50, action: 'remove_device', uid: 'usb-mic' },
        { at_ms: 60, action: 'add_device', uid: 'headset', name: 'Headset', input: { channels: 1 } },
        { at_ms: 70, action: 'set_default_input', uid: 'headset' },
      ],
    },
    ['--wait-ms', '400'],
  );
  assert.strictEqual(r.status, 0, r.stderr);
  const [before, after] = r.stdout.split('--\n');
  assert.strictEqual(
    before,
    'device usb-mic "USB Mic"\ndevice spk "Speakers"\ndefault input usb-mic\ndefault output spk\nmic authorization 0\n',
  );
  assert.strictEqual(
    after,
    'device spk "Speakers"\ndevice headset "Headset"\ndefault input headset\ndefault output spk\nmic authorization 0\n',
  );
});

test('without a scenario an executable sees the default machine; a broken scenario stops it', () => {
  const plain = spawnSync(programPath('coreaudio_probe'), [], {
    env: { ...process.env, NORVA_COREAUDIO_SCENARIO: '' },
    encoding: 'utf8',
  });
  assert.strictEqual(plain.status, 0);
  assert.match(plain.stdout, /default input BuiltInMicrophoneDevice\n/);
  const broken = runProbe('{"devices": [{"name": "no uid"}]}');
  assert.notStrictEqual(broken.status, 0);
  assert.match(broken.stderr, /coreaudio scenario .*scenario\.json: /);
});
