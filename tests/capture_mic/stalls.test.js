'use strict';
// A microphone that stops delivering for a while and then goes on: the time it was quiet is kept as
// silence, so chunks keep their length, abut, and their names keep telling when their audio was
// heard.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { startRecorder, statusLines, tempDir, readChunks, CHUNK_NAME } = require('./mic_recorder');

const MIC = 'BuiltInMicrophoneDevice';  // 48 kHz, 512-frame cycles, a 440 Hz sine
const CYCLE = 512 / 48000;

function chunkFiles(folder) {
  return fs.existsSync(folder) ? fs.readdirSync(folder).filter((n) => CHUNK_NAME.test(n)) : [];
}

// Stretches of at least `min` seconds of exact zeros, in seconds from the start of `samples`.
function silences(samples, min) {
  const found = [];
  let from = -1;
  for (let i = 0; i <= samples.length; i++) {
    if (i < samples.length && samples[i] === 0) {
      if (from < 0) from = i;
    } else if (from >= 0) {
      if (i - from >= min * 16000) found.push({ at: from / 16000, seconds: (i - from) / 16000 });
      from = -1;
    }
  }
  return found;
}

test('stalls inside the first chunk and longer than a chunk: silence in their place, chunks of their length',
  async (t) => {
    const cwd = tempDir(t);
    const folder = path.join(cwd, 'out');
    const [started, heard] = [path.join(cwd, 'started'), path.join(cwd, 'heard')];
    // The device runs only cycle by cycle, as the events step it: a stall lasts exactly its cycles
    // on the device's clock, however loaded the machine is. First single cycles, one every 0.1 s
    // (the tap may come a moment after "OK TO RECORD"); once the test has seen one heard, the
    // stalls, after the single cycles (events run in the order of their at_ms).
    const event = (file, atMs, action, more) => ({ after_file: file, at_ms: atMs, action, uid: MIC, ...more });
    const cycles = (n) => event(heard, 2000, 'step', { cycles: n });
    const stall = (n) => [event(heard, 2000, 'stall', { stalled: true }), cycles(n),
      event(heard, 2000, 'stall', { stalled: false })];
    const FIRST = 113;  // 1.2 s, inside the first two-second chunk
    const SECOND = 235;  // 2.5 s, longer than a chunk
    const scenario = {
      pacing: 'manual',
      events: [...Array.from({ length: 20 }, (_, i) => event(started, i * 100, 'step', { cycles: 1 })),
        cycles(20), ...stall(FIRST), cycles(300), ...stall(SECOND), cycles(600)],
    };
    const run = startRecorder(['--dir', folder, '--chunkLength', '2'], { cwd, scenario });
    await run.waitFor(/^OK TO RECORD$/);
    fs.writeFileSync(started, '');
    await run.waitFor(/^POWER: /);
    // The first buffer was heard before its level line came.
    const firstHeard = Date.now() / 1000;
    fs.writeFileSync(heard, '');
    await run.until(() => chunkFiles(folder).length >= 5, 'five chunks');
    const r = await run.stop('SIGINT');
    assert.strictEqual(r.status, 0);
    assert.strictEqual(statusLines(r.lines).at(-1), 'STOPPED RECORDING');

    // Names abut and span their audio (checked by readChunks).
    const chunks = readChunks(folder);
    assert.ok(chunks[0].start <= firstHeard + 0.001, `the first chunk starts at ${chunks[0].start}, ` +
      `after its first buffer was heard (${firstHeard})`);
    for (const c of chunks.slice(1, -1)) {
      assert.ok(c.seconds >= 2 - 1e-3 && c.seconds <= 2 + CYCLE + 2e-3, `${c.name}: ${c.seconds} s`);
    }
    // The stalls, in their order and of their length, where the audio stopped.
    const samples = new Int16Array(chunks.reduce((n, c) => n + c.samples.length, 0));
    chunks.reduce((at, c) => (samples.set(c.samples, at), at + c.samples.length), 0);
    const quiet = silences(samples, 0.3);
    assert.ok(quiet.length >= 2, JSON.stringify(quiet));
    const [first, second] = quiet.slice(-2);
    assert.ok(Math.abs(first.seconds - FIRST * CYCLE) < 0.01, `first stall: ${first.seconds} s`);
    assert.ok(Math.abs(second.seconds - SECOND * CYCLE) < 0.01, `second stall: ${second.seconds} s`);
    assert.ok(Math.abs(second.at - first.at - (FIRST + 300) * CYCLE) < 0.01,
      `${second.at - first.at} s from one stall to the next`);
  });
