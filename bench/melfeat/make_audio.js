'use strict';
// Writes <seconds> of deterministic 16 kHz test audio (noise, tones, a sweep, silence)
// as little-endian 32-bit floats.
const fs = require('node:fs');
const [file, seconds] = process.argv.slice(2);
const rate = 16000;
const n = rate * Number(seconds);
const x = new Float32Array(n);
let s = 12345;
for (let i = 0; i < n; i++) {
  s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
  const t = i / rate;
  const segment = Math.floor(t / 5) % 4;
  const noise = (s / 2 ** 32 - 0.5) * 0.1;
  let v = noise;
  if (segment === 1) v += 0.4 * Math.sin(2 * Math.PI * 1000 * t);
  if (segment === 2) v += 0.3 * Math.sin(2 * Math.PI * (200 + 700 * (t % 5)) * t);
  if (segment === 3) v = t % 5 < 1 ? 0 : noise * 0.01;
  x[i] = v;
}
fs.writeFileSync(file, Buffer.from(x.buffer));
