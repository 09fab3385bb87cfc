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
    // (the tap may come a moment after "OK TO RECORD"); once the test has seen one heard, a cycle at
    // each of its times on the wall clock, as a real device runs, with the stalls' cycles stepped at
    // once where they start (they deliver nothing). The wall clock then sees each stall last as long
    // as the device's clock does, and the stamps fill it exactly, as long as a loaded machine keeps
    // the steps within the recorder's slack (50 ms) of their times.
    const event = (file, atMs, action, more) => ({ after_file: file, at_ms: atMs, action, uid: MIC, ...more });
    let stepped = 0;  // cycles since `heard`
    const nextStep = (n) => {
      const atMs = 2000 + Math.round(stepped * CYCLE * 1000);
      stepped += n;
      return atMs;
    };
    const cycles = (n) => Array.from({ length: n }, () => event(heard, nextStep(1), 'step', { cycles: 1 }));
    const stall = (n) => {
      const atMs = nextStep(n);
      return [event(heard, atMs, 'stall', { stalled: true }), event(heard, atMs, 'step', { cycles: n }),
        event(heard, atMs, 'stall', { stalled: false })];
    };
    const FIRST = 113;  // 1.2 s, inside the first two-second chunk
    const SECOND = 235;  // 2.5 s, longer than a chunk
    const scenario = {
      pacing: 'manual',
      events: [...Array.from({ length: 20 }, (_, i) => event(started, i * 100, 'step', { cycles: 1 })),
        ...cycles(20), ...stall(FIRST), ...cycles(300), ...stall(SECOND), ...cycles(600)],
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

test('the first chunk is a chunk long from its first buffer, however late that came', async (t) => {
  const cases = [
    { label: 'an answer on microphone access that took 2.5 s',
      scenario: { mic_authorization: 0, mic_request_answer: true, mic_request_delay_ms: 2500 } },
    { label: 'a device that delivered nothing for its first 2.5 s', scenario: {
      events: [{ at_ms: 0, action: 'stall', uid: MIC, stalled: true },
        { at_ms: 2500, action: 'stall', uid: MIC, stalled: false }] } },
  ];
  for (const c of cases) {
    const cwd = tempDir(t);
    const folder = path.join(cwd, 'out');
    const run = startRecorder(['--dir', folder, '--chunkLength', '2'], { cwd, scenario: c.scenario });
    await run.until(() => chunkFiles(folder).length >= 1, 'a chunk');
    assert.strictEqual((await run.stop('SIGTERM')).status, 0, c.label);
    const [first] = readChunks(folder);
    // Cut by the buffer that starts two seconds after the first one, which it holds too.
    assert.ok(first.seconds >= 2 && first.seconds <= 2 + 2 * CYCLE + 0.005, `${c.label}: ${first.seconds} s`);
  }
});

test('a jump of the device\'s clock, forward or back, inserts nothing, moves no name and cuts no chunk per buffer',
  async (t) => {
    // For the microphone's pure tone s, s[n-1] + s[n+1] - 2cos(w)s[n] is 0 but for rounding: a
    // sample lost or added anywhere (zeros inserted at the jump) shows there.
    const k = 2 * Math.cos((2 * Math.PI * 440) / 16000);
    const runCase = async (seconds) => {
      const cwd = tempDir(t);
      const folder = path.join(cwd, 'out');
      const go = path.join(cwd, 'go');
      const startedAt = Date.now() / 1000;
      const run = startRecorder(['--dir', folder, '--chunkLength', '1'], {
        cwd,
        scenario: { events: [{ after_file: go, at_ms: 0, action: 'set_host_time_skew', uid: MIC,
          ticks: seconds * 24000000 }] },
      });
      let r;
      try {
        await run.waitFor(/^POWER: /);
        fs.writeFileSync(go, '');
        await run.until(() => chunkFiles(folder).length >= 3, 'three chunks');
        r = await run.stop('SIGTERM');
      } finally {
        if (!r) await run.stop('SIGKILL');
      }
      assert.strictEqual(r.status, 0, `${seconds} s`);
      const chunks = readChunks(folder);
      const elapsed = r.endedAt / 1000 - startedAt;
      assert.ok(chunks.length <= elapsed + 2, `${seconds} s: ${chunks.length} chunks in ${elapsed} s`);
      // A chunk is cut by the buffer that starts a chunk length after it began; the first one began
      // with its first buffer, which it holds too.
      chunks.slice(0, -1).forEach((c, i) => {
        const longest = 1 + (i ? 1 : 2) * CYCLE + 0.005;
        assert.ok(c.seconds >= 0.99 && c.seconds <= longest, `${seconds} s: ${c.name}: ${c.seconds} s`);
      });
      assert.ok(chunks.at(-1).end <= r.endedAt / 1000 + 0.5, `${seconds} s: names ahead of the wall clock`);
      assert.ok(chunks[0].start >= startedAt - 0.5, `${seconds} s: names behind the wall clock`);
      // The names abut and span their audio (readChunks), and the audio is the device's every sample
      // (but for the converter's first and last few, at the start and the stop).
      const samples = chunks.flatMap((c) => Array.from(c.samples));
      for (let n = 48; n < samples.length - 48; n++) {
        const residue = samples[n - 1] + samples[n + 1] - k * samples[n];
        assert.ok(Math.abs(residue) < 8, `${seconds} s: the tone breaks at ${n / 16000} s (${residue})`);
      }
    };
    // At once, each run ended before the test is.
    const results = await Promise.allSettled([60, 0.3, -60].map(runCase));
    const failed = results.find((r) => r.status === 'rejected');
    if (failed) throw failed.reason;
  });

test('a stall across which the device\'s clock jumps is filled for as long as the wall clock saw it last',
  async (t) => {
    // [stall in ms, jump of the device's clock during it in s]
    const cases = [[1000, 1.9], [600, 1], [600, 3], [300, 1], [800, -0.5], [1000, -0.2], [300, -2]];
    const runCase = async ([stallMs, jump]) => {
      const label = `${stallMs} ms, ${jump} s`;
      const cwd = tempDir(t);
      const folder = path.join(cwd, 'out');
      const go = path.join(cwd, 'go');
      const event = (atMs, action, more) => ({ after_file: go, at_ms: atMs, action, uid: MIC, ...more });
      const run = startRecorder(['--dir', folder, '--chunkLength', '1'], {
        cwd,
        scenario: { events: [event(0, 'stall', { stalled: true }),
          event(stallMs / 2, 'set_host_time_skew', { ticks: jump * 24000000 }),
          event(stallMs, 'stall', { stalled: false })] },
      });
      let r;
      let stoppedAt;
      try {
        await run.waitFor(/^POWER: /, 5);
        fs.writeFileSync(go, '');
        const resumed = Date.now() / 1000 + stallMs / 1000;
        // A second of audio after the stall, on the wall clock.
        await run.until(() => chunkFiles(folder).some((n) => Number(CHUNK_NAME.exec(n)[2]) > resumed + 1),
          'the audio after the stall');
        stoppedAt = Date.now() / 1000;
        r = await run.stop('SIGTERM');
      } finally {
        if (!r) await run.stop('SIGKILL');
      }
      assert.strictEqual(r.status, 0, label);
      const chunks = readChunks(folder);
      const samples = chunks.flatMap((c) => Array.from(c.samples));
      const quiet = silences(samples, 0.1);
      assert.strictEqual(quiet.length, 1, `${label}: ${JSON.stringify(quiet)}`);
      // The stall, give or take a cycle of the device and the wall clock's jitter.
      assert.ok(Math.abs(quiet[0].seconds - stallMs / 1000) < 0.04, `${label}: ${quiet[0].seconds} s of silence`);
      // So the names stay with the wall clock: the last chunk ends where the stop found the audio.
      const lag = stoppedAt - chunks.at(-1).end;
      assert.ok(lag < 0.1 && lag > -0.5, `${label}: the names trail the wall clock by ${lag} s`);
    };
    // At once, each run ended before the test is.
    const results = await Promise.allSettled(cases.map(runCase));
    const failed = results.find((r) => r.status === 'rejected');
    if (failed) throw failed.reason;
  });

test('a stall still going at a stop is cut into chunks like the audio before it', async (t) => {
  const cwd = tempDir(t);
  const folder = path.join(cwd, 'out');
  const [stalled, resumed] = [path.join(cwd, 'stalled'), path.join(cwd, 'resumed')];
  const run = startRecorder(['--dir', folder, '--chunkLength', '2'], {
    cwd,
    scenario: { events: [{ after_file: stalled, at_ms: 0, action: 'stall', uid: MIC, stalled: true },
      { after_file: resumed, at_ms: 0, action: 'stall', uid: MIC, stalled: false }] },
  });
  await run.waitFor(/^POWER: /);
  fs.writeFileSync(stalled, '');
  // The stop comes 1.8 s into the stall; the device goes on before the stop gives up waiting for it,
  // so the next buffer ends the run after more than a chunk of silence.
  await new Promise((resolve) => setTimeout(resolve, 1800));
  const stopped = run.stop('SIGTERM');
  await new Promise((resolve) => setTimeout(resolve, 400));
  fs.writeFileSync(resumed, '');
  const r = await stopped;
  assert.strictEqual(r.status, 0);
  assert.strictEqual(statusLines(r.lines).at(-1), 'STOPPED RECORDING');
  // None longer than a chunk (the first holds its first buffer too, see above).
  for (const c of readChunks(folder)) assert.ok(c.seconds <= 2 + 2 * CYCLE + 0.005, `${c.name}: ${c.seconds} s`);
});
