'use strict';
// The output addon: HCluster argument checks, cuts, errors and the log it writes.
const test = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { addonPath, loadAddon } = require('../support/paths');
const { captureConsoleError } = require('../support/console');

const output = loadAddon('output');
const { HCluster } = output;

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'norva-output-'));
test.after(() => fs.rmSync(tmp, { recursive: true, force: true }));
// Keep this process's log lines off standard output (the test runner reads it).
assert.strictEqual(output.initializeModule(tmp, 'user@example.com', tmp, false, '1.2.3', true), true);

const points = (...rows) => rows.map((r) => new Float32Array(r));

test('cluster rejects bad arguments with exact messages', () => {
  const line = new HCluster(points([0], [1], [10], [11]));
  const cases = [
    { call: () => line.cluster(), message: 'Options object required' },
    { call: () => line.cluster(5), message: 'Options object required' },
    { call: () => line.cluster({}), message: "Either 'k' or 'height' must be provided" },
    { call: () => line.cluster({ k: 0 }), message: "Either 'k' or 'height' must be provided" },
    { call: () => line.cluster({ height: 0 }), message: "Either 'k' or 'height' must be provided" },
    // Only a positive height cuts.
    { call: () => line.cluster({ height: -1 }), message: "Either 'k' or 'height' must be provided" },
    { call: () => line.cluster({ height: NaN }), message: "Either 'k' or 'height' must be provided" },
    { call: () => line.cluster({ k: '2' }), message: "'k' must be a number" },
    { call: () => line.cluster({ height: '1' }), message: "'height' must be a number" },
    { call: () => line.cluster({ k: 3, height: 2 }), message: "Only one of 'k' or 'height' can be provided" },
    { call: () => new HCluster([]).cluster({ k: 2 }), message: 'Need at least 2 points for clustering' },
    { call: () => new HCluster(points([0])).cluster({ k: 2 }), message: 'Need at least 2 points for clustering' },
    // Different lengths have no distance; clustering them anyway would give a wrong grouping.
    { call: () => new HCluster(points([0, 0], [1])).cluster({ k: 2 }), message: 'All points must have the same length' },
  ];
  for (const c of cases) {
    const { lines, thrown } = captureConsoleError(c.call);
    assert.ok(thrown instanceof TypeError, c.message);
    assert.strictEqual(thrown.message, c.message);
    assert.deepStrictEqual(lines, [`HCluster::Cluster: ${c.message}`]);
  }
  // The object stays usable after every error.
  assert.deepStrictEqual(line.cluster({ k: 2 }).labels, [0, 0, 1, 1]);
});

test('cuts by count or by height', () => {
  const line = new HCluster(points([0], [1], [10], [11])); // heights 1, 1, 10
  const cases = [
    [{ k: 2 }, [0, 0, 1, 1]],
    [{ k: 2.9 }, [0, 0, 1, 1]],
    // Beyond 32 bits k stays more than n, or fewer than 2: never wrapped into a small valid count.
    [{ k: 2 ** 32 + 2 }, [0, 0, 0, 0]],
    [{ k: 2 ** 32 }, [0, 0, 0, 0]],
    [{ k: -(2 ** 32) + 2 }, [0, 0, 0, 0]],
    [{ k: 4 }, [0, 1, 2, 3]],
    [{ k: 1 }, [0, 0, 0, 0]],
    [{ k: 5 }, [0, 0, 0, 0]],
    [{ k: -1 }, [0, 0, 0, 0]],
    [{ k: 3, height: -1 }, [0, 0, 1, 2]],
    [{ k: 3, height: NaN }, [0, 0, 1, 2]],
    [{ k: 0, height: 1.5 }, [0, 0, 1, 1]],
    [{ height: 1 }, [0, 1, 2, 3]], // a merge exactly at the threshold is not applied
    [{ height: 10.5 }, [0, 0, 0, 0]],
  ];
  for (const [options, labels] of cases) {
    const result = line.cluster(options);
    assert.deepStrictEqual(result.labels, labels, JSON.stringify(options));
    assert.deepStrictEqual(result.merge, [-1, -3, 1, -2, -4, 2]);
    assert.deepStrictEqual(result.height, [1, 1, 10]);
  }
});

test('result shape for two points', () => {
  const pair = new HCluster(points([0, 0], [3, 4]));
  const result = pair.cluster({ k: 2 });
  assert.deepStrictEqual(Object.keys(result), ['merge', 'height', 'labels']);
  assert.deepStrictEqual(result, { merge: [-1, -2], height: [5], labels: [0, 1] });
  assert.ok(Array.isArray(result.merge) && Array.isArray(result.height) && Array.isArray(result.labels));
  assert.deepStrictEqual(pair.cluster({ k: 1 }).labels, [0, 0]);
  assert.deepStrictEqual(pair.cluster({ k: 2 }), result, 'a second call gives the same result');
  // Coordinates are the Float32Array's values, widened.
  assert.deepStrictEqual(new HCluster(points([0.1], [0])).cluster({ k: 1 }).height, [Math.fround(0.1)]);
});

test('separated groups of speaker-like vectors get one label each', () => {
  let seed = 7;
  const random = () => ((seed = (seed * 1103515245 + 12345) % 2 ** 31) / 2 ** 31) - 0.5;
  const centres = [0, 1, 2].map(() => Array.from({ length: 192 }, () => random() * 20));
  const order = [0, 1, 2, 2, 1, 0, 0, 2, 1, 1, 2, 0];
  const input = order.map((g) => new Float32Array(centres[g].map((c) => c + random())));
  const result = new HCluster(input).cluster({ k: 3 });
  const expected = order.map((g) => [0, 1, 2][g]);
  assert.deepStrictEqual(result.labels, expected);
  assert.strictEqual(result.height.length, input.length - 1);
  // The closest pair merges first, at its exact Euclidean distance.
  let closest = Infinity;
  for (let i = 0; i < input.length; i++) {
    for (let j = i + 1; j < input.length; j++) {
      let sum = 0;
      for (let d = 0; d < 192; d++) sum += (input[i][d] - input[j][d]) ** 2;
      closest = Math.min(closest, Math.sqrt(sum));
    }
  }
  assert.strictEqual(result.height[0], closest);
  assert.ok(result.height.every((h, i) => i === 0 || h >= result.height[i - 1]), 'heights do not decrease');
  assert.deepStrictEqual(new HCluster(input).cluster({ height: result.height[result.height.length - 2] }).labels,
    expected);
});

test('every pair gets its exact Euclidean distance', () => {
  // The closest pair merges first, at its distance summed in index order in double precision;
  // moving it around covers pairs before, inside and after groups of columns.
  let seed = 11;
  const random = () => ((seed = (seed * 1103515245 + 12345) % 2 ** 31) / 2 ** 31) - 0.5;
  const exact = (a, b) => {
    let sum = 0;
    for (let d = 0; d < a.length; d++) sum += (a[d] - b[d]) ** 2;
    return Math.sqrt(sum);
  };
  for (const [n, i, j] of [[2, 0, 1], [9, 0, 8], [9, 3, 7], [12, 1, 2], [17, 10, 16], [17, 0, 16], [23, 5, 20], [23, 19, 22]]) {
    const input = Array.from({ length: n }, () => new Float32Array(Array.from({ length: 37 }, () => random() * 1000)));
    input[j] = input[i].map((v) => v + random() * 0.01);
    const result = new HCluster(input).cluster({ k: 1 });
    assert.strictEqual(result.height[0], exact(input[i], input[j]), `n=${n}, pair ${i}, ${j}`);
    assert.deepStrictEqual(result.merge.slice(0, 1).concat(result.merge[n - 1]), [-(i + 1), -(j + 1)]);
  }
});

test('constructor rejects anything but an array of Float32Array', () => {
  const twelve = Array.from({ length: 12 }, () => new Float32Array([1, 2]));
  const cases = [
    { args: [], message: 'constructor expects an array as the first argument' },
    { args: ['points'], message: 'constructor expects an array as the first argument' },
    { args: [[[0, 1]]], message: 'Expected input[0] to be a Float32Array' },
    { args: [[new Float32Array(1), new Uint8Array(1)]],
      message: 'Expected input[1] to be specifically a Float32Array, not another typed array type' },
    { args: [[...twelve, new Float64Array([1, 2])]],
      message: 'Expected input[12] to be specifically a Float32Array, not another typed array type' },
  ];
  for (const c of cases) {
    const { lines, thrown } = captureConsoleError(() => new HCluster(...c.args));
    assert.ok(thrown instanceof TypeError, c.message);
    assert.strictEqual(thrown.message, c.message);
    assert.deepStrictEqual(lines, [`HCluster::HCluster: ${c.message}`]);
  }
  assert.throws(() => HCluster([]), { name: 'TypeError', message: "Class constructors cannot be invoked without 'new'" });
  assert.ok(new HCluster([new Float32Array(0), new Float32Array(3)]), 'different lengths are accepted at construction');
});

test('NaN distances end the call with an Error', () => {
  for (const input of [points([0, NaN], [1, 1], [2, 2]), points([Infinity], [Infinity])]) {
    const cluster = new HCluster(input);
    const { lines, thrown } = captureConsoleError(() => cluster.cluster({ k: 2 }));
    assert.ok(thrown instanceof Error && !(thrown instanceof TypeError));
    assert.strictEqual(thrown.message, 'nan_error exception during clustering');
    assert.deepStrictEqual(lines, ['HCluster::Cluster: nan_error']);
  }
});

test('initializeModule checks its arguments', () => {
  const expected = 'Expected (filesPath: string, userEmail: string, moduleDir: string, logToStdout: boolean, '
    + 'appVersion: string, [disableSentry: boolean])';
  for (const args of [[], [tmp, 'u', tmp, false], [tmp, 'u', tmp, 'false', '1'], [tmp, 1, tmp, false, '1'],
    [tmp, 'u', tmp, false, 1], [tmp, 'u', tmp, false, '1', 'yes'], [tmp, 'u', tmp, false, '1', 1]]) {
    assert.throws(() => output.initializeModule(...args), { name: 'TypeError', message: expected }, JSON.stringify(args));
  }
  const fresh = path.join(tmp, 'fresh');
  for (const [args, name] of [[[`${fresh}\u0000x`, 'u', tmp, false, '1'], 'filesPath'],
    [[fresh, 'u', `${tmp}\u0000x`, false, '1'], 'moduleDir']]) {
    assert.throws(() => output.initializeModule(...args),
      { name: 'TypeError', message: `The argument '${name}' must be a string without null bytes` }, name);
  }
  assert.strictEqual(fs.existsSync(fresh), false, 'no log folder made');
  assert.strictEqual(output.initializeModule(tmp, 'u', tmp, false, '1.2.3', undefined), true);
});

test('initializeModule throws when no log can be set up under filesPath, as the other initializers do', () => {
  const file = path.join(tmp, 'a-file');
  fs.writeFileSync(file, 'not a folder');
  // A folder where the log file should be: its size cannot be read.
  const folderAsLog = fs.mkdtempSync(path.join(tmp, 'broken-'));
  fs.mkdirSync(path.join(folderAsLog, 'logs', 'norva_hcluster.log'), { recursive: true });
  for (const [filesPath, reason] of [
    [file, /cannot create directories: Not a directory \[.*a-file\/logs\]$/],
    ['/dev/null', /cannot create directories: Not a directory \[\/dev\/null\/logs\]$/],
    [folderAsLog, /norva_hcluster\.log\]$/],
  ]) {
    const { lines, result, thrown } = captureConsoleError(() => output.initializeModule(filesPath, 'u', tmp, false, '1', true));
    assert.strictEqual(result, undefined, filesPath);
    assert.ok(thrown instanceof Error && !(thrown instanceof TypeError), filesPath);
    assert.match(thrown.message, /^initializeModule: filesystem error: /, filesPath);
    assert.match(thrown.message, reason, filesPath);
    assert.deepStrictEqual(lines, [], filesPath);
  }
  // The earlier set-up stays in force and clustering goes on.
  assert.deepStrictEqual(new HCluster(points([0], [1])).cluster({ k: 1 }).labels, [0, 0]);
});

function runChild(script) {
  const child = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', env: { ...process.env, ADDON: addonPath('output') } });
  assert.strictEqual(child.status, 0, child.stderr);
  return child;
}

test('log lines go to norva_hcluster.log and not to standard output', () => {
  const dir = fs.mkdtempSync(path.join(tmp, 'logs-'));
  const child = runChild(`
    const o = require(process.env.ADDON);
    o.initializeModule(${JSON.stringify(dir)}, 'u', '', false, '1', true);
    const h = new o.HCluster([new Float32Array([0]), new Float32Array([1]), new Float32Array([3])]);
    h.cluster({ k: 2 });
    console.error = () => {};
    try { h.cluster({}); } catch (e) {}
  `);
  assert.strictEqual(child.stdout, '');
  const log = fs.readFileSync(path.join(dir, 'logs', 'norva_hcluster.log'), 'utf8');
  const wanted = [
    `INFO [default] Logging initialized to file: "${path.join(dir, 'logs', 'norva_hcluster.log')}"`,
    'INFO [default] Sentry disabled via disableSentry=true for norva_hcluster',
    'INFO [default] [Diarization] HCluster constructor: n=3',
    'INFO [default] [Diarization] HCluster::Cluster start: n=3, k=2, height=0',
    'INFO [default] [Diarization] Distance matrix created',
    'INFO [default] [Diarization] hclust_fast completed',
    'INFO [default] [Diarization] HCluster::Cluster completed',
    "ERROR [default] HCluster::Cluster: Either 'k' or 'height' must be provided",
  ];
  const lines = log.trimEnd().split('\n').map((l) => l.replace(/^\S+ \S+ /, ''));
  assert.deepStrictEqual(lines, wanted);
});

test('clustering works without initializeModule', () => {
  const child = runChild(`
    const o = require(process.env.ADDON);
    const h = new o.HCluster([new Float32Array([0]), new Float32Array([1]), new Float32Array([3])]);
    process.stderr.write(JSON.stringify(h.cluster({ height: 2 })));
  `);
  assert.deepStrictEqual(JSON.parse(child.stderr), { merge: [-1, -3, -2, 1], height: [1, 2.5], labels: [0, 0, 1] });
  assert.match(child.stdout, /\[Diarization\] HCluster::Cluster start: n=3, k=0, height=2/);
});
