'use strict';
// Times melfeat(samples) on the whole file: best of three after a warm-up call.
const fs = require('node:fs');
const [addon, input, output] = process.argv.slice(2);
const { melfeat } = require(addon);
const bytes = fs.readFileSync(input);
const samples = new Float32Array(bytes.buffer, bytes.byteOffset, bytes.length / 4);
melfeat(samples.subarray(0, 16000));
let best = Infinity;
let result;
for (let run = 0; run < 3; run++) {
  const start = process.hrtime.bigint();
  result = melfeat(samples);
  best = Math.min(best, Number(process.hrtime.bigint() - start) / 1e9);
}
fs.writeFileSync(output, Buffer.from(result.data.buffer));
console.log(`seconds: ${best.toFixed(4)}`);
