'use strict';
// Transcriptions on the fixed-output test model: every 30-second slice decodes to one segment from
// 0 to 1000 ms, " Hello world 😀!", whose emoji is split over three tokens.
const test = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { addonPath } = require('../support/paths');
const {
  tempDir, makeEmptyWav, makeTestModel, makeAudio, initAddon, transcribe, muteConsoleErrors, until,
} = require('./helpers');

const dir = tempDir('whisper-transcribe-');
const consoleLines = muteConsoleErrors();
const { addon, readLog } = initAddon(dir);
const model = makeTestModel(dir);
const englishModel = makeTestModel(dir, { english: true });
const audio = {
  s20: makeAudio(dir, 's20.wav', 20),
  s35: makeAudio(dir, 's35.wav', 35),
  s45: makeAudio(dir, 's45.wav', 45),
  // 30 s and a 32-sample tail: too short for the library, which must not fail the run.
  tail: makeAudio(dir, 'tail.wav', '480032s'),
  empty: makeEmptyWav(dir, 'empty.wav'),
};
const garbage = path.join(dir, 'garbage.wav');
fs.writeFileSync(garbage, 'not audio at all'.repeat(100));

const whisper = new addon.Whisper();
assert.strictEqual(whisper.loadModel(model, {}), true);

test.after(() => fs.rmSync(dir, { recursive: true, force: true }));

const HELLO = ' Hello world \u{1F600}!';

test('a 20-second file is one block with the library tokens one by one', async () => {
  // Printing is on by default, and with it the library writes special tokens into the text.
  const printing = await transcribe(whisper, audio.s20, {});
  assert.strictEqual(printing.blocks[0].text, '[_BEG_] Hello world \u{1F600}![_TT_50]');

  const result = await transcribe(whisper, audio.s20, { language: 'en', no_prints: true });
  assert.strictEqual(result.task, 'transcribe');
  assert.strictEqual(result.language, 'en');
  assert.strictEqual(result.blocks.length, 1);
  const [block] = result.blocks;
  assert.deepStrictEqual(Object.keys(block), ['id', 'from', 'to', 'text', 'no_speech', 'tokens']);
  assert.deepStrictEqual([block.id, block.from, block.to, block.text], [0, 0, 1000, HELLO]);
  assert.strictEqual(block.tokens.length, 6, 'timestamp tokens never appear, split characters stay split');
  assert.deepStrictEqual(Object.keys(block.tokens[0]), ['id', 'text', 'from', 'to', 'dtw', 'p', 'plog']);
  assert.strictEqual(block.tokens[0].text, ' Hello');
  assert.strictEqual(block.tokens[5].text, '!');
  for (const token of block.tokens) {
    assert.ok(token.id < 50257, `token id ${token.id} is a text token`);
    // Without DTW the library has no time for the token: -1 stays -1 instead of moving with the slice.
    assert.strictEqual(token.dtw, -1);
  }
  const log = readLog();
  assert.match(log, /Before whisper_full_with_state\n/);
  assert.match(log, /run: processing '.*s20.wav' \(320000 samples, 20 sec\), \d threads, lang = en, task = transcribe, timestamps = 1, audio_ctx = 0 \.\.\./);
  assert.doesNotMatch(log, /Audio exceeds 30s limit/);
});

test('transcribeSync merges tokens that split a character', () => {
  const result = whisper.transcribeSync(audio.s20, { no_prints: true });
  const merged = result.blocks[0].tokens;
  assert.deepStrictEqual(merged.map((t) => t.text), [' Hello', ' world', ' \u{1F600}', '!']);
  assert.strictEqual(result.blocks[0].text, HELLO);
});

test('merged tokens keep the first id and start and take the last end', async () => {
  const options = { no_prints: true };
  const plain = (await transcribe(whisper, audio.s20, options)).blocks[0].tokens;
  const merged = whisper.transcribeSync(audio.s20, options).blocks[0].tokens;
  assert.strictEqual(merged[2].id, plain[2].id);
  assert.strictEqual(merged[2].from, plain[2].from);
  assert.strictEqual(merged[2].to, plain[4].to);
  assert.ok(Math.abs(merged[2].p - ((plain[2].p + plain[3].p) / 2 + plain[4].p) / 2) < 1e-6);
});

test('long audio is cut into 30-second slices timed from the start of the audio', async () => {
  const cases = [
    { file: audio.s45, options: {}, froms: [0, 30000], warning: null, streaming: false },
    { file: audio.s45, options: { chunk_long_audio: true }, froms: [0, 30000], warning: '45s). Splitting into 2', streaming: true },
    { file: audio.s35, options: { chunk_long_audio: true }, froms: [0, 30000], warning: '35s). Splitting into 2', streaming: false },
    // Offset and duration apply once to the whole audio.
    { file: audio.s45, options: { offset_t_ms: 5000 }, froms: [5000, 35000], warning: null, streaming: false },
    { file: audio.s45, options: { offset_t_ms: 5000, duration_ms: 10000 }, froms: [5000], warning: null, streaming: false },
    { file: audio.s45, options: { offset_t_ms: 5000, chunk_long_audio: true }, froms: [5000, 35000], warning: '40s). Splitting into 2', streaming: true },
  ];
  for (const c of cases) {
    const before = readLog().length;
    const result = await transcribe(whisper, c.file, c.options);
    const log = readLog().slice(before);
    const label = JSON.stringify(c.options);
    assert.deepStrictEqual(result.blocks.map((b) => b.from), c.froms, label);
    assert.deepStrictEqual(result.blocks.map((b) => b.id), c.froms.map((_, i) => i), label);
    assert.deepStrictEqual(result.blocks.map((b) => b.to - b.from), c.froms.map(() => 1000), label);
    if (c.warning) {
      assert.ok(log.includes(`WARNING [default] Audio exceeds 30s limit (${c.warning} chunks for processing (CPU mode).`), label);
      assert.ok(log.includes(`Before whisper_full_with_state (chunk 2/2, offset=${c.froms[1]}ms)`), label);
      assert.ok(log.includes('after whisper_full_with_state (chunk 2)'), label);
    } else {
      assert.ok(!log.includes('Audio exceeds 30s limit'), label);
      assert.ok(!log.includes('(chunk '), label);
    }
    assert.strictEqual(log.includes('Using streaming mode for large audio (45s)'), c.streaming, label);
  }
});

test('a tail too short for the library is left out instead of failing the run', async () => {
  for (const options of [{}, { language: 'auto', allowed_langs: ['de'] }]) {
    const result = await transcribe(whisper, audio.tail, options);
    assert.deepStrictEqual(result.blocks.map((b) => b.from), [0], JSON.stringify(options));
  }
  assert.match(readLog(), /Skipping 32 samples at 30000ms: shorter than 100 ms/);
});

test('language detection chooses among the allowed languages', async () => {
  const cases = [
    [['de', 'fr'], 'de'],
    [['fr', 'it'], 'fr'],
    [['xx', 'it'], 'it'],
    // Codes are matched exactly: EN is not English (which the model would rank first).
    [['EN', 'de'], 'de'],
  ];
  for (const [allowed, expected] of cases) {
    const result = await transcribe(whisper, audio.s20, { language: 'auto', allowed_langs: allowed });
    assert.strictEqual(result.language, expected, allowed.join(','));
    assert.strictEqual(whisper.transcribeSync(audio.s20, { language: 'auto', allowed_langs: allowed }).language, expected);
  }
});

test('an English-only model ignores another language and translation', async () => {
  const english = new addon.Whisper();
  assert.strictEqual(english.loadModel(englishModel, {}), true);
  const before = readLog().length;
  const result = await transcribe(english, audio.s20, { language: 'de', translate: true });
  assert.strictEqual(result.task, 'transcribe');
  assert.strictEqual(result.language, 'en');
  assert.strictEqual(result.blocks.length, 1);
  assert.ok(readLog().slice(before).includes('WARNING [default] run: model is not multilingual, ignoring language and translation options'));
  english.dispose();
});

test('failures reach the callback as Error objects and the host keeps running', async () => {
  const cases = [
    [audio.s20, { language: 'xx' }, 'Failed to transcribe with exit code: 5'],
    [garbage, {}, 'Failed to transcribe with exit code: 13'],
    [path.join(dir, 'missing.wav'), {}, 'Failed to transcribe with exit code: 13'],
  ];
  for (const [file, options, message] of cases) {
    await assert.rejects(transcribe(whisper, file, options), (e) => e instanceof Error && e.message === message);
    assert.throws(() => whisper.transcribeSync(file, options), (e) => e instanceof Error && e.message === message);
  }
  assert.match(readLog(), /Unknown language: xx/);
  assert.ok(consoleLines.includes('InferenceWorker::OnError: Failed to transcribe with exit code: 13'));
  assert.ok(consoleLines.includes('WhisperWrapper::TranscribeSync: Exit code 5'));
  // A file with no samples is an empty success.
  assert.deepStrictEqual((await transcribe(whisper, audio.empty, {})).blocks, []);
});

test('arguments are checked before any work starts', () => {
  const unloaded = new addon.Whisper();
  for (const call of [() => unloaded.transcribe(), () => unloaded.transcribeSync()]) {
    assert.throws(call, (e) => !(e instanceof TypeError) && e.message === 'No model loaded. Call loadModel() first.');
  }
  assert.throws(() => whisper.transcribe(audio.s20, {}), {
    name: 'TypeError', message: 'Expected filepath string, options object, and completion callback function',
  });
  assert.throws(() => whisper.transcribeSync(audio.s20), {
    name: 'TypeError', message: 'Expected filepath string, and options object',
  });
  assert.throws(() => whisper.transcribe(audio.s20, { language: 'auto' }, () => assert.fail('called')), {
    name: 'TypeError', message: "Language set to 'auto' but no allowed languages were provided",
  });
  assert.throws(() => whisper.transcribe(audio.s20, { translate: 'yes' }, () => assert.fail('called')), {
    message: 'A boolean was expected',
  });
  const refused = [
    [{ offset_t_ms: -1 }, 'offset_t_ms must not be negative (got -1)'],
    [{ duration_ms: -1000 }, 'duration_ms must not be negative (got -1000)'],
    [{ prompt_tokens: [1, 51865] }, "prompt_tokens[1] = 51865 is outside the model's vocabulary (0 to 51864)"],
    // Beyond 32 bits: refused as the small values are, never wrapped into a valid number.
    [{ offset_t_ms: 1e18 }, 'offset_t_ms must be at most 2147483647 (got 1000000000000000000)'],
    [{ prompt_tokens: [2 ** 32 + 1] }, "prompt_tokens[0] = 4294967297 is outside the model's vocabulary (0 to 51864)"],
  ];
  for (const [options, message] of refused) {
    assert.throws(() => whisper.transcribe(audio.s20, options, () => assert.fail('called')), { message });
    assert.throws(() => whisper.transcribeSync(audio.s20, options), { message });
    assert.ok(consoleLines.includes(`WhisperWrapper::TranscribeSync: ${message}`), message);
  }
});

test('a completion callback that throws is called once and its error is uncaught', () => {
  // In a child: the host's uncaught-exception handling is what is checked.
  const script = `
    const addon = require(${JSON.stringify(addonPath('whisper_test'))});
    const w = new addon.Whisper();
    w.loadModel(${JSON.stringify(model)}, {});
    let calls = 0;
    const uncaught = [];
    process.on('uncaughtException', (e) => uncaught.push(e.message));
    for (const file of [${JSON.stringify(audio.s20)}, ${JSON.stringify(garbage)}]) {
      w.transcribe(file, { no_prints: true }, () => { calls += 1; throw new Error('from the callback'); });
    }
    // Report once both errors have arrived, then a little later, so that a second call would show.
    const poll = setInterval(() => {
      if (uncaught.length < 2) return;
      clearInterval(poll);
      setTimeout(() => process.stdout.write('\\n' + JSON.stringify({ calls, uncaught })), 200);
    }, 20);
  `;
  // The time-out only catches a child that never ends: two transcriptions on a busy machine take long.
  const child = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 600000 });
  assert.strictEqual(child.status, 0, child.stderr);
  assert.deepStrictEqual(JSON.parse(child.stdout.split('\n').pop()), {
    calls: 2,
    uncaught: ['from the callback', 'from the callback'],
  });
});

test('progress goes to the progress function, and a throwing one is logged and ignored', async () => {
  const reports = [];
  const result = await transcribe(whisper, audio.s45, { progressCallback: (p) => reports.push(p) });
  assert.strictEqual(result.blocks.length, 2);
  assert.ok(reports.length >= 2, `reports: ${reports}`);
  assert.ok(reports.every((p) => Number.isInteger(p) && p >= 0 && p <= 100), `reports: ${reports}`);
  // Each slice reports from its own start again.
  assert.ok(reports.some((p, i) => i > 0 && p < reports[i - 1]), `reports: ${reports}`);

  let calls = 0;
  const again = await transcribe(whisper, audio.s45, { progressCallback: () => { calls += 1; throw new Error('boom'); } });
  assert.strictEqual(again.blocks.length, 2);
  assert.ok(calls >= 1);
  await new Promise((resolve) => setImmediate(resolve));
  assert.match(readLog(), /Error in progress callback: boom/);
});

test('transcribeSync with verbose writes its options to the log', () => {
  const before = readLog().length;
  whisper.transcribeSync(audio.s20, { verbose: 1, language: 'en', max_len: 3, translate: false, allowed_langs: null, prompt_tokens: [] });
  const log = readLog().slice(before);
  for (const line of ['options: {', '  verbose: 1.000000', '  language: "en"', '  max_len: 3.000000', '  translate: false',
    '  allowed_langs: null', '  prompt_tokens: [Array]', '}']) {
    assert.ok(log.includes(`] ${line}\n`), line);
  }
});

test('a model in use stays loaded until the transcriptions that use it end', async () => {
  // The completion callbacks must not reach the Whisper object, or it could never be collected.
  const pending = () => {
    let settle;
    const promise = new Promise((resolve, reject) => {
      settle = (error, result) => (error ? reject(error) : resolve(result));
    });
    return { promise, settle };
  };
  const gc = (() => {
    require('node:v8').setFlagsFromString('--expose-gc');
    return require('node:vm').runInNewContext('gc');
  })();
  const ways = [
    ['dispose', (w) => w.dispose()],
    ['a reload with another model', (w) => assert.strictEqual(w.loadModel(englishModel, {}), true)],
    ['the finalizer', null],
  ];
  try {
    for (const [label, letGo] of ways) {
      let local = new addon.Whisper();
      assert.strictEqual(local.loadModel(model, {}), true);
      // Recognition calls wait until the object has let go of the model.
      addon.__testHold('transcribe');
      const runs = [pending(), pending()];
      local.transcribe(audio.s45, { no_prints: true }, runs[0].settle);
      local.transcribe(audio.s20, { no_prints: true }, runs[1].settle);
      await until(() => addon.__testHeld('transcribe') >= 1);
      if (letGo) {
        letGo(local);
      } else {
        let collected = false;
        const registry = new FinalizationRegistry(() => { collected = true; });
        registry.register(local, label);
        local = null;
        for (let i = 0; i < 50 && !collected; i++) {
          gc();
          await new Promise((resolve) => setImmediate(resolve));
        }
        assert.ok(collected, 'the Whisper object was collected while its transcriptions ran');
      }
      addon.__testRelease('transcribe');
      const results = await Promise.all(runs.map((r) => r.promise));
      assert.deepStrictEqual(results.map((r) => r.blocks.map((b) => b.text)), [[HELLO, HELLO], [HELLO]], label);
    }
  } finally {
    addon.__testRelease('transcribe');
  }
});

test('token and DTW times move with their slice', async () => {
  const dtw = new addon.Whisper();
  assert.strictEqual(dtw.loadModel(model, { dtw: 'tiny' }), true);
  const result = await transcribe(dtw, audio.s45, { use_dtw: true, no_prints: true });
  assert.deepStrictEqual(result.blocks.map((b) => b.from), [0, 30000]);
  for (const block of result.blocks) {
    for (const token of block.tokens) {
      assert.ok(token.from >= block.from && token.to <= block.to, JSON.stringify(token));
      assert.ok(token.dtw >= block.from && token.dtw <= block.to, JSON.stringify(token));
    }
  }
  dtw.dispose();
});

test('a model whose per-call state cannot be made fails before any work', async () => {
  // The large-v3 alignment heads do not fit the test model's four text layers.
  const mismatched = new addon.Whisper();
  assert.strictEqual(mismatched.loadModel(model, { dtw: 'large-v3' }), true);
  // The state is made once the transcription's turn has come, on the worker pool: the callback hears of it.
  await assert.rejects(transcribe(mismatched, audio.s20, {}), { message: 'Failed to initialize whisper state' });
  assert.ok(consoleLines.includes('InferenceWorker::OnError: Failed to initialize whisper state'));
  assert.throws(() => mismatched.transcribeSync(audio.s20, {}), { message: 'Failed to initialize whisper state' });
  mismatched.dispose();
});
