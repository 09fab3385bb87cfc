'use strict';
// The addons' error helpers write to console.error; tests read those lines.

// Runs fn with console.error collected; returns the lines, fn's result and what it threw.
function captureConsoleError(fn) {
  const lines = [];
  const saved = console.error;
  console.error = (...args) => lines.push(args.join(' '));
  let result;
  let thrown;
  try {
    result = fn();
  } catch (e) {
    thrown = e;
  } finally {
    console.error = saved;
  }
  return { lines, result, thrown };
}

module.exports = { captureConsoleError };
