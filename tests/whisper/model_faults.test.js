'use strict';
// Truncated and corrupted model files: loadModel refuses each with "Failed to load model" before the
// speech library reads it, or, where the file is still consistent, loads it and transcribes; none ends
// the process or grows it past 1 GB. A valid model larger than the memory at hand fails to load too.
const test = require('node:test');
const assert = require('node:assert');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { addonPath, programPath } = require('../support/paths');
const { tempDir, makeTestModel, makeAudio, logPath } = require('./helpers');

const dir = tempDir('norva-whisper-model-faults-');
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));
const model = fs.readFileSync(makeTestModel(dir));
const audio = makeAudio(dir, 'speech.wav', 2);

// Offsets of the parts of the test model's file.
function layout(bytes) {
  const i32 = (offset) => bytes.readInt32LE(offset);
  const filters = 48;
  const words = filters + 8 + i32(filters) * i32(filters + 4) * 4;
  let p = words + 4;
  for (let i = 0; i < i32(words); i++) p += 4 + i32(p);
  const tensors = p;
  const firstName = tensors + 12 + 4 * i32(tensors);
  const firstData = firstName + i32(tensors + 4);
  return { filters, words, firstWord: words + 4, tensors, firstName, firstData, end: bytes.length };
}

const l = layout(model);
const truncated = (size) => model.subarray(0, size);
const withInt = (offset, value) => {
  const copy = Buffer.from(model);
  copy.writeInt32LE(value, offset);
  return copy;
};
// An infinity of the type a tensor's data holds (0: 32-bit float, else 16-bit).
const withInfinity = (offset, type) => {
  const copy = Buffer.from(model);
  if (type === 0) copy.writeUInt32LE(0x7f800000, offset);
  else copy.writeUInt16LE(0x7c00, offset);
  return copy;
};
const withByte = (offset, mask) => {
  const copy = Buffer.from(model);
  copy[offset] ^= mask;
  return copy;
};

// [label, file bytes, outcome]: "refused", or "ran" for a file that is still consistent.
const cases = [
  ...[4, 24, l.filters + 4, l.filters + 1000, l.words + 2, l.firstWord + 100, l.tensors, l.tensors + 8,
    l.firstName + 3, l.firstData + 10, l.end - 1].map((size) => [`cut after ${size} bytes`, truncated(size), 'refused']),
  ['n_vocab', withInt(4, 1000), 'refused'],
  ['n_vocab past the languages', withInt(4, 51867), 'refused'],
  ['n_audio_ctx', withInt(8, 1 << 30), 'refused'],
  ['n_audio_state', withInt(12, 0x7fffffff), 'refused'],
  ['n_audio_head', withInt(16, 0), 'refused'],
  ['n_audio_layer', withInt(20, 1 << 20), 'refused'],
  ['n_text_ctx', withInt(24, 1 << 30), 'refused'],
  ['n_text_state', withInt(28, 192), 'refused'],
  ['n_text_layer', withInt(36, 1 << 20), 'refused'],
  ['n_mels', withInt(40, 1 << 24), 'refused'],
  ['ftype', withInt(44, 5), 'refused'],
  ['ftype 32-bit', withInt(44, 0), 'refused'],
  ['filter bank size', withInt(l.filters, 1 << 20), 'refused'],
  ['a NaN in the filter bank', withInt(l.filters + 8 + 4 * 1000, 0x7fc00000), 'refused'],
  // Finite, but no filter weight: every mel frame it touches overflows, and a transcription crawls.
  ['3e38 in the filter bank', withInt(l.filters + 8 + 4 * 1000, 0x7f61b1e6), 'refused'],
  ['an infinite weight (weights are not checked)', withInfinity(l.firstData, model.readInt32LE(l.tensors + 8)), 'ran'],
  ['word count', withInt(l.words, 0x7fffffff), 'refused'],
  ['word length', withInt(l.firstWord, 0x7ffffff0), 'refused'],
  ['tensor dimension count', withInt(l.tensors, 1 << 30), 'refused'],
  ['tensor name length', withInt(l.tensors + 4, 0x7fffffff), 'refused'],
  ['tensor type', withInt(l.tensors + 8, 1000), 'refused'],
  ['tensor dimension', withInt(l.tensors + 12, 95), 'refused'],
  ['tensor name', withByte(l.firstName, 0x20), 'refused'],
  // Still consistent: a weight and a word of the vocabulary changed.
  ['a weight', withByte(l.firstData + 1000, 0x40), 'ran'],
  ['a word', withByte(l.firstWord + 4, 0x01), 'ran'],
];

test('malformed models are refused and consistent ones run, in bounded memory', () => {
  const files = cases.map(([, bytes], i) => {
    const file = path.join(dir, `case-${i}.bin`);
    fs.writeFileSync(file, bytes);
    return file;
  });
  // In a child: a crash ends it, not the test runner. Each line says how one case went.
  const script = `
    const addon = require(${JSON.stringify(addonPath('whisper'))});
    addon.initializeModule(${JSON.stringify(dir)}, 'u@example.com', '', false, '1.0', true);
    console.error = () => {};
    for (const file of ${JSON.stringify(files)}) {
      const w = new addon.Whisper();
      let outcome;
      try {
        outcome = w.loadModel(file, {}) === true ? 'loaded' : 'null';
        if (outcome === 'loaded') {
          w.transcribeSync(${JSON.stringify(audio)}, { no_prints: true });
          outcome = 'ran';
        }
      } catch (e) {
        outcome = e.message === 'Failed to load model' ? 'refused' : 'error: ' + e.message;
      }
      w.dispose();
      process.stdout.write('\\ncase ' + outcome);
    }
    process.stdout.write('\\nmaxRSS ' + process.resourceUsage().maxRSS);
  `;
  const child = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 600000 });
  const lines = child.stdout.split('\n');
  const outcomes = lines.filter((line) => line.startsWith('case ')).map((line) => line.slice(5));
  const done = outcomes.length;
  assert.strictEqual(child.status, 0, `ended after ${done} cases (next: ${cases[done]?.[0]}): ${child.stderr.slice(-2000)}`);
  assert.deepStrictEqual(outcomes, cases.map(([, , outcome]) => outcome),
    cases.map(([label], i) => `${label}: ${outcomes[i]}`).join('\n'));
  const maxRssKb = Number(lines.find((line) => line.startsWith('maxRSS ')).slice(7));
  assert.ok(maxRssKb < 1024 * 1024, `peak resident memory ${maxRssKb} kB`);
});

test('a model whose weights do not fit in the memory at hand fails to load', () => {
  // The layout of large-v3 with 16-bit weights: 3.1 GB, all of it holes in the file.
  const large = path.join(dir, 'large-v3-shape.bin');
  execFileSync(programPath('whisper_test_model'), [large, '--shape-of', 'large-v3']);
  const limit = 2500 * 1000 * 1000;
  assert.ok(fs.statSync(large).size > limit);
  const logDir = path.join(dir, 'large');
  const script = `
    const addon = require(${JSON.stringify(addonPath('whisper'))});
    addon.initializeModule(${JSON.stringify(logDir)}, 'u@example.com', '', false, '1.0', true);
    console.error = () => {};
    try {
      process.stdout.write(String(new addon.Whisper().loadModel(${JSON.stringify(large)}, {})));
    } catch (e) {
      process.stdout.write(e.message);
    }
  `;
  // In a child with less address space than the weights need, so that the machine's memory is never at stake.
  const child = spawnSync('prlimit', [`--as=${limit}`, process.execPath, '-e', script], { encoding: 'utf8', timeout: 600000 });
  assert.strictEqual(child.status, 0, `${child.signal ?? ''} ${child.stderr.slice(-2000)}`);
  assert.strictEqual(child.stdout, 'Failed to load model');
  const log = fs.readFileSync(logPath(logDir), 'utf8');
  assert.match(log, /\[whisper\] whisper_model_load: failed to allocate the \S+ buffer for the model's weights/);
});
