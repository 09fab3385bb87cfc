'use strict';
// Terminates worker threads while they call into an addon, in a child process whose exit status
// tells whether the addon let the process live. Each case starts a worker `rounds` times and
// terminates it either as soon as it is online, or once it posted that it is busy plus a random
// delay, so that termination lands in the middle of whatever the worker keeps doing (a call that
// throws, a recording that reports).
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

// cases: [{ name, body, when: 'online' | 'busy', rounds, workerData, delayMs }]. body is the source of
// a function (addon, { workerData, busy }) run in the worker; it calls busy() once it is doing what
// is to be interrupted, and the worker is terminated a random 0 to delayMs (20) ms later. prelude: statements run first in the child's main thread; epilogue: an
// expression evaluated there once every worker has ended, printed as JSON after "done ".
function terminateWorkers(addonFile, cases, { prelude = '', epilogue = 'null', env = {}, timeout = 600000 } = {}) {
  const script = `
    'use strict';
    const { Worker, isMainThread, parentPort, workerData } = require('node:worker_threads');
    const addonFile = ${JSON.stringify(addonFile)};
    if (isMainThread) {
      ${prelude}
      const cases = [${cases
        .map((c) => `{ name: ${JSON.stringify(c.name)}, when: ${JSON.stringify(c.when)}, rounds: ${c.rounds},
          delayMs: ${c.delayMs ?? 20}, workerData: ${JSON.stringify(c.workerData ?? null)}, body: ${JSON.stringify(c.body)} }`)
        .join(',')}];
      const once = (c) => new Promise((resolve, reject) => {
        const worker = new Worker(__filename, { workerData: { body: c.body, data: c.workerData } });
        const end = () => {
          const delay = c.when === 'busy' ? Math.random() * c.delayMs : 0;
          setTimeout(() => worker.terminate(), delay);
        };
        if (c.when === 'online') worker.once('online', end);
        else worker.once('message', end);
        worker.on('error', (e) => reject(new Error(c.name + ': ' + e.message)));
        worker.on('exit', resolve);
      });
      (async () => {
        for (const c of cases) for (let i = 0; i < c.rounds; i++) await once(c);
        process.stdout.write('done ' + JSON.stringify(${epilogue}));
      })().catch((e) => { console.error(e); process.exit(1); });
    } else {
      const addon = require(addonFile);
      const body = eval('(' + workerData.body + ')');
      body(addon, { workerData: workerData.data, busy: () => parentPort.postMessage('busy') });
    }
  `;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'norva-terminate-'));
  try {
    const file = path.join(dir, 'terminate.js');
    fs.writeFileSync(file, script);
    return spawnSync(process.execPath, [file], {
      encoding: 'utf8',
      timeout,
      env: { ...process.env, NORVA_SENTRY_NO_CRASH_BACKEND: '1', ...env },
    });
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

module.exports = { terminateWorkers };
