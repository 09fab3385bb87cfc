'use strict';
// How the microphone recorder tells its caller what happened: bad arguments, no device, device
// choice, microphone authorisation. Every end has status 0.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { startRecorder, runToEnd, statusLines, tempDir, readChunks } = require('./mic_recorder');
const { forEachEarlyStop } = require('../support/early_stops');
const { PATH_LIMIT, deepFolder, longestChunkFolder } = require('../support/deep_folder');
const { programPath } = require('../support/paths');

const DEFAULT_MIC = 'MacBook Pro Microphone';

test('bad command lines: "CANNOT RECORD - " with the reason, status 0, nothing recorded', async (t) => {
  const cases = [
    [[], 'Must include --dir'],
    [['--chunkLength', '5', '--dir'], 'Must include --dir'],
    [['--dir', '$CWD/out', '--chunkLength'], '--chunkLength must be a number'],
    [['--dir', '$CWD/out', '--chunkLength', 'abc'], '--chunkLength must be a number'],
    [['--dir', '$CWD/out', '--chunkLength', '1.5'], '--chunkLength must be a number'],
    [['--dir', '$CWD/out', '--chunkLength', ''], '--chunkLength must be a number'],
    [['--dir', '$CWD/out', '--chunkLength', '99999999999999999999'], '--chunkLength must be a number'],
    [['--dir', '$CWD/out', '--chunkLength', '0'], '--chunkLength must be a positive number'],
    [['--dir', '$CWD/out', '--chunkLength', '-5'], '--chunkLength must be a positive number'],
  ];
  for (const [args, reason] of cases) {
    const r = await runToEnd(t, args);
    assert.strictEqual(r.status, 0, args.join(' '));
    assert.deepStrictEqual(r.lines, [`CANNOT RECORD - ${reason}`], args.join(' '));
    assert.strictEqual(fs.existsSync(path.join(r.cwd, 'out')), false);
  }
});

test('a folder as long as chunk paths allow records into it; one character longer is refused before recording',
  async (t) => {
    const longest = longestChunkFolder('-mic.wav');
    for (const length of [longest, longest + 1]) {
      const cwd = tempDir(t);
      const folder = deepFolder(cwd, length);
      const run = startRecorder(['--dir', folder, '--chunkLength', '1'], { cwd });
      if (length > longest) {
        const r = await run.exited;
        assert.strictEqual(r.status, 0);
        assert.deepStrictEqual(r.lines,
          ['CANNOT RECORD - --dir is too long: a chunk file\'s path in it would exceed the system\'s limit']);
        assert.strictEqual(fs.existsSync(folder), false, 'nothing made');
        continue;
      }
      await run.waitFor(/^POWER: /, 15);
      const r = await run.stop('SIGTERM');
      assert.strictEqual(statusLines(r.lines).at(-1), 'STOPPED RECORDING', r.lines.join('\n'));
      const chunks = readChunks(folder);
      assert.ok(chunks.length >= 2);
      for (const c of chunks) assert.strictEqual(c.path.length, PATH_LIMIT, c.name);
    }
  });

test('a first stage without its program beside it ends with 127 and says what it could not start', (t) => {
  const cwd = fs.realpathSync(tempDir(t));
  const copy = path.join(cwd, 'bin', 'norva-captureMic');
  fs.mkdirSync(path.dirname(copy));
  fs.copyFileSync(programPath('norva-captureMic'), copy);
  const r = spawnSync(copy, ['--dir', path.join(cwd, 'out')], { cwd, encoding: 'utf8', timeout: 20000 });
  assert.strictEqual(r.status, 127);
  assert.strictEqual(r.stdout, '');
  assert.strictEqual(r.stderr,
    `Cannot start ${path.join(cwd, 'bin')}/../libexec/norva-captureMic: No such file or directory\n`);
  assert.deepStrictEqual(fs.readdirSync(cwd), ['bin']);
});

test('a signal in the first moments ends the run with status 0, leaving only whole chunks', async (t) => {
  await forEachEarlyStop(async ({ label, stop }) => {
    const cwd = tempDir(t);
    const folder = path.join(cwd, 'out');
    const r = await stop(startRecorder(['--dir', folder], { cwd }));
    assert.strictEqual(r.status, 0, label);
    const shown = statusLines(r.lines);
    assert.ok(!shown.some((l) => l.startsWith('CANNOT RECORD')), `${label}: ${shown}`);
    if (shown.includes('STOPPED RECORDING')) assert.strictEqual(shown.at(-1), 'STOPPED RECORDING', label);
    readChunks(folder);
  }, { signals: ['SIGTERM', 'SIGINT', 'SIGHUP'] });
});

test('"NOT_AVAILABLE" without a capture device or without a readable device list', async (t) => {
  const speakers = { uid: 'spk', name: 'Speakers', output: { channels: 2 } };
  const scenarios = [
    { machine: 'empty' },
    { machine: 'empty', devices: [speakers], default_output: 'spk' },
    { failures: [{ call: 'AudioObjectGetPropertyDataSize', object: 1, selector: 'dev#', count: -1 }] },
  ];
  for (const scenario of scenarios) {
    const r = await runToEnd(t, ['--dir', '$CWD/out'], scenario);
    assert.strictEqual(r.status, 0);
    assert.deepStrictEqual(r.lines, ['NOT_AVAILABLE'], JSON.stringify(scenario));
  }
});

test('an input node without channels ends the start with its error', async (t) => {
  // Devices exist, but none is the default input.
  const r = await runToEnd(t, ['--dir', '$CWD/out'], { default_input: '' });
  assert.strictEqual(r.status, 0);
  assert.deepStrictEqual(r.lines, ['Using default device: Unknown',
    'CANNOT RECORD - The operation couldn\u2019t be completed. ' +
    '(Microphone permission not granted or no channels available error -1.)']);
});

test('an output folder that cannot be made: "CANNOT RECORD - Failed to start recording: " and nothing written',
  async (t) => {
    for (const dir of ['taken/out', '']) {
      const cwd = tempDir(t);
      fs.writeFileSync(path.join(cwd, 'taken'), 'a plain file');
      const home = path.join(cwd, 'home');
      fs.mkdirSync(home);
      const r = await startRecorder(['--dir', dir], { cwd, env: { HOME: home } }).exited;
      assert.strictEqual(r.status, 0, dir);
      const shown = statusLines(r.lines);
      assert.deepStrictEqual(shown.slice(0, 2), [`Using default device: ${DEFAULT_MIC}`, 'Recording with 1 channels'], dir);
      assert.strictEqual(shown.length, 3, dir);
      assert.match(shown[2], /^CANNOT RECORD - Failed to start recording: \S/, dir);
      assert.deepStrictEqual(fs.readdirSync(cwd).sort(), ['home', 'taken'], dir);
      assert.deepStrictEqual(fs.readdirSync(home), [], dir);
    }
  });

test('the only microphone unplugged mid-recording: its chunk is kept, then "Unable to recover from interruption"',
  async (t) => {
    const cwd = tempDir(t);
    const folder = path.join(cwd, 'out');
    const go = path.join(cwd, 'go');
    const run = startRecorder(['--dir', folder], {
      cwd,
      scenario: { events: [{ after_file: go, at_ms: 500, action: 'remove_device', uid: 'BuiltInMicrophoneDevice' }] },
    });
    await run.waitFor(/^POWER: /);
    fs.writeFileSync(go, '');
    const r = await run.exited;
    assert.strictEqual(r.status, 0);
    assert.deepStrictEqual(statusLines(r.lines), [`Using default device: ${DEFAULT_MIC}`, 'Recording with 1 channels',
      'OK TO RECORD', 'CANNOT RECORD - Unable to recover from interruption']);
    const chunks = readChunks(folder);
    assert.strictEqual(chunks.length, 1);
    assert.ok(chunks[0].seconds > 0, 'the audio heard before the device went');
  });

// Runs until the recording has started (or the run ended), then stops it.
async function startAndStop(t, args, scenario) {
  const cwd = tempDir(t);
  const folder = path.join(cwd, 'out');
  const run = startRecorder(['--dir', folder, ...args], { cwd, scenario });
  await run.until(() => run.lines.includes('OK TO RECORD') || run.lines.some((l) => l.startsWith('CANNOT')),
    'the start or a failure');
  const r = await run.stop('SIGTERM');
  assert.strictEqual(r.status, 0, r.stderr);
  return { ...r, folder };
}

test('--deviceName: the default, another device, an unknown name, a change the system refuses', async (t) => {
  const usb = { uid: 'usb', name: 'USB Mic', manufacturer: 'Acme', input: { channels: 2 }, rate: 44100,
    signal: { kind: 'sine', frequency: 1000 } };
  const cases = [
    { label: 'the default device by name', name: DEFAULT_MIC, first: [`Using default device: ${DEFAULT_MIC}`],
      channels: 1 },
    { label: 'another device', name: 'USB Mic', first: [/^Successfully changed Core Audio default device to id (\d+) - USB Mic$/],
      channels: 2 },
    { label: 'an unknown name', name: 'Nope', first: [`Could not find Nope, defaulting to ${DEFAULT_MIC}`], channels: 1 },
    { label: 'a refused change', name: 'USB Mic',
      failures: [{ call: 'AudioObjectSetPropertyData', object: 1, selector: 'dIn ', status: -50 }],
      first: [/^Failed to change default device to id (\d+) - USB Mic with OSStatus -50$/], channels: 1 },
  ];
  for (const c of cases) {
    const r = await startAndStop(t, ['--deviceName', c.name], { devices: [usb], failures: c.failures || [] });
    const shown = statusLines(r.lines);
    if (typeof c.first[0] === 'string') assert.strictEqual(shown[0], c.first[0], c.label);
    else assert.match(shown[0], c.first[0], c.label);
    assert.deepStrictEqual(shown.slice(1, 3), [`Recording with ${c.channels} channels`, 'OK TO RECORD'], c.label);
  }
  // "--deviceName" without a value is ignored.
  const r = await startAndStop(t, ['--deviceName'], {});
  assert.strictEqual(statusLines(r.lines)[0], `Using default device: ${DEFAULT_MIC}`);
});

test('a device whose details cannot be read is skipped; the others still record', async (t) => {
  const r = await startAndStop(t, [], {
    devices: [{ uid: 'gone', name: 'Gone Mic', input: { channels: 1 } }],
    failures: [{ call: 'AudioObjectGetPropertyData', uid: 'gone', selector: 'makr', count: -1 }],
  });
  assert.deepStrictEqual(statusLines(r.lines).slice(0, 3),
    [`Using default device: ${DEFAULT_MIC}`, 'Recording with 1 channels', 'OK TO RECORD']);
});

test('microphone authorisation: granted, refused, asked', async (t) => {
  const cases = [
    { label: 'granted', scenario: { mic_authorization: 3 }, last: 'OK TO RECORD' },
    { label: 'denied', scenario: { mic_authorization: 2 }, last: 'CANNOT RECORD - Microphone access denied' },
    { label: 'restricted', scenario: { mic_authorization: 1 }, last: 'CANNOT RECORD - Microphone access denied' },
    { label: 'asked and allowed', scenario: { mic_authorization: 0, mic_request_answer: true, mic_request_delay_ms: 300 },
      last: 'OK TO RECORD' },
    { label: 'asked and refused', scenario: { mic_authorization: 0, mic_request_answer: false },
      last: 'CANNOT RECORD - Microphone access denied' },
  ];
  for (const c of cases) {
    const r = await startAndStop(t, [], c.scenario);
    assert.deepStrictEqual(statusLines(r.lines).slice(0, 3),
      [`Using default device: ${DEFAULT_MIC}`, 'Recording with 1 channels', c.last], c.label);
    if (c.last.startsWith('CANNOT')) {
      assert.strictEqual(statusLines(r.lines).length, 3, c.label);
      assert.deepStrictEqual(readChunks(r.folder), [], c.label);
    }
  }
});

test('the input volume is kept within 0.5 and 0.95 at the start', async (t) => {
  const cases = [[0.3, 'User\'s volume was 0.3. Setting to 0.5'], [1, 'User\'s volume was 1.0. Setting to 0.95'],
    [0.7, null]];
  for (const [volume, line] of cases) {
    const r = await startAndStop(t, [], {
      machine: 'empty', default_input: 'mic',
      devices: [{ uid: 'mic', name: 'Mic', input: { channels: 1 }, input_volume: volume }],
    });
    const shown = statusLines(r.lines);
    assert.deepStrictEqual(shown.slice(0, line ? 2 : 1), line ? ['Using default device: Mic', line]
      : ['Using default device: Mic'], String(volume));
    assert.strictEqual(shown[line ? 2 : 1], 'Recording with 1 channels');
  }
});

test('a four-channel device: its samples times 20 in the chunk, the level lines from before the gain', async (t) => {
  const cwd = tempDir(t);
  const folder = path.join(cwd, 'out');
  const run = startRecorder(['--dir', folder], {
    cwd,
    scenario: { machine: 'empty', default_input: 'array',
      devices: [{ uid: 'array', name: 'Array', input: { channels: 4 }, signal: { kind: 'sine', frequency: 250, amplitude: 0.1 } }] },
  });
  await run.waitFor(/^POWER: /, 5);
  const r = await run.stop('SIGTERM');
  assert.strictEqual(statusLines(r.lines).at(-1), 'STOPPED RECORDING');
  // 0.1 is -20 dB; after the gain it would be +6 dB.
  for (const l of r.lines.filter((x) => x.startsWith('POWER: '))) assert.ok(Number(l.slice(7)) <= -19.9, l);
  const [chunk] = readChunks(folder);
  const peak = chunk.samples.reduce((m, s) => Math.max(m, Math.abs(s)), 0);
  assert.ok(peak >= 32767, `peak ${peak}: 0.1 times 20 saturates`);
});
