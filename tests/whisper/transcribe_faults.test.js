'use strict';
// Failures inside a recognition call, injected through the addon's test build.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const { tempDir, makeTestModel, makeAudio, initAddon, transcribe, muteConsoleErrors, until } = require('./helpers');

const dir = tempDir('whisper-transcribe-faults-');
const consoleLines = muteConsoleErrors();
const { addon, readLog } = initAddon(dir);
const model = makeTestModel(dir);
const audio = makeAudio(dir, 's5.wav', 5);

test.after(() => fs.rmSync(dir, { recursive: true, force: true }));

test('running out of memory in transcribeSync unloads the model and says so', () => {
  const whisper = new addon.Whisper();
  assert.strictEqual(whisper.loadModel(model, {}), true);
  addon.__testFailNextAllocation('transcribe');
  const text = 'WhisperWrapper::TranscribeSync: bad allocation - std::bad_alloc';
  assert.throws(() => whisper.transcribeSync(audio, {}), (e) =>
    e.message === text && e.details.code === -200 && e.details.name === 'AllocationError' && e.details.message === text);
  assert.strictEqual(addon.__testModelLoaded(whisper), false);
  assert.throws(() => whisper.transcribeSync(audio, {}), { message: 'No model loaded. Call loadModel() first.' });
});

test('running out of memory in transcribe fails that call only', async () => {
  const whisper = new addon.Whisper();
  assert.strictEqual(whisper.loadModel(model, {}), true);
  addon.__testFailNextAllocation('transcribe');
  await assert.rejects(transcribe(whisper, audio, {}), (e) => e instanceof Error && e.message === 'std::bad_alloc');
  assert.ok(consoleLines.includes('InferenceWorker::OnError: std::bad_alloc'));
  assert.match(readLog(), /InferenceWorker::Execute: std::bad_alloc/);
  assert.strictEqual((await transcribe(whisper, audio, { no_prints: true })).blocks.length, 1);
});

test('a slow recognition call is reported as hanging and still completes', async () => {
  const whisper = new addon.Whisper();
  assert.strictEqual(whisper.loadModel(model, {}), true);
  addon.__testHold('transcribe');
  try {
    assert.strictEqual(addon.__testSetWatchdogTimeout(200), true);
    const running = transcribe(whisper, audio, { no_prints: true });
    // The call waits inside its 200 ms watch. A new time-out applies from the wait after the current
    // one: the hang is reported at 200 ms, and the call then has room to finish instead of ending
    // the process.
    await until(() => addon.__testHeld('transcribe') === 1);
    addon.__testSetWatchdogTimeout(300000);
    await until(() => readLog().includes('[Watchdog] Hang report:'));
    addon.__testRelease('transcribe');
    assert.strictEqual((await running).blocks.length, 1);
  } finally {
    addon.__testRelease('transcribe');
    addon.__testSetWatchdogTimeout(300000);
  }
  const log = readLog();
  assert.match(log, /\[Watchdog\] Operation 'transcribe' appears to be hanging/);
  assert.match(log, /Context: audio_samples=80000, lang=en, threads=\d/);
});

test('transcriptions started at once all complete, sharing the machine\'s threads', async () => {
  const whisper = new addon.Whisper();
  assert.strictEqual(whisper.loadModel(model, {}), true);
  const { capacity } = addon.__testComputeThreads();
  const results = await Promise.all(Array.from({ length: 8 }, () => transcribe(whisper, audio, { no_prints: true })));
  assert.deepStrictEqual(results.map((r) => r.blocks.map((b) => b.text)), results.map(() => [' Hello world \u{1F600}!']));
  assert.deepStrictEqual(addon.__testComputeThreads(), { capacity, inUse: 0, waiting: 0 });
});

test('a transcription waiting for threads is not watched and has done none of its work yet', async () => {
  const whisper = new addon.Whisper();
  assert.strictEqual(whisper.loadModel(model, {}), true);
  const { capacity } = addon.__testComputeThreads(1);
  const before = readLog().length;
  addon.__testHold('transcribe');
  const started = (log) => ['[Watchdog] Starting monitor for operation: transcribe', 'whisper_init_state: kv self size',
    'StreamingAudioReader: Opened file'].map((line) => log.split(line).length - 1);
  try {
    const runs = [transcribe(whisper, audio, { no_prints: true }), transcribe(whisper, audio, { no_prints: true })];
    // One holds the only thread inside its watch; the other waits for it, unwatched, without its state
    // and without its audio: it would only slow the running one down.
    await until(() => addon.__testHeld('transcribe') === 1 && addon.__testComputeThreads().waiting === 1);
    const log = readLog().slice(before);
    assert.deepStrictEqual(started(log), [1, 1, 1], log);
    addon.__testRelease('transcribe');
    assert.deepStrictEqual((await Promise.all(runs)).map((r) => r.blocks.length), [1, 1]);
  } finally {
    addon.__testRelease('transcribe');
    addon.__testComputeThreads(capacity);
  }
  assert.deepStrictEqual(started(readLog().slice(before)), [2, 2, 2]);
});

test('a long transcription lets a waiting one have its turn between its slices', async () => {
  const whisper = new addon.Whisper();
  assert.strictEqual(whisper.loadModel(model, {}), true);
  const long = makeAudio(dir, 's45.wav', 45);
  const { capacity } = addon.__testComputeThreads(1);
  addon.__testHold('transcribe');
  try {
    const ended = [];
    const start = (file, label) => transcribe(whisper, file, { no_prints: true }).then(() => ended.push(label));
    // The long one holds the only thread in its first slice, then the short one waits for it.
    const runs = [start(long, 'long')];
    await until(() => addon.__testHeld('transcribe') === 1);
    runs.push(start(audio, 'short'));
    await until(() => addon.__testComputeThreads().waiting === 1);
    addon.__testRelease('transcribe');
    await Promise.all(runs);
    assert.deepStrictEqual(ended, ['short', 'long']);
  } finally {
    addon.__testRelease('transcribe');
    addon.__testComputeThreads(capacity);
  }
});
