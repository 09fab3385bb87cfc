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

test('a transcription waiting for threads is not watched', async () => {
  const whisper = new addon.Whisper();
  assert.strictEqual(whisper.loadModel(model, {}), true);
  const { capacity } = addon.__testComputeThreads(1);
  const before = readLog().length;
  addon.__testHold('transcribe');
  try {
    const runs = [transcribe(whisper, audio, { no_prints: true }), transcribe(whisper, audio, { no_prints: true })];
    // One holds the only thread inside its watch; the other waits for it, unwatched.
    await until(() => addon.__testHeld('transcribe') === 1 && addon.__testComputeThreads().waiting === 1);
    const log = readLog().slice(before);
    assert.strictEqual(log.split('[Watchdog] Starting monitor for operation: transcribe').length - 1, 1, log);
    addon.__testRelease('transcribe');
    assert.deepStrictEqual((await Promise.all(runs)).map((r) => r.blocks.length), [1, 1]);
  } finally {
    addon.__testRelease('transcribe');
    addon.__testComputeThreads(capacity);
  }
  const log = readLog().slice(before);
  assert.strictEqual(log.split('[Watchdog] Starting monitor for operation: transcribe').length - 1, 2);
});
