'use strict';
// Shared by the device monitor suites: the addon and the simulated machine's controls (one machine
// for both, through the shared library), events as they arrive, and child processes.
const { spawnSync } = require('node:child_process');
const { addonPath } = require('../support/paths');

const deviceWatchPath = addonPath('device_watch');
const controlPath = addonPath('coreaudio_control');

// Collects the calls of a start() callback; waitFor(n) resolves once n calls have arrived.
class EventLog {
  constructor() {
    this.calls = [];
    this.waiters = [];
    const log = this;
    this.callback = function (name, payload) {
      log.calls.push({ receiver: this, name, payload });
      log.waiters = log.waiters.filter((w) => (log.calls.length >= w.count ? (w.resolve(), false) : true));
    };
  }

  waitFor(count) {
    if (this.calls.length >= count) return Promise.resolve();
    return new Promise((resolve) => this.waiters.push({ count, resolve }));
  }

  // The payloads as JSON text: key order counts.
  payloads() {
    return this.calls.map((c) => JSON.stringify(c.payload));
  }
}

// A device object with its keys in the order the addon gives them.
function device(id, name, isDefault = false, flow = 'capture') {
  return {
    id,
    name,
    shortName: '',
    state: 'active',
    flow,
    isDefaultMultimedia: isDefault,
    isDefaultCommunications: isDefault,
  };
}

function payload(devices, changes) {
  return JSON.stringify({ flow: 'capture', devices, changes });
}

function addMic(control, uid, name = uid) {
  return control.addDevice({ uid, name, input: { channels: 1 } });
}

// Runs `body` in a child node process (with --expose-gc) that has `dw` and `control` loaded (and
// `deviceWatchPath`, for workers); the child must end by itself, within `timeout` ms.
function runChild(body, env = {}, timeout = 15000) {
  const script = `
    'use strict';
    const deviceWatchPath = ${JSON.stringify(deviceWatchPath)};
    const dw = require(deviceWatchPath);
    const control = require(${JSON.stringify(controlPath)});
    ${body}
  `;
  return spawnSync(process.execPath, ['--expose-gc', '-e', script], {
    env: { ...process.env, NORVA_SENTRY_NO_CRASH_BACKEND: '1', ...env },
    encoding: 'utf8',
    timeout,
  });
}

module.exports = { deviceWatchPath, controlPath, EventLog, device, payload, addMic, runChild };
