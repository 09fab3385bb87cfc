'use strict';
// The whisper addon in the main thread and in workers, repeatedly, with transcriptions running when a
// worker is terminated, and in workers terminated at random moments: initializing, loading, transcribing
// (with progress), failing with errors the addon builds, and with transcriptions still running. The
// child process must live on: in a terminating worker the addon gives up quietly instead of ending the
// host, and its code stays loaded for the threads it started after the last worker using it ends.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const { addonPath } = require('../support/paths');
const { runInWorkers } = require('../support/workers');
const { terminateWorkers } = require('../support/terminate_workers');
const { tempDir, makeTestModel, makeAudio } = require('./helpers');

test('Whisper works in the main thread and in workers, one after another and at once', (t) => {
  const dir = tempDir('norva-whisper-workers-');
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const model = makeTestModel(dir);
  const audio = makeAudio(dir, 'speech.wav', 2);
  const child = runInWorkers(addonPath('whisper'), `async (addon, label) => {
    if (addon.initializeModule(${JSON.stringify(dir)}, 'u@example.com', '', false, '1.0', true) !== true) {
      throw new Error(label + ': initializeModule failed');
    }
    const whisper = new addon.Whisper();
    whisper.loadModel(${JSON.stringify(model)}, {});
    const options = { no_prints: true, progressCallback: () => {} };
    const texts = await Promise.all([0, 1].map(() => new Promise((resolve, reject) => {
      whisper.transcribe(${JSON.stringify(audio)}, options, (e, r) => (e ? reject(e) : resolve(r.blocks[0].text)));
    })));
    texts.push(whisper.transcribeSync(${JSON.stringify(audio)}, { no_prints: true }).blocks[0].text);
    if (texts.some((text) => text !== ' Hello world \\u{1F600}!')) throw new Error(label + ': ' + texts);
    whisper.dispose();
  }`);
  assert.strictEqual(child.status, 0, `${child.signal ?? ''} ${child.stderr}`);
  assert.match(child.stdout, /done$/);
});

test('workers terminated at random moments while they use the addon leave the process running', (t) => {
  const dir = tempDir('norva-whisper-terminate-');
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const workerData = { dir, model: makeTestModel(dir), audio: makeAudio(dir, 'speech.wav', 2) };
  // Each body calls busy() where termination is to land (the helper then waits 0-20 ms more) and goes on
  // working until it is terminated.
  const bodies = {
    // Set-up, constructors, loads, and failures whose errors the addon builds and throws.
    'calls that succeed and fail': `(addon, { workerData: d, busy }) => {
      busy();
      const failing = [
        (w) => w.loadModel(d.model, { gpu_device: '1' }),
        (w) => w.loadModel(d.model, { gpu_device: 2 ** 40 }),
        (w) => w.loadModel(d.dir, {}),
        (w) => w.transcribeSync(d.audio, { offset_t_ms: 1e18 }),
        (w) => w.transcribeSync(d.audio + '\\0', {}),
        (w) => w.transcribe(d.audio, { language: 'auto' }, () => {}),
        (w) => w.transcribe(d.audio, {}),
        () => addon.initializeModule(d.dir),
        () => addon.Whisper(),
      ];
      for (;;) {
        addon.initializeModule(d.dir, 'u@example.com', '', false, '1.0', true);
        const w = new addon.Whisper();
        for (const call of failing) {
          try { call(w); } catch {}
        }
        w.loadModel(d.model, {});
        w.dispose();
      }
    }`,
    // Transcriptions queued with progress relays and completions to come, and a synchronous one.
    transcriptions: `async (addon, { workerData: d, busy }) => {
      addon.initializeModule(d.dir, 'u@example.com', '', false, '1.0', true);
      const w = new addon.Whisper();
      w.loadModel(d.model, {});
      busy();
      for (;;) {
        const runs = [0, 1].map(() => new Promise((resolve) => {
          w.transcribe(d.audio, { no_prints: true, progressCallback: () => {} }, resolve);
        }));
        w.transcribeSync(d.audio, { no_prints: true });
        await Promise.all(runs);
      }
    }`,
    // A transcription whose completion finds its object disposed and collected.
    'completions of dropped objects': `async (addon, { workerData: d, busy }) => {
      busy();
      for (;;) {
        await new Promise((resolve) => {
          const w = new addon.Whisper();
          w.loadModel(d.model, {});
          w.transcribe(d.audio, { no_prints: true, progressCallback: () => { throw new Error('thrown'); } }, resolve);
          w.dispose();
        });
      }
    }`,
  };
  const cases = Object.entries(bodies).flatMap(([name, body]) => [
    { name: `${name}, terminated once online`, body, when: 'online', rounds: 5, workerData },
    { name, body, when: 'busy', rounds: 30, workerData },
  ]);
  // Only the workers load the addon: when the last of them ends, the host closes it, and the threads
  // the addon started (the watchdog's) need its code to stay.
  const child = terminateWorkers(addonPath('whisper'), cases, {
    epilogue: "require('node:fs').readFileSync('/proc/self/maps', 'utf8').includes(addonFile)",
  });
  assert.strictEqual(child.signal, null, child.stderr);
  assert.strictEqual(child.status, 0, child.stderr);
  assert.strictEqual(child.stdout, 'done true');
});
