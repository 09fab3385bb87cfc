'use strict';
// The recorder's command line: the required folder, the chunk length (a number of capture buffers
// per chunk) and the permission-check mode.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { programPath } = require('../support/paths');
const { withUmask } = require('../support/umask');
const { PATH_LIMIT, deepFolder, longestChunkFolder } = require('../support/deep_folder');
const { BUFFER_FRAMES, SAVED, tempDir, startRecorder, statusLines, readChunks, assertCompleteRun } =
  require('./recorder');

test('without a folder the recorder ends with 150 and its line', (t) => {
  const cwd = tempDir(t);
  for (const args of [[], ['--dir'], ['--chunkLength', '5'], ['--chunkLength', '5', '--dir']]) {
    const r = spawnSync(programPath('norva-captureSystemAudio'), args, { cwd, encoding: 'utf8', timeout: 20000 });
    assert.strictEqual(r.status, 150, JSON.stringify(args));
    assert.strictEqual(r.stdout, 'Error: --dir parameter is required\n');
  }
  assert.deepStrictEqual(fs.readdirSync(cwd), []);
});

test('an empty folder name is a missing one: 150 and its line, nothing written anywhere', (t) => {
  const cwd = tempDir(t);
  const home = path.join(cwd, 'home');
  fs.mkdirSync(home);
  // Even a recorder that took "" for a folder would hold no audio to write: every buffer is dropped.
  const scenario = path.join(cwd, 'scenario.json');
  fs.writeFileSync(scenario, JSON.stringify({ failures: [{ call: 'audio', mode: 'silent', count: -1 }] }));
  const rootBefore = fs.readdirSync('/');
  const r = spawnSync(programPath('norva-captureSystemAudio'), ['--dir', ''], {
    cwd, encoding: 'utf8', timeout: 20000,
    env: { ...process.env, HOME: home, NORVA_SCREENCAPTURE_SCENARIO: scenario },
  });
  assert.strictEqual(r.status, 150);
  assert.strictEqual(r.stdout, 'Error: --dir parameter is required\n');
  assert.deepStrictEqual(fs.readdirSync(cwd).sort(), ['home', 'scenario.json']);
  assert.deepStrictEqual(fs.readdirSync(home), []);
  assert.deepStrictEqual(fs.readdirSync('/').filter((n) => !rootBefore.includes(n)), []);
});

test('a chunk length of 0 or below is refused with 150 and its line, nothing recorded', (t) => {
  const cwd = tempDir(t);
  const folder = path.join(cwd, 'out');
  for (const value of ['0', '-0', '+0', '-1', '-35']) {
    const r = spawnSync(programPath('norva-captureSystemAudio'), ['--dir', folder, '--chunkLength', value],
      { cwd, encoding: 'utf8', timeout: 20000 });
    assert.strictEqual(r.status, 150, value);
    assert.strictEqual(r.stdout, `using ${folder}\nError: --chunkLength must be a positive number\n`, value);
  }
  assert.deepStrictEqual(fs.readdirSync(cwd), []);
});

// Buffers come back to back here, so that even the default chunk of 35 seconds closes at once.
const freeRunning = { audio: { pacing: 'free' } };

test('a folder as long as chunk paths allow records into it; one character longer is refused with 150',
  async (t) => {
    const longest = longestChunkFolder('-system.wav');
    for (const length of [longest, longest + 1]) {
      const cwd = tempDir(t);
      const folder = deepFolder(cwd, length);
      const run = startRecorder(['--dir', folder, '--chunkLength', '1'], { cwd, scenario: freeRunning });
      if (length > longest) {
        const { status, lines } = await run.exited;
        assert.strictEqual(status, 150);
        assert.deepStrictEqual(lines, [`using ${folder}`,
          'Error: --dir is too long: a chunk file\'s path in it would exceed the system\'s limit']);
        assert.strictEqual(fs.existsSync(folder), false, 'nothing made');
        continue;
      }
      await run.waitFor(SAVED, 2);
      const { status, lines } = await run.stop('SIGTERM');
      assert.strictEqual(status, 15);
      // Every chunk under its name, no working file left beside them.
      const chunks = assertCompleteRun(folder, lines);
      assert.ok(chunks.length >= 2);
      for (const c of chunks) assert.strictEqual(c.path.length, PATH_LIMIT, c.name);
    }
  });

test('the chunk length sets how many buffers make a chunk', async (t) => {
  const cases = [
    { value: ['10'], line: 'using 10 seconds chunk length', buffers: 550 },
    { value: ['+7'], line: 'using 7 seconds chunk length', buffers: 385 },
    { value: ['abc'], buffers: 1925 },
    { value: ['1.5'], buffers: 1925 },
    { value: [''], buffers: 1925 },
    { value: [], buffers: 1925 },  // "--chunkLength" as the last argument
    { value: ['200000000000000000'], buffers: 1925 },  // times 55 it does not fit in 64 bits
  ];
  for (const c of cases) {
    const cwd = tempDir(t);
    const folder = path.join(cwd, 'out');
    const run = startRecorder(['--dir', folder, '--chunkLength', ...c.value], { cwd, scenario: freeRunning });
    await run.waitFor(SAVED);
    const { status, lines } = await run.stop('SIGTERM');
    const label = JSON.stringify(c.value);
    assert.strictEqual(status, 15, label);
    assert.deepStrictEqual(statusLines(lines).slice(0, 3),
      [`using ${folder}`, ...(c.line ? [c.line] : []), 'OK TO RECORD', 'STARTING RECORDING'].slice(0, 3), label);
    const chunks = assertCompleteRun(folder, lines);
    assert.strictEqual(chunks[0].frames, c.buffers * BUFFER_FRAMES, label);
  }
});

test('"--dir --permsCheck" records about 3 seconds into a folder of that name and ends with 0', async (t) => {
  const cwd = tempDir(t);
  // Chunk files get the mode of any new file of the user's, as the microphone recorder's do.
  const run = withUmask(0o027, () => startRecorder(['--dir', '--permsCheck'], { cwd }));
  const { status, lines } = await run.exited;
  assert.strictEqual(status, 0);
  const shown = statusLines(lines);
  assert.deepStrictEqual(shown.slice(0, 3), ['using --permsCheck', 'OK TO RECORD', 'STARTING RECORDING']);
  assert.strictEqual(shown.at(-1), 'Screen recorder stopped.');
  assert.match(shown.at(-2), /^System audio chunk saved to --permsCheck\/\d+\.\d{6}-\d+\.\d{6}-system\.wav$/);
  assert.ok(lines.some((l) => l === 'POWER: -160.0'), 'levels are printed while it records');
  const chunks = assertCompleteRun(path.join(cwd, '--permsCheck'), lines, cwd);
  assert.strictEqual(chunks.length, 1);
  // The audio of those seconds, at 16 kHz; the start-up before the capture takes a little.
  const seconds = chunks[0].frames / 16000;
  assert.ok(seconds > 1 && seconds <= 3.05, `${seconds} s recorded`);
  assert.ok(chunks[0].samples.every((s) => s === 0), 'silence');
  assert.strictEqual(fs.statSync(chunks[0].path).mode & 0o777, 0o640);
});
