'use strict';
// JavaScript that runs inside a call and calls back into the module: option getters read by
// capture, and setters that the result objects pass through. Each case runs in a child of its
// own, so one that hangs fails alone.
const test = require('node:test');
const assert = require('node:assert');
const { runChild } = require('./helpers');

const kNotInitialized = 'ScreenshotCore not initialized';

// `call` runs inside the getter of jpegQuality; the capture's outcome and what the call returned.
function captureWithGetter(call) {
  return runChild(`
    const core = addon.initializeScreenshotCore(dataDir, 'u@example.com', moduleDir, false, '1.0.0');
    const outcome = {};
    const options = { maxWidth: 64 };
    Object.defineProperty(options, 'jpegQuality', {
      enumerable: true,
      get() { outcome.inGetter = (${call})(); return 80; },
    });
    try {
      const result = core.capture(options);
      outcome.size = [result.width, result.height];
    } catch (e) {
      outcome.error = e.message;
    }
    outcome.afterwards = core.isInitialized();
    report(outcome);
  `);
}

test('an option getter may call back into the module', () => {
  const initialize = `addon.initializeScreenshotCore(dataDir, 'u@example.com', moduleDir, false, '1.0.0')`;
  const cases = [
    { call: '() => core.isInitialized()', expected: { inGetter: true, size: [64, 36], afterwards: true } },
    { call: '() => core.capture({ maxWidth: 32 }).width', expected: { inGetter: 32, size: [64, 36], afterwards: true } },
    { call: '() => core.listMonitors().length', expected: { inGetter: 1, size: [64, 36], afterwards: true } },
    // The engine the object was bound to is gone by the time the capture would use it.
    { call: '() => addon.uninitializeScreenshotCore()', expected: { inGetter: true, error: kNotInitialized, afterwards: false } },
    { call: `() => ${initialize}.capture({ maxWidth: 16 }).width`, expected: { inGetter: 16, error: kNotInitialized, afterwards: false } },
  ];
  for (const { call, expected } of cases) assert.deepStrictEqual(captureWithGetter(call), expected, call);
});

test('setters that the results pass through may call back into the module', () => {
  const outcome = runChild(`
    const core = addon.initializeScreenshotCore(dataDir, 'u@example.com', moduleDir, false, '1.0.0');
    const outcome = {};
    Object.defineProperty(Object.prototype, 'pixelHash', {
      configurable: true,
      set(value) {
        if ('hash' in outcome) return;  // the inner capture's result comes through here too
        outcome.hash = value;
        outcome.inResultSetter = core.capture({ maxWidth: 8 }).width;
      },
    });
    outcome.captured = core.capture({ maxWidth: 64 }).width;
    delete Object.prototype.pixelHash;
    Object.defineProperty(Array.prototype, '0', {
      configurable: true,
      set(source) {
        if ('inListSetter' in outcome) return;
        outcome.inListSetter = null;  // the inner listing's array comes through here too
        outcome.inListSetter = [source.name, core.listWindows().length];
      },
    });
    outcome.listed = core.listMonitors().length;
    delete Array.prototype[0];
    report(outcome);
  `);
  assert.deepStrictEqual(outcome, {
    hash: outcome.hash,
    inResultSetter: 8,
    captured: 64,
    inListSetter: ['Main Display', 1],
    listed: 1,
  });
  assert.match(outcome.hash, /^[0-9a-f]{16}$/);
});
