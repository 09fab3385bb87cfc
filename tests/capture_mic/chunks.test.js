'use strict';
// The microphone recorder's chunks: names that abut and span their audio, the device's tone, the
// permission-check run, stops before the first buffer and on a device that stopped delivering, and
// a change of the default input in mid-chunk.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { startRecorder, statusLines, tempDir, readChunks, frequencyOf, CHUNK_NAME } = require('./mic_recorder');
const { smallDisk } = require('../support/small_disk');
const { withUmask } = require('../support/umask');

function chunkFiles(folder) {
  return fs.existsSync(folder) ? fs.readdirSync(folder).filter((n) => CHUNK_NAME.test(n)) : [];
}

test('--permsCheck records about 3 seconds into one chunk, then "STOPPED RECORDING"', async (t) => {
  const cwd = tempDir(t);
  const folder = path.join(cwd, 'out', 'new');
  // Chunks are made in their own folder (created at the start), whatever the temporary folder is.
  const r = await withUmask(0o027, () => startRecorder(['--dir', folder, '--permsCheck'],
    { cwd, env: { TMPDIR: path.join(cwd, 'missing') } })).exited;
  assert.strictEqual(r.status, 0, r.stderr);
  const shown = statusLines(r.lines);
  assert.deepStrictEqual(shown, ['Using default device: MacBook Pro Microphone', 'Recording with 1 channels',
    'OK TO RECORD', 'STOPPED RECORDING']);
  assert.ok(r.lines.some((l) => /^POWER: -\d+\.\d+$/.test(l)), 'level lines of the sine');
  const chunks = readChunks(folder);
  assert.strictEqual(chunks.length, 1);
  assert.ok(chunks[0].seconds > 1.5 && chunks[0].seconds < 3.5, `${chunks[0].seconds} s`);
  assert.ok(Math.abs(frequencyOf(chunks[0].samples) - 440) < 5, 'the default microphone plays 440 Hz');
  // The mode of any new file of the user's, as the system-audio recorder's chunks have.
  assert.strictEqual(fs.statSync(chunks[0].path).mode & 0o777, 0o640);
});

test('one-second chunks abut, span their audio and carry the device\'s tone', async (t) => {
  const cwd = tempDir(t);
  const folder = path.join(cwd, 'out');
  const run = startRecorder(['--dir', folder, '--chunkLength', '1'], {
    cwd,
    scenario: { machine: 'empty', default_input: 'usb',
      devices: [{ uid: 'usb', name: 'USB Mic', input: { channels: 2 }, rate: 44100, buffer_frames: 441,
        signal: { kind: 'sine', frequency: 1000, amplitude: 0.5 } }] },
  });
  await run.until(() => chunkFiles(folder).length >= 3, 'three chunks');
  const r = await run.stop('SIGTERM');
  assert.strictEqual(r.status, 0);
  assert.strictEqual(statusLines(r.lines).at(-1), 'STOPPED RECORDING');
  const chunks = readChunks(folder);
  assert.ok(chunks.length >= 4, `${chunks.length} chunks`);
  // Every whole chunk holds about a second: each is cut by the buffer at or after its second.
  for (const c of chunks.slice(1, -1)) assert.ok(c.seconds >= 0.99 && c.seconds < 1.2, `${c.name}: ${c.seconds} s`);
  // The tone of every chunk long enough to count it (the first and the last may be short).
  for (const c of chunks.filter((x) => x.seconds >= 0.5)) {
    assert.ok(Math.abs(frequencyOf(c.samples) - 1000) < 10, `${c.name}: 1000 Hz`);
    const peak = c.samples.reduce((m, s) => Math.max(m, Math.abs(s)), 0);
    assert.ok(Math.abs(peak / 32768 - 0.5) < 0.03, `${c.name}: peak ${peak}`);
  }
});

test('a sine runs on across every chunk boundary, whatever the device\'s rate', async (t) => {
  // For a pure tone s, s[n-1] + s[n+1] - 2cos(w)s[n] is 0 but for rounding: a sample lost, added or
  // bent at a boundary shows there.
  const k = 2 * Math.cos((2 * Math.PI * 440) / 16000);
  for (const rate of [48000, 44100, 8000]) {
    const cwd = tempDir(t);
    const folder = path.join(cwd, 'out');
    const run = startRecorder(['--dir', folder, '--chunkLength', '1'], {
      cwd,
      scenario: { machine: 'empty', default_input: 'mic',
        devices: [{ uid: 'mic', name: 'Mic', input: { channels: 1 }, rate,
          signal: { kind: 'sine', frequency: 440, amplitude: 0.5 } }] },
    });
    await run.until(() => chunkFiles(folder).length >= 4, 'four chunks');
    assert.strictEqual((await run.stop('SIGTERM')).status, 0);
    const chunks = readChunks(folder);
    const samples = chunks.flatMap((c) => Array.from(c.samples));
    let boundary = 0;
    for (const c of chunks.slice(0, -1)) {
      boundary += c.samples.length;
      for (let n = boundary - 2; n <= boundary + 1; n++) {
        const residue = samples[n - 1] + samples[n + 1] - k * samples[n];
        assert.ok(Math.abs(residue) < 8, `${rate} Hz: ${residue} at the end of ${c.name}`);
      }
    }
  }
});

test('a full disk: the chunk being written keeps the audio that reached the disk, named for it', async (t) => {
  const cwd = tempDir(t);
  const folder = path.join(cwd, 'out');
  fs.mkdirSync(folder);
  const disk = smallDisk(fs.realpathSync(folder), 200 * 1024);
  try {
    const r = await startRecorder(['--dir', folder, '--chunkLength', '1'], { cwd, env: disk.env }).exited;
    assert.strictEqual(r.status, 0);
    assert.match(statusLines(r.lines).at(-1), /^CANNOT RECORD - .*No space left on device$/);
    // Whole files under chunk names only, abutting, each spanning its audio (readChunks).
    const chunks = readChunks(folder);
    assert.ok(chunks.length >= 2, `${chunks.length} chunks`);
    for (const c of chunks.slice(0, -1)) assert.ok(c.seconds >= 0.99, `${c.name}: ${c.seconds} s`);
    const last = chunks.at(-1);
    assert.ok(last.seconds > 0 && last.seconds < 0.99, `the chunk cut short by the disk: ${last.seconds} s`);
  } finally {
    disk.release();
  }
});

test('a stop before the first buffer ends at once: no chunk, no temporary file', async (t) => {
  const cwd = tempDir(t);
  const folder = path.join(cwd, 'out');
  // With manual pacing the device never runs a cycle.
  const run = startRecorder(['--dir', folder], { cwd, scenario: { pacing: 'manual' } });
  await run.waitFor(/^OK TO RECORD$/);
  const r = await run.stop('SIGTERM');
  assert.strictEqual(r.status, 0);
  assert.deepStrictEqual(statusLines(r.lines),
    ['Using default device: MacBook Pro Microphone', 'Recording with 1 channels', 'OK TO RECORD']);
  assert.deepStrictEqual(fs.readdirSync(folder), []);
});

test('a device that stops delivering: a stop still ends the run within about a second, its chunk kept', async (t) => {
  const cwd = tempDir(t);
  const folder = path.join(cwd, 'out');
  // The machine's events wait for this file: the test makes it once the program has got that far.
  const go = path.join(cwd, 'go');
  const run = startRecorder(['--dir', folder], {
    cwd, scenario: { events: [{ after_file: go, at_ms: 1000, action: 'stall', uid: 'BuiltInMicrophoneDevice' }] },
  });
  await run.waitFor(/^POWER: /);
  fs.writeFileSync(go, '');
  // The level lines stop once the device has stalled.
  let seen = 0;
  let quietSince = Date.now();
  await run.until(() => {
    const count = run.lines.length;
    if (count !== seen) {
      seen = count;
      quietSince = Date.now();
    }
    return Date.now() - quietSince > 1000;
  }, 'the stall');
  const stoppedAt = Date.now();
  const r = await run.stop('SIGTERM');
  assert.strictEqual(r.status, 0);
  // About a second in the program; the margin is for a loaded machine. Without it, never.
  assert.ok(r.endedAt - stoppedAt < 15000, `${r.endedAt - stoppedAt} ms`);
  assert.strictEqual(statusLines(r.lines).at(-1), 'STOPPED RECORDING');
  const chunks = readChunks(folder);
  assert.strictEqual(chunks.length, 1);
  assert.ok(chunks[0].seconds > 0.5, `${chunks[0].seconds} s`);
});

test('an output folder removed mid-recording is made again: the chunk in it is lost, the later ones land',
  async (t) => {
    const cwd = tempDir(t);
    const folder = path.join(cwd, 'out');
    const run = startRecorder(['--dir', folder, '--chunkLength', '1'], { cwd });
    // A chunk finished, and the next one under way (its hidden file holds audio).
    const [first] = await run.until(() => {
      const names = fs.existsSync(folder) ? fs.readdirSync(folder) : [];
      const writing = names.some((n) => n.startsWith('.') &&
        (fs.statSync(path.join(folder, n), { throwIfNoEntry: false })?.size ?? 0) > 44);
      return writing && chunkFiles(folder).length > 0 && chunkFiles(folder);
    }, 'a chunk and the next under way');
    // Gone at once, as a user's removal is, with what it holds.
    fs.renameSync(folder, path.join(cwd, 'removed'));
    await run.until(() => chunkFiles(folder).length >= 2, 'chunks in the new folder');
    const r = await run.stop('SIGINT');
    assert.strictEqual(r.status, 0);
    assert.strictEqual(statusLines(r.lines).at(-1), 'STOPPED RECORDING');
    const chunks = readChunks(folder);
    assert.ok(chunks.length >= 3, `${chunks.length} chunks`);
    assert.ok(chunks[0].start >= Number(CHUNK_NAME.exec(first)[2]), `${chunks[0].name} comes after ${first}`);
    for (const c of chunks.slice(0, -1)) assert.ok(c.seconds >= 0.99, `${c.name}: ${c.seconds} s`);
  });

test('the default input changing mid-chunk: that chunk is kept and the recording goes on', async (t) => {
  const cwd = tempDir(t);
  const folder = path.join(cwd, 'out');
  const usb = { uid: 'usb', name: 'USB Mic', input: { channels: 2 }, rate: 44100,
    signal: { kind: 'sine', frequency: 1000, amplitude: 0.3 } };
  const go = path.join(cwd, 'go');
  const run = startRecorder(['--dir', folder], {
    cwd, scenario: { devices: [usb], events: [{ after_file: go, at_ms: 1000, action: 'set_default_input', uid: 'usb' }] },
  });
  await run.waitFor(/^POWER: /);
  fs.writeFileSync(go, '');
  await run.waitFor(/^OK TO RECORD$/, 2);
  const second = run.lines.lastIndexOf('OK TO RECORD');
  // Level lines come at most every 0.1 s: four of them mean enough of the second device's tone to
  // tell its frequency.
  await run.until(() => run.lines.slice(second).filter((l) => l.startsWith('POWER: ')).length >= 4,
    'levels after the restart');
  const r = await run.stop('SIGTERM');
  assert.strictEqual(r.status, 0);
  assert.deepStrictEqual(statusLines(r.lines), ['Using default device: MacBook Pro Microphone',
    'Recording with 1 channels', 'OK TO RECORD', 'Recording with 2 channels', 'OK TO RECORD', 'STOPPED RECORDING']);
  const chunks = readChunks(folder);
  assert.strictEqual(chunks.length, 2);
  assert.ok(Math.abs(frequencyOf(chunks[0].samples) - 440) < 5, 'the first device\'s chunk');
  assert.ok(Math.abs(frequencyOf(chunks[1].samples) - 1000) < 10, 'the second device\'s chunk');
});

test('a stop during the restart after a change still ends the run, the earlier chunk kept', async (t) => {
  const cwd = tempDir(t);
  const folder = path.join(cwd, 'out');
  const go = path.join(cwd, 'go');
  // The restart has to ask for access again, and the answer takes long: the stop comes meanwhile.
  const run = startRecorder(['--dir', folder], {
    cwd,
    scenario: {
      devices: [{ uid: 'usb', name: 'USB Mic', input: { channels: 2 } }],
      events: [
        { after_file: go, at_ms: 1000, action: 'set_mic_authorization', status: 0 },
        { after_file: go, at_ms: 1000, action: 'set_mic_request_delay', milliseconds: 60000 },
        { after_file: go, at_ms: 1100, action: 'set_default_input', uid: 'usb' },
      ],
    },
  });
  await run.waitFor(/^POWER: /);
  fs.writeFileSync(go, '');
  await run.waitFor(/^Recording with 2 channels$/);
  const r = await run.stop('SIGTERM');
  assert.strictEqual(r.status, 0);
  assert.deepStrictEqual(statusLines(r.lines), ['Using default device: MacBook Pro Microphone',
    'Recording with 1 channels', 'OK TO RECORD', 'Recording with 2 channels']);
  const chunks = readChunks(folder);
  assert.strictEqual(chunks.length, 1);
  assert.ok(chunks[0].seconds > 0.5, `${chunks[0].seconds} s`);
});
