'use strict';
// melfeat(samples) on the whole file, after a warm-up call: one run for every line read on standard
// input, each answered with "seconds: <s>", the process's CPU time for it (the bench alternates
// these runs with the peer's). At the end of the input the last features go to the output file.
const fs = require('node:fs');
const readline = require('node:readline');
const [addon, input, output] = process.argv.slice(2);
const { melfeat } = require(addon);
const bytes = fs.readFileSync(input);
const samples = new Float32Array(bytes.buffer, bytes.byteOffset, bytes.length / 4);
melfeat(samples.subarray(0, 16000));

const cpuSeconds = () => {
  const { user, system } = process.cpuUsage();
  return (user + system) / 1e6;
};
let result;
const lines = readline.createInterface({ input: process.stdin });
lines.on('line', () => {
  result = undefined;  // the previous run's features go before this run, as they would in a loop
  const start = cpuSeconds();
  result = melfeat(samples);
  process.stdout.write(`seconds: ${(cpuSeconds() - start).toFixed(4)}\n`);
});
lines.on('close', () => {
  if (result === undefined) {
    console.error('no run was asked for');
    process.exitCode = 1;
    return;
  }
  fs.writeFileSync(output, Buffer.from(result.data.buffer));
});
