'use strict';
// A program run as its caller runs it: its standard-output lines as they come, waits for a line or
// any other condition, and a stop by signal. A run that never ends is killed after two minutes, so
// that it fails its test instead of hanging the suite.
const { spawn } = require('node:child_process');

// `stdout`: a file descriptor the program writes its lines into instead of a pipe the test reads.
function startProgram(program, args, { cwd, env, stdout = 'pipe' }) {
  const child = spawn(program, args, { cwd, env, stdio: ['ignore', stdout, 'pipe'] });
  const lines = [];
  let partial = '';
  let stderr = '';
  let ended = false;
  const listeners = new Set();
  const changed = () => { for (const listener of listeners) listener(); };
  if (child.stdout) {
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (data) => {
      const parts = (partial + data).split('\n');
      partial = parts.pop();
      lines.push(...parts);
      changed();
    });
  }
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (data) => { stderr += data; });
  const guard = setTimeout(() => child.kill('SIGKILL'), 120000);
  const exited = new Promise((resolve) => {
    child.on('close', (status, signal) => {
      clearTimeout(guard);
      ended = true;
      changed();
      resolve({ status, signal, lines, stderr, partial, endedAt: Date.now() });
    });
  });

  // Resolves with test()'s value once it is truthy, checked at every output line and every 50 ms;
  // fails when the program ends first or when nothing comes within the time-out.
  function until(test, what, timeoutMs = 60000) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => done(new Error(`${what} not in time:\n${lines.join('\n')}\n${stderr}`)),
        timeoutMs);
      const poll = setInterval(() => check(), 50);
      const check = () => {
        const value = test();
        if (value) done(null, value);
        else if (ended) done(new Error(`ended before ${what}:\n${lines.join('\n')}\n${stderr}`));
      };
      const done = (error, value) => {
        clearTimeout(timer);
        clearInterval(poll);
        listeners.delete(check);
        if (error) reject(error); else resolve(value);
      };
      listeners.add(check);
      check();
    });
  }

  return {
    lines,
    exited,
    until,
    // The count-th line that matches.
    waitFor(pattern, count = 1, timeoutMs = 60000) {
      return until(() => lines.filter((l) => pattern.test(l))[count - 1], `line ${pattern} (${count})`, timeoutMs);
    },
    // Sends a signal, without waiting for the end.
    send(signal) {
      child.kill(signal);
    },
    stop(signal) {
      child.kill(signal);
      return exited;
    },
    // Stops reading: the program's later writes meet a pipe without a reader.
    closeOutput() {
      child.stdout.destroy();
    },
  };
}

module.exports = { startProgram };
