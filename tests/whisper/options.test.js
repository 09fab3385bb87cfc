'use strict';
// How a transcription's options object becomes the record and the library's parameters.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { buildDir } = require('../support/paths');
const { captureConsoleError } = require('../support/console');

const probe = require(path.join(buildDir, 'tests', 'whisper_options_probe.node'));
const read = (options, entry = 'async', nVocab) => probe.readOptions(options, entry, nVocab);

// The CPUs in this process's affinity mask, as the kernel lists them ("0-3,6").
function allowedCpus() {
  const list = fs.readFileSync('/proc/self/status', 'utf8').match(/^Cpus_allowed_list:\s*(\S+)/m)[1];
  return list.split(',').reduce((sum, range) => {
    const [first, last = first] = range.split('-').map(Number);
    return sum + last - first + 1;
  }, 0);
}

test('an empty options object gives the defaults and greedy sampling', () => {
  const { record, library } = read({});
  // The CPUs this process may run on (its affinity mask), not the machine's hardware threads.
  assert.strictEqual(record.n_threads, Math.max(1, Math.min(4, allowedCpus())));
  assert.strictEqual(record.language, 'en');
  assert.strictEqual(record.no_context, true);
  assert.strictEqual(record.max_context, -1);
  assert.deepStrictEqual(record.prompt_tokens, []);
  assert.strictEqual(record.prompt_token_count, 0);
  assert.ok(Math.abs(record.word_thold - 0.01) < 1e-6);
  assert.ok(Math.abs(record.temperature_inc - 0.2) < 1e-6);

  assert.strictEqual(library.strategy, 'greedy');
  assert.strictEqual(library.best_of, -1);
  assert.strictEqual(library.beam_size, -1);
  assert.strictEqual(library.max_len, 60);
  assert.strictEqual(library.n_max_text_ctx, 16384);
  assert.strictEqual(library.initial_prompt, null);
  assert.strictEqual(library.prompt_tokens, null);
  assert.strictEqual(library.language, 'en');
  assert.strictEqual(library.allowed_langs, null);
  assert.strictEqual(library.n_allowed_langs, 0);
  for (const key of ['print_special', 'print_progress', 'print_realtime', 'print_timestamps']) {
    assert.strictEqual(library[key], true, key);
  }
  assert.strictEqual(library.suppress_blank, true);
  assert.strictEqual(library.detect_language, false);
  assert.strictEqual(library.single_segment, false);
  assert.strictEqual(library.temperature, 0);
  assert.ok(Math.abs(library.no_speech_thold - 0.6) < 1e-6);
  assert.strictEqual(library.n_threads, record.n_threads);
});

test('options reach the library as mapped', () => {
  const cases = [
    [{ beam_size: 1 }, (l) => assert.strictEqual(l.strategy, 'greedy')],
    [{ beam_size: 2 }, (l) => { assert.strictEqual(l.strategy, 'beam_search'); assert.strictEqual(l.beam_size, 2); }],
    [{ best_of: 3 }, (l) => assert.strictEqual(l.best_of, 3)],
    [{ max_context: -5 }, (l) => assert.strictEqual(l.n_max_text_ctx, 16384)],
    [{ max_context: 0 }, (l) => assert.strictEqual(l.n_max_text_ctx, 0)],
    [{ max_len: 0 }, (l) => assert.strictEqual(l.max_len, 60)],
    [{ max_len: 1 }, (l) => assert.strictEqual(l.max_len, 1)],
    [{ no_speech_thold: 0 }, (l) => assert.ok(Math.abs(l.no_speech_thold - 0.6) < 1e-6)],
    [{ no_speech_thold: 0.3 }, (l) => assert.ok(Math.abs(l.no_speech_thold - 0.3) < 1e-6)],
    [{ no_prints: true }, (l) => assert.strictEqual(l.print_progress || l.print_realtime || l.print_special || l.print_timestamps, false)],
    [{ use_dtw: true }, (l) => assert.strictEqual(l.token_timestamps, true)],
    [{ word_thold: 0.5 }, (l) => assert.strictEqual(l.thold_pt, 0.5)],
    [{ prompt: 'Hello there' }, (l) => assert.strictEqual(l.initial_prompt, 'Hello there')],
    [{ prompt_tokens: [50, 60] }, (l) => { assert.deepStrictEqual(l.prompt_tokens, [50, 60]); assert.strictEqual(l.prompt_n_tokens, 2); }],
    [{ language: 'auto', allowed_langs: ['de', 'fr'] }, (l) => {
      assert.strictEqual(l.language, 'auto');
      assert.deepStrictEqual(l.allowed_langs, ['de', 'fr']);
      assert.strictEqual(l.n_allowed_langs, 2);
    }],
    // Offset and duration are applied by the run to the whole audio, never by the library per slice.
    [{ offset_t_ms: 5000, duration_ms: 1000 }, (l) => { assert.strictEqual(l.offset_ms, 0); assert.strictEqual(l.duration_ms, 0); }],
    // Stored only: they never change the library's sampling.
    [{ temperature: 0.8, temperature_inc: 0.5 }, (l) => { assert.strictEqual(l.temperature, 0); assert.ok(Math.abs(l.temperature_inc - 0.2) < 1e-6); }],
    [{ translate: true, no_context: false, no_timestamps: true, suppress_nst: true }, (l) => {
      assert.deepStrictEqual([l.translate, l.no_context, l.no_timestamps, l.suppress_nst], [true, false, true, true]);
    }],
  ];
  for (const [options, check] of cases) {
    check(read(options).library);
  }
});

test('numbers are read as 32-bit integers where the record holds integers', () => {
  const cases = [
    [{ max_len: 2.9 }, 'max_len', 2],
    [{ max_len: -2.9 }, 'max_len', -2],
    [{ audio_ctx: NaN }, 'audio_ctx', 0],
    [{ prompt_tokens: [7.7] }, 'prompt_tokens', [7]],
    // The ends of 32 bits, and what truncates to them.
    [{ best_of: 2147483647.9 }, 'best_of', 2147483647],
    [{ beam_size: -2147483648.9 }, 'beam_size', -2147483648],
  ];
  for (const [options, key, expected] of cases) {
    assert.deepStrictEqual(read(options).record[key], expected, JSON.stringify(options));
  }
});

test('a number beyond 32 bits is refused with the option\'s range error, never wrapped', () => {
  const anyInt = (key, got) => `${key} must be a 32-bit integer, from -2147483648 to 2147483647 (got ${got})`;
  const cases = [
    [{ offset_t_ms: 1e18 }, 'offset_t_ms must be at most 2147483647 (got 1000000000000000000)'],
    [{ offset_t_ms: -(2 ** 32) }, 'offset_t_ms must not be negative (got -4294967296)'],
    [{ duration_ms: 2 ** 32 + 1000 }, 'duration_ms must be at most 2147483647 (got 4294968296)'],
    [{ prompt_tokens: [5, 2 ** 32 + 5] }, "prompt_tokens[1] = 4294967301 is outside the model's vocabulary (0 to 51864)"],
    [{ audio_ctx: 4294967297 }, anyInt('audio_ctx', 4294967297)],
    [{ max_context: 1e300 }, anyInt('max_context', '1e+300')],
    [{ max_len: 2 ** 31 }, anyInt('max_len', 2147483648)],
    [{ best_of: Infinity }, anyInt('best_of', 'Infinity')],
    [{ beam_size: -Infinity }, anyInt('beam_size', '-Infinity')],
    [{ offset_n: -(2 ** 31) - 1 }, anyInt('offset_n', -2147483649)],
  ];
  for (const entry of ['async', 'sync']) {
    for (const [options, message] of cases) {
      assert.throws(() => read(options, entry), { message }, `${entry} ${JSON.stringify(options)}`);
    }
  }
});

test('a present key of the wrong type raises the host conversion error', () => {
  const cases = [
    [{ translate: 1 }, 'A boolean was expected'],
    [{ translate: undefined }, 'A boolean was expected'],
    [{ max_len: '5' }, 'A number was expected'],
    [{ temperature: 'hot' }, 'A number was expected'],
    [{ language: 7 }, 'A string was expected'],
    [{ allowed_langs: 'de' }, 'An array was expected'],
    [{ allowed_langs: ['de', 5] }, 'A string was expected'],
    [{ prompt_tokens: [1, 'x'] }, 'A number was expected'],
  ];
  for (const [options, message] of cases) {
    assert.throws(() => read(options), (e) => e instanceof Error && !(e instanceof TypeError) && e.message === message,
      JSON.stringify(options));
  }
  // The first wrong value in the entry's reading order decides the error.
  assert.throws(() => read({ translate: 1, prompt: 5 }, 'async'), { message: 'A string was expected' });
  assert.throws(() => read({ translate: 1, language: 5 }, 'sync'), { message: 'A string was expected' });
});

test('inherited keys count, absent lists stay empty and an odd progressCallback is ignored', () => {
  const proto = { max_len: 9 };
  assert.strictEqual(read(Object.create(proto)).record.max_len, 9);
  for (const value of [null, undefined]) {
    assert.deepStrictEqual(read({ allowed_langs: value, prompt_tokens: value }).record.allowed_langs, []);
  }
  assert.strictEqual(read({ progressCallback: 5 }).record.language, 'en');
  // Only the asynchronous entry reads use_dtw.
  assert.strictEqual(read({ use_dtw: true }, 'sync').record.use_dtw, false);
  assert.strictEqual(read({ use_dtw: 'yes' }, 'sync').record.use_dtw, false);
});

test("language 'auto' needs allowed languages", () => {
  for (const [entry, context] of [['async', 'WhisperWrapper::Transcribe'], ['sync', 'WhisperWrapper::TranscribeSync']]) {
    for (const allowed of [undefined, null, []]) {
      const { lines, thrown } = captureConsoleError(() => read({ language: 'auto', allowed_langs: allowed }, entry));
      assert.ok(thrown instanceof TypeError);
      assert.strictEqual(thrown.message, "Language set to 'auto' but no allowed languages were provided");
      assert.deepStrictEqual(lines, [`${context}: Language set to 'auto' but no allowed languages were provided`]);
    }
  }
  // The check comes before prompt_tokens are read.
  assert.ok(captureConsoleError(() => read({ language: 'auto', prompt_tokens: 'x' })).thrown instanceof TypeError);
  assert.ok(read({ language: 'auto', allowed_langs: ['de'] }));
});

test('values the library cannot take are refused before a run', () => {
  const cases = [
    [{}, ''],
    [{ offset_t_ms: -1 }, 'offset_t_ms must not be negative (got -1)'],
    [{ duration_ms: -30 }, 'duration_ms must not be negative (got -30)'],
    [{ prompt_tokens: [0, 51864] }, ''],
    [{ prompt_tokens: [5, 51865] }, "prompt_tokens[1] = 51865 is outside the model's vocabulary (0 to 51864)"],
    [{ prompt_tokens: [-1] }, "prompt_tokens[0] = -1 is outside the model's vocabulary (0 to 51864)"],
  ];
  for (const [options, message] of cases) {
    assert.strictEqual(read(options, 'async', 51865).invalid, message, JSON.stringify(options));
  }
});
