'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { loadAddon } = require('../support/paths');

const { melfeat } = loadAddon('melfeat');
const LOG_FLT_EPSILON = Math.fround(Math.log(1.1920928955078125e-7));

// Deterministic noise plus a tone, so every bank has energy well above the floor.
function signal(n, seed = 1) {
  const x = new Float32Array(n);
  let s = seed >>> 0;
  for (let i = 0; i < n; i++) {
    s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
    x[i] = (s / 2 ** 32 - 0.5) * 0.2 + 0.3 * Math.sin((2 * Math.PI * 440 * i) / 16000);
  }
  return x;
}

function readF32(file) {
  const bytes = fs.readFileSync(file);
  const copy = new ArrayBuffer(bytes.length);
  new Uint8Array(copy).set(bytes);
  return new Float32Array(copy);
}

test('anything but a Float32Array is a TypeError', () => {
  const cases = [
    ['Float64Array', [new Float64Array(400)]],
    ['Int16Array', [new Int16Array(400)]],
    ['Uint8Array', [new Uint8Array(400)]],
    ['plain array', [Array.from(signal(400))]],
    ['number', [16000]],
    ['DataView', [new DataView(new ArrayBuffer(1600))]],
    ['no argument', []],
  ];
  for (const [name, args] of cases) {
    assert.throws(() => melfeat(...args),
      { name: 'TypeError', message: 'Float32Array expected' }, name);
  }
});

test('frame counts follow 400-sample frames every 160 samples', () => {
  for (const [samples, frames] of [[0, 0], [399, 0], [400, 1], [559, 1], [560, 2], [16000, 98]]) {
    const result = melfeat(signal(samples));
    assert.deepEqual(Object.keys(result), ['data', 'dims']);
    assert.ok(result.data instanceof Float32Array);
    assert.ok(Array.isArray(result.dims));
    assert.deepEqual(result.dims, [frames, 80], `${samples} samples`);
    assert.equal(result.data.length, frames * 80);
  }
});

test('silence gives log(FLT_EPSILON) in every bin', () => {
  const { data } = melfeat(new Float32Array(1600));
  assert.equal(data.length, 8 * 80);
  for (const v of data) assert.equal(v, LOG_FLT_EPSILON);
});

test('a view reads only its own samples', () => {
  const backing = signal(20000, 7);
  const view = new Float32Array(backing.buffer, 1234 * 4, 5000);
  const fromView = melfeat(view);
  assert.deepEqual(fromView, melfeat(new Float32Array(view)));
  assert.notDeepEqual(fromView.data, melfeat(backing.subarray(0, 5000)).data);
});

test('calls are independent of each other', () => {
  const a = signal(3000, 3);
  const first = melfeat(a);
  melfeat(signal(4321, 4));
  assert.deepEqual(melfeat(a), first);
});

test('non-finite samples are a RangeError that names the sample', () => {
  const cases = [
    [0, NaN, /sample 0 is NaN/],
    [777, Infinity, /sample 777 is infinite/],
    [4095, -Infinity, /sample 4095 is infinite/],
    [9999, NaN, /sample 9999 is NaN/],
  ];
  for (const [index, value, message] of cases) {
    const x = signal(10000);
    x[index] = value;
    assert.throws(() => melfeat(x), { name: 'RangeError', message }, `${value} at ${index}`);
  }
});

test('finite samples give finite features, up to the edge of the float range', () => {
  const cases = [
    ['the largest floats, alternating', (i) => (i % 2 ? 3e38 : -3e38)],
    ['1e19 throughout', () => 1e19],
    ['1e30 in a tone', (i) => 1e30 * Math.sin(i / 7)],
    ['a spike in quiet audio', (i) => (i === 5000 ? 3.4e38 : 0.01 * Math.sin(i / 5))],
  ];
  for (const [label, sample] of cases) {
    const x = Float32Array.from({ length: 16000 }, (_, i) => sample(i));
    const { data } = melfeat(x);
    const bad = data.findIndex((v) => !Number.isFinite(v));
    assert.equal(bad, -1, `${label}: feature ${bad} is ${data[bad]}`);
  }
});

test('more samples than a signed 32-bit count is a RangeError', (t) => {
  let huge;
  try {
    // Zero pages are never touched: the length is refused before any sample is read.
    huge = new Float32Array(new ArrayBuffer((2 ** 31 + 1) * 4));
  } catch (e) {
    t.skip(`cannot reserve a ${2 ** 31 + 1}-element array here: ${e.message}`);
    return;
  }
  assert.throws(() => melfeat(huge), { name: 'RangeError', message: /too long/ });
});

test('features match the reference filter bank', () => {
  const dir = path.join(__dirname, 'fixtures');
  assert.ok(fs.existsSync(path.join(dir, 'expected.f32')),
    `reference data missing: ${dir} must hold input.f32 and expected.f32`);
  const input = readF32(path.join(dir, 'input.f32'));
  const expected = readF32(path.join(dir, 'expected.f32'));
  const { data, dims } = melfeat(input);
  assert.deepEqual(dims, [expected.length / 80, 80]);
  let worst = 0;
  let worstAt = -1;
  let sum = 0;
  for (let i = 0; i < expected.length; i++) {
    const d = Math.abs(data[i] - expected[i]);
    sum += d;
    if (d > worst) { worst = d; worstAt = i; }
  }
  const where = `frame ${Math.floor(worstAt / 80)} bin ${worstAt % 80}`;
  assert.ok(worst < 1e-3, `largest difference ${worst} at ${where}`);
  assert.ok(sum / expected.length < 1e-5, `mean difference ${sum / expected.length}`);
});
