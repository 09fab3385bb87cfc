'use strict';
// Tests that run an addon in a child process (so that a crash ends the child, not the test runner) have
// the child print one line "result <json>" when it is done.
const assert = require('node:assert');

// The value on the child's result line, once the child has ended normally.
function childResult(child) {
  assert.strictEqual(child.signal, null, `killed by ${child.signal}: ${child.stderr.slice(-3000)}`);
  assert.strictEqual(child.status, 0, child.stderr.slice(-3000));
  const line = child.stdout.split('\n').find((l) => l.startsWith('result '));
  assert.ok(line, child.stdout.slice(-2000) + child.stderr.slice(-2000));
  return JSON.parse(line.slice('result '.length));
}

module.exports = { childResult };
