'use strict';
// Stops a program in its first moments, while it may still be loading or starting up: one run per
// moment, each by the next of `signals` in turn (SIGTERM and SIGINT unless told). A program that
// takes the signals by its own rule from its start is never killed by them. Also a stop at the very
// moment of the start, by a parent that holds the signals around it.
const assert = require('node:assert');
const os = require('node:os');
const path = require('node:path');
const { startProgram } = require('./line_program');
const { buildDir } = require('./paths');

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

// Runs `program` as a parent that holds SIGINT, SIGTERM and SIGHUP around the start does, sending
// `signal` the moment it starts (signal_at_start.c); resolves with how it ended.
function signalAtStart(program, args, signal, { cwd, env }) {
  const number = String(os.constants.signals[signal]);
  return startProgram(path.join(buildDir, 'tests', 'signal_at_start'), [number, program, ...args], { cwd, env })
    .exited;
}

module.exports = { forEachEarlyStop, signalAtStart };
