'use strict';
// Stops a program in its first moments, while it may still be loading or starting up: one run per
// moment, each by the next of `signals` in turn (SIGTERM and SIGINT unless told). A program that
// takes the signals by its own rule from its start is never killed by them.
const assert = require('node:assert');

const MOMENTS_MS = [20, 30, 45, 60, 80, 110, 150, 220, 300];

// Calls `body({ signal, label, stop })` once per moment; `stop(run)` sends the signal that long
// after the run was started and resolves with how it ended.
async function forEachEarlyStop(body, { signals = ['SIGTERM', 'SIGINT'] } = {}) {
  for (const [i, ms] of MOMENTS_MS.entries()) {
    const signal = signals[i % signals.length];
    const label = `${signal} after ${ms} ms`;
    await body({
      signal,
      label,
      stop: async (run) => {
        await new Promise((resolve) => setTimeout(resolve, ms));
        const r = await run.stop(signal);
        assert.strictEqual(r.signal, null, `${label}: killed by ${r.signal}`);
        return r;
      },
    });
  }
}

module.exports = { forEachEarlyStop };
