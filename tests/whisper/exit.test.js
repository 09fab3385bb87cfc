'use strict';
// An environment that goes away with transcriptions queued: the one computing runs to its end, the
// ones still waiting for their turn are given up, not started, and nothing is called back. Runs in a
// child process (or a worker of one) that ends while one transcription is held inside its recognition
// and seven wait behind it, on a budget of one compute thread and a worker pool of four.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const { spawnSync } = require('node:child_process');
const { addonPath } = require('../support/paths');
const { tempDir, makeTestModel, makeAudio, count, logPath } = require('./helpers');

const GIVEN_UP = 'InferenceWorker::Execute: not started, the environment is going away';

// Queues eight transcriptions and calls ready() once one computes and the others wait.
const queueEight = `(addon, d, ready) => {
  addon.initializeModule(d.dir, 'u@example.com', '', false, '1.0', true);
  addon.__testComputeThreads(1);
  const whisper = new addon.Whisper();
  whisper.loadModel(d.model, {});
  addon.__testHold('transcribe');
  for (let i = 0; i < 8; i++) {
    whisper.transcribe(d.audio, { no_prints: true }, () => console.log('called back'));
  }
  const poll = setInterval(() => {
    if (addon.__testHeld('transcribe') === 1 && addon.__testComputeThreads().waiting === 3) {
      clearInterval(poll);
      ready();
    }
  }, 5);
}`;

// The held one lets go as the environment exits, after the addon has heard of the exit.
const queueAndExit = `(addon, d) => (${queueEight})(addon, d, () => {
  process.on('exit', () => addon.__testRelease('transcribe'));
  process.exit(0);
})`;

// In the child's main thread once `worker` is there: when it has ended, the main thread still
// transcribes with the addon.
const afterTheWorker = `
  worker.on('exit', (code) => {
    const addon = require(d.addon);
    const whisper = new addon.Whisper();
    whisper.loadModel(d.model, {});
    whisper.transcribe(d.audio, { no_prints: true }, (e, r) => {
      console.log('result ' + JSON.stringify({ code, text: e ? e.message : r.blocks[0].text }));
      addon.__testFlushLog();
    });
  });`;

test('an environment that goes away gives up the transcriptions waiting for their turn', async (t) => {
  const dir = tempDir('norva-whisper-exit-');
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const d = { dir, model: makeTestModel(dir), audio: makeAudio(dir, 'speech.wav', 2), addon: addonPath('whisper_test'),
    log: logPath(dir), givenUp: GIVEN_UP };
  const inWorker = (body) => `
    const { Worker } = require('node:worker_threads');
    const d = JSON.parse(process.argv[1]);
    const worker = new Worker('const w = require("node:worker_threads"); const d = w.workerData; (' +
      ${JSON.stringify(body)} + ')(require(d.addon), d)', { eval: true, workerData: d });`;
  const cases = {
    'process.exit() in the main thread': `
      const d = JSON.parse(process.argv[1]);
      (${queueAndExit})(require(d.addon), d);`,
    'process.exit() in a worker': inWorker(queueAndExit) + afterTheWorker,
    // The held one lets go once the others were given up (or 20 s on, when they were not).
    'a worker terminated': inWorker(`(addon, d) => (${queueEight})(addon, d, () => w.parentPort.postMessage(1))`) + `
      worker.on('message', () => {
        const addon = require(d.addon);
        worker.terminate();
        const giveUp = Date.now() + 20000;
        const poll = setInterval(() => {
          addon.__testFlushLog();
          if (require('node:fs').readFileSync(d.log, 'utf8').split(d.givenUp).length > 7 || Date.now() > giveUp) {
            clearInterval(poll);
            addon.__testRelease('transcribe');
          }
        }, 10);
      });` + afterTheWorker,
  };
  for (const [label, script] of Object.entries(cases)) {
    fs.rmSync(logPath(dir), { force: true });
    const child = spawnSync(process.execPath, ['-e', script, JSON.stringify(d)], {
      encoding: 'utf8',
      timeout: 120000,
      env: { ...process.env, UV_THREADPOOL_SIZE: '4' },
    });
    assert.strictEqual(child.signal, null, `${label}: ${child.stderr}`);
    assert.strictEqual(child.status, 0, `${label}: ${child.stderr}`);
    // The environment that went away called nothing back, not even the one that ran on.
    assert.ok(!child.stdout.includes('called back'), `${label}: ${child.stdout}`);
    const log = fs.readFileSync(logPath(dir), 'utf8');
    assert.strictEqual(count(log, GIVEN_UP), 7, `${label}: ${log.slice(-3000)}`);
    if (label.includes('worker')) {
      const line = child.stdout.split('\n').find((l) => l.startsWith('result '));
      assert.ok(line, `${label}: ${child.stdout}`);
      const { code, text } = JSON.parse(line.slice('result '.length));
      assert.strictEqual(text, ' Hello world \u{1F600}!', label);
      assert.strictEqual(code, label.includes('terminated') ? 1 : 0, label);
    }
  }
});
