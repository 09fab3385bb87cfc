'use strict';
// Audio paths and files a careless or hostile caller may hand over: FIFOs, paths with NUL bytes, absurd
// sample rates, samples that are not finite, recognition without timestamps.
const test = require('node:test');
const assert = require('node:assert');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { addonPath } = require('../support/paths');
const { wavHeader } = require('../support/wav_header');
const { tempDir, makeTestModel, makeAudio, initAddon, transcribe, muteConsoleErrors } = require('./helpers');

const dir = tempDir('norva-whisper-hostile-');
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));
const consoleLines = muteConsoleErrors();
const { addon, readLog } = initAddon(dir);
const model = makeTestModel(dir);
const whisper = new addon.Whisper();
assert.strictEqual(whisper.loadModel(model, {}), true);
const audio = makeAudio(dir, 'two-seconds.wav', 2);

const UNREADABLE = 'Failed to transcribe with exit code: 13';

// A mono WAV file: 16-bit PCM, or 32-bit float with `float`.
function writeWav(name, rate, samples, { float = false } = {}) {
  const bytesPerSample = float ? 4 : 2;
  const data = Buffer.alloc(samples.length * bytesPerSample);
  samples.forEach((v, i) => (float ? data.writeFloatLE(v, i * 4) : data.writeInt16LE(Math.round(v * 32767), i * 2)));
  const header = wavHeader({ rate, bits: bytesPerSample * 8, float, dataBytes: data.length });
  const file = path.join(dir, name);
  fs.writeFileSync(file, Buffer.concat([header, data]));
  return file;
}

test('a FIFO or a folder as the audio path fails like an unreadable file, without blocking', async () => {
  const fifo = path.join(dir, 'fifo.wav');
  execFileSync('mkfifo', [fifo]);
  for (const file of [fifo, dir]) {
    await assert.rejects(transcribe(whisper, file, { no_prints: true }), { message: UNREADABLE });
    assert.throws(() => whisper.transcribeSync(file, { no_prints: true }), { message: UNREADABLE });
  }
  assert.match(readLog(), /StreamingAudioReader: Failed to open file: .*fifo\.wav \(error: Invalid file\)/);
  // Four at once would have taken the whole worker pool: file reads still complete.
  const runs = Array.from({ length: 4 }, () => transcribe(whisper, fifo, { no_prints: true }).catch((e) => e.message));
  assert.ok((await fs.promises.readFile(audio)).length > 0);
  assert.deepStrictEqual(await Promise.all(runs), Array(4).fill(UNREADABLE));

  // A transcription of a FIFO does not keep the process from exiting.
  const script = `
    const addon = require(${JSON.stringify(addonPath('whisper'))});
    addon.initializeModule(${JSON.stringify(dir)}, 'u@example.com', '', false, '1.0', true);
    const w = new addon.Whisper();
    w.loadModel(${JSON.stringify(model)}, {});
    w.transcribe(${JSON.stringify(fifo)}, { no_prints: true }, () => {});
    console.error = () => {};
    process.exit(0);
  `;
  const child = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 120000 });
  assert.strictEqual(child.status, 0, `${child.signal} ${child.stderr}`);
});

test('a path with a NUL byte is refused, not cut short', async () => {
  const cut = `${audio}\0.txt`;
  const message = "The argument 'filepath' must be a string without null bytes";
  assert.throws(() => whisper.transcribe(cut, {}, () => assert.fail('called')), { name: 'TypeError', message });
  assert.throws(() => whisper.transcribeSync(cut, {}), { name: 'TypeError', message });
  assert.ok(consoleLines.includes(`WhisperWrapper::TranscribeSync: ${message}`));
  const other = new addon.Whisper();
  assert.throws(() => other.loadModel(`${model}\0x`, {}), {
    name: 'TypeError',
    message: "The argument 'modelPath' must be a string without null bytes",
  });
  assert.strictEqual(addon.__testModelLoaded(other), false);
});

test('a WAV file declaring a sample rate outside audio\'s range fails with the decode error', async () => {
  // 200 KB declaring 1 Hz would be resampled into 1.6 billion samples.
  const slow = writeWav('one-hertz.wav', 1, new Array(100000).fill(0.1));
  await assert.rejects(transcribe(whisper, slow, { no_prints: true }), { message: UNREADABLE });
  assert.match(readLog(), /one-hertz\.wav \(error: sample rate 1 Hz is outside 1000 to 768000 Hz\)/);
  const low = writeWav('one-kilohertz.wav', 1000, new Array(2000).fill(0.1));
  assert.strictEqual((await transcribe(whisper, low, { no_prints: true })).blocks.length, 1);
});

test('block times stay within the audio, whatever the audio holds', async () => {
  // Without timestamps the library has no times to give: each block spans its slice.
  const plain = await transcribe(whisper, audio, { no_prints: true, no_timestamps: true });
  assert.deepStrictEqual(plain.blocks.map((b) => [b.from, b.to]), [[0, 2000]]);
  const long = makeAudio(dir, 'forty-five.wav', 45);
  const slices = whisper.transcribeSync(long, { no_prints: true, no_timestamps: true });
  assert.deepStrictEqual(slices.blocks.map((b) => [b.from, b.to]), [[0, 30000], [30000, 45000]]);

  // Samples that are not finite, or absurdly large, in a float WAV.
  const odd = Array.from({ length: 32000 }, (_, i) => (i % 100 === 0 ? NaN : i % 77 === 0 ? 1e30 : Math.sin(i) * 0.1));
  const file = writeWav('odd.wav', 16000, odd, { float: true });
  for (const options of [{ no_prints: true }, { no_prints: true, no_timestamps: true }]) {
    for (const result of [await transcribe(whisper, file, options), whisper.transcribeSync(file, options)]) {
      for (const block of result.blocks) {
        assert.ok(block.from >= 0 && block.to >= block.from && block.to <= 30000, JSON.stringify(block));
      }
    }
  }
});
