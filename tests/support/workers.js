'use strict';
// Runs an addon in the main thread and in worker threads of a child process: three workers one after
// another, three at once, and one terminated while it works. The child's exit status tells whether
// the addon kept the process intact (under make sanitize it runs with the sanitizers preloaded).
const { spawnSync } = require('node:child_process');

// use: source of an async function (addon, label) => ... that exercises the addon; addonFile: its path.
function runInWorkers(addonFile, use, { timeout = 600000 } = {}) {
  const script = `
    const { Worker, isMainThread, parentPort } = require('node:worker_threads');
    const use = ${use};
    const load = () => require(${JSON.stringify(addonFile)});
    if (isMainThread) {
      const worker = (label, { terminate = false } = {}) => new Promise((resolve, reject) => {
        const w = new Worker(__filename, { argv: [label] });
        w.on('message', () => { if (terminate) w.terminate(); });
        w.on('error', reject);
        w.on('exit', (code) => (code === 0 || terminate ? resolve() : reject(new Error(label + ' exited ' + code))));
      });
      (async () => {
        await use(load(), 'main');
        for (let i = 0; i < 3; i++) await worker('worker ' + i);
        await Promise.all([0, 1, 2].map((i) => worker('together ' + i)));
        await worker('terminated', { terminate: true });
        await use(load(), 'main again');
        process.stdout.write('\\ndone');
      })().catch((e) => { console.error(e); process.exit(1); });
    } else {
      const label = process.argv[2];
      if (label === 'terminated') parentPort.postMessage('started');
      use(load(), label);
    }
  `;
  // Written to a file so that the workers can run the same script.
  const fs = require('node:fs');
  const os = require('node:os');
  const path = require('node:path');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'norva-workers-'));
  try {
    const file = path.join(dir, 'workers.js');
    fs.writeFileSync(file, script);
    return spawnSync(process.execPath, [file], { encoding: 'utf8', timeout });
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// Child source that defines startTogether(count, source, data): starts `count` workers that run
// `source` (code with `workerData` = data in scope) and call `ready()` in it where they are set up;
// returns, once every worker is ready and released at once, the promise of their ends. The caller's
// next statement runs alongside them.
const startTogetherSource = `
  const startTogether = (count, source, data) => {
    // [workers ready, go]
    const start = new Int32Array(new SharedArrayBuffer(8));
    const body = \`
      const { workerData } = require('node:worker_threads');
      const ready = () => {
        Atomics.add(workerData.start, 0, 1);
        Atomics.notify(workerData.start, 0);
        Atomics.wait(workerData.start, 1, 0);
      };
      \${source}
    \`;
    const { Worker } = require('node:worker_threads');
    const workers = Array.from({ length: count }, () => new Promise((resolve, reject) => {
      const w = new Worker(body, { eval: true, workerData: { ...data, start } });
      w.on('error', reject);
      w.on('exit', (code) => (code === 0 ? resolve() : reject(new Error('worker exited ' + code))));
    }));
    for (let n; (n = Atomics.load(start, 0)) < count;) Atomics.wait(start, 0, n);
    Atomics.store(start, 1, 1);
    Atomics.notify(start, 1);
    return Promise.all(workers);
  };
`;

module.exports = { runInWorkers, startTogetherSource };
