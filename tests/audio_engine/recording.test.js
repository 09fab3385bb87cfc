'use strict';
// Recording ("audio-capture") and the permission check as the caller runs them: the engine on a
// simulated machine given by a scenario file, stopped by a signal, read back from its lines, its
// exit status and its chunk files.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { startProgram } = require('../support/line_program');
const { programPath } = require('../support/paths');
const { engine, tempDir, parseLines, runEngine } = require('./support');
const { readChunks, frequencyOf } = require('../capture_mic/mic_recorder');

const noTaps = programPath('norva-audioFmtConvert-no-ct');
const chunkPattern = (suffix) => new RegExp(`^(\\d+\\.\\d{7})-(\\d+\\.\\d{7})-${suffix}\\.wav$`);
const SUCCESS = '=============== Successfully completed audio pipeline ================';
const RESTART = 'Restarting pipeline due to PotentialDeviceContextSwitch...';
const RETRY = 'No valid device after context switch, retrying in 1 second...';
const usbMic = { uid: 'usb-mic', name: 'USB Mic', input: { channels: 1 },
  signal: { kind: 'sine', frequency: 1000, amplitude: 0.3 } };

// A folder with an empty "out" folder and the scenario's file; the environment that names it.
function workFolder(scenario) {
  const dir = tempDir();
  fs.mkdirSync(path.join(dir, 'out'));
  const env = { ...process.env };
  delete env.NORVA_COREAUDIO_SCENARIO;
  if (scenario) {
    // Events that wait for a file wait for "go" in this folder (see `go()` below).
    const events = (scenario.events || []).map((e) => (e.after_file ? { ...e, after_file: path.join(dir, 'go') } : e));
    env.NORVA_COREAUDIO_SCENARIO = path.join(dir, 'scenario.json');
    fs.writeFileSync(env.NORVA_COREAUDIO_SCENARIO, JSON.stringify({ ...scenario, events }));
  }
  return { dir, out: path.join(dir, 'out'), env };
}

const recordingArgs = (source, out) => ['--mode', 'audio-capture', '--recording-source', source, '--chunk-size', '1',
  '--output-dir', out, '--no-sentry', '1'];

// A recording in 1-second chunks, running until the test stops it.
function startRecording(source, { scenario, program = engine } = {}) {
  const work = workFolder(scenario);
  const args = [...recordingArgs(source, work.out), '--data-path', path.join(work.dir, 'data')];
  const run = startProgram(program, args, { cwd: work.dir, env: work.env });
  const messages = () => parseLines(run.lines.join('\n')).map((l) => l.message);
  return {
    ...run,
    out: work.out,
    messages,
    // Resolves with the messages once `test` holds for them.
    whenMessages(test, what) {
      return run.until(() => test(messages()), what);
    },
    // Lets the scenario's events that wait for a file run.
    go() {
      fs.writeFileSync(path.join(work.dir, 'go'), '');
    },
  };
}

// A run to its end (no signal).
function runToEnd(args, scenario, program = engine) {
  const work = workFolder(scenario);
  const run = runEngine(args.map((a) => (a === '$OUT' ? work.out : a)), { env: work.env, cwd: work.dir, program });
  return { ...run, out: work.out };
}

const after = (messages, text) => messages.slice(messages.indexOf(text) + 1);
const countOf = (messages, prefix) => messages.filter((m) => m.startsWith(prefix)).length;

test('a recording stopped by SIGINT or SIGTERM ends with 0 and whole chunks that join', async () => {
  const scenario = { other_app_audio: { kind: 'sine', frequency: 1000, amplitude: 0.5 } };
  const cases = [
    ['microphone', 'mic', 440, 'SIGINT', 2],
    ['microphone', 'mic', 440, 'SIGTERM', 15],
    ['system-audio', 'system', 1000, 'SIGINT', 2],
    ['system-audio', 'system', 1000, 'SIGTERM', 15],
  ];
  await Promise.all(cases.map(async ([source, suffix, frequency, signal, number]) => {
    const label = `${source} ${signal}`;
    const run = startRecording(source, { scenario });
    await run.waitFor(/ Renaming chunk file /, 2);
    const end = await run.stop(signal);
    assert.deepStrictEqual([end.status, end.signal], [0, null], label);
    const messages = run.messages();
    assert.ok(messages.includes(`Received termination signal (${number}). Stopping recording.`), label);
    assert.deepStrictEqual(messages.slice(-2), [SUCCESS, 'Exiting app with code: 0'], label);

    const chunks = readChunks(run.out, { pattern: chunkPattern(suffix) });
    assert.ok(chunks.length >= 3, `${label}: ${chunks.map((c) => c.name)}`);
    for (const c of chunks.slice(0, -1)) assert.ok(c.seconds >= 0.99, `${label}: ${c.name} is ${c.seconds} s`);
    const last = chunks[chunks.length - 1];
    assert.ok(last.seconds > 0 && last.seconds < 1, `${label}: the last chunk is ${last.seconds} s`);
    const heard = frequencyOf(chunks[1].samples);
    assert.ok(Math.abs(heard - frequency) < frequency * 0.02, `${label}: ${heard} Hz`);
    if (source === 'microphone') {
      const marker = messages.indexOf('### AUDIO PERMISSION: OK TO RECORD');
      assert.ok(marker >= 0 && marker < messages.indexOf('### ACTIVE AUDIO DEVICE:BuiltInMicrophoneDevice ' +
        '(TRACKING_DEFAULT: TRUE)'), label);
    }
  }));
});

test('a microphone recording without the permission records nothing and ends with 255', () => {
  const cases = [
    [{ mic_authorization: 2 }, 'CANNOT RECORD'],
    [{ mic_authorization: 0, mic_request_answer: false }, 'CANNOT RECORD'],
    [{ mic_authorization: 9 }, 'UNKNOWN ERROR'],
  ];
  for (const [scenario, verdict] of cases) {
    const label = JSON.stringify(scenario);
    const run = runToEnd(recordingArgs('microphone', '$OUT'), scenario);
    assert.strictEqual(run.status, 255, label);
    const messages = run.messages;
    const marker = messages.indexOf(`### AUDIO PERMISSION: ${verdict}`);
    assert.ok(marker >= 0, label);
    assert.deepStrictEqual(messages.slice(marker + 1, marker + 2), ['Microphone permission denied or unknown. Exiting.'],
      label);
    assert.ok(messages.includes('Exception caught: Pipeline creation failed.'), label);
    assert.strictEqual(countOf(messages, '### ACTIVE AUDIO DEVICE:'), 0, label);
    assert.deepStrictEqual(fs.readdirSync(run.out), [], label);
  }
});

test('the permission check prints the verdict of the authorisation or of the probe', () => {
  // source, scenario, marker, its level, exit status, program
  const cases = [
    ['microphone', { mic_authorization: 0, mic_request_answer: true }, 'OK TO RECORD', 'INFO', 0],
    ['microphone', { mic_authorization: 0, mic_request_answer: false }, 'CANNOT RECORD', 'INFO', 0],
    ['microphone', { mic_authorization: 1 }, 'CANNOT RECORD', 'INFO', 0],
    ['microphone', { mic_authorization: 2 }, 'CANNOT RECORD', 'INFO', 0],
    ['microphone', { mic_authorization: 3 }, 'OK TO RECORD', 'INFO', 0],
    ['microphone', { mic_authorization: 4 }, 'UNKNOWN ERROR', 'ERROR', 253],
    ['microphone', { mic_authorization: -1 }, 'UNKNOWN ERROR', 'ERROR', 253],
    ['system-audio', { tap_permission: true }, 'OK TO RECORD', 'INFO', 0],
    ['system-audio', { tap_permission: false }, 'CANNOT RECORD', 'INFO', 0],
    ['system-audio', { tap_permission: true }, 'CANNOT RECORD', 'INFO', 0, noTaps],
    ['microphone', { mic_authorization: 3 }, 'OK TO RECORD', 'INFO', 0, noTaps],
  ];
  for (const [source, scenario, verdict, level, status, program = engine] of cases) {
    const label = `${source} ${JSON.stringify(scenario)} ${path.basename(program)}`;
    const run = runToEnd(['--mode', 'permission-check', '--recording-source', source, '--no-sentry', '1'], scenario,
      program);
    assert.strictEqual(run.status, status, label);
    const markers = run.lines.filter((l) => l.message.startsWith('### AUDIO PERMISSION: '));
    assert.deepStrictEqual(markers, [{ level, message: `### AUDIO PERMISSION: ${verdict}` }], label);
    assert.strictEqual(run.messages[run.messages.length - 1], `Exiting app with code: ${status === 0 ? 0 : -3}`,
      label);
  }
});

test('a new default input restarts the recording on it without asking again', async () => {
  const scenario = {
    devices: [usbMic],
    mic_authorization: 0,
    mic_request_answer: true,
    events: [{ after_file: 'go', at_ms: 500, action: 'set_default_input', uid: 'usb-mic' }],
  };
  const run = startRecording('microphone', { scenario });
  await run.whenMessages((m) => m.some((l) => l.startsWith('Renaming chunk file ')), 'a chunk from the first device');
  run.go();
  const active = '### ACTIVE AUDIO DEVICE:usb-mic (TRACKING_DEFAULT: TRUE)';
  await run.whenMessages((m) => m.includes(active) && after(m, active).some((l) => l.startsWith('Renaming chunk file ')),
    'a chunk from the new device');
  const end = await run.stop('SIGINT');
  assert.strictEqual(end.status, 0);
  const messages = run.messages();
  const restart = messages.indexOf(RESTART);
  assert.ok(restart > 0);
  assert.deepStrictEqual(after(messages, RESTART).slice(0, 2), ['Audio recording mode selected.',
    'Creating standard AudioRecorder.']);
  assert.ok(messages.indexOf(active) > restart);
  assert.strictEqual(countOf(messages, '### AUDIO PERMISSION: '), 1);
  assert.strictEqual(countOf(messages, 'Creating PermissionCheckingAudioRecorder'), 1);

  // Each pipeline's chunks join; the second's come from the new device and begin where the first's
  // end (give or take the new device's latency, by which its first packet is dated back).
  const chunks = new Map(readChunks(run.out, { pattern: chunkPattern('mic'), joined: false }).map((c) => [c.name, c]));
  const renamed = (list) => list.filter((m) => m.startsWith('Renaming chunk file '))
    .map((m) => chunks.get(path.basename(m.slice(m.lastIndexOf(' to ') + 4))));
  const groups = [renamed(messages.slice(0, restart)), renamed(messages.slice(restart))];
  assert.strictEqual(groups[0].length + groups[1].length, chunks.size);
  for (const group of groups) {
    assert.ok(group.length >= 1 && group.every((c) => c !== undefined));
    group.forEach((c, i) => i > 0 && assert.strictEqual(c.startText, group[i - 1].endText, c.name));
  }
  assert.ok(Math.abs(groups[1][0].start - groups[0][groups[0].length - 1].end) < 0.1);
  for (const [group, frequency] of [[groups[0], 440], [groups[1], 1000]]) {
    const heard = frequencyOf(group.find((c) => c.seconds >= 0.5).samples);
    assert.ok(Math.abs(heard - frequency) < frequency * 0.02, `${heard} Hz`);
  }
});

test('losing the only input device retries once, a second later, then ends with 252', async () => {
  const scenario = { events: [{ after_file: 'go', at_ms: 500, action: 'remove_device', uid: 'BuiltInMicrophoneDevice' }] };
  const run = startRecording('microphone', { scenario });
  await run.whenMessages((m) => m.some((l) => l.startsWith('Renaming chunk file ')), 'a chunk');
  run.go();
  const end = await run.exited;
  assert.strictEqual(end.status, 252);
  const messages = run.messages();
  assert.strictEqual(countOf(messages, RETRY), 1);
  // One more build, and no other.
  assert.strictEqual(countOf(after(messages, RETRY), 'Audio recording mode selected.'), 1);
  assert.ok(messages.includes('Exception caught: No valid devices found'));
  assert.strictEqual(messages[messages.length - 1], 'Exiting app with code: -4');
  assert.ok(readChunks(run.out, { pattern: chunkPattern('mic') }).length >= 1);
});

test('a stop while the permission request waits for its answer ends with 0 once answered', async () => {
  const scenario = { mic_authorization: 0, mic_request_answer: true, mic_request_delay_ms: 3000 };
  const run = startRecording('microphone', { scenario });
  await run.waitFor(/ Recording source set to: Microphone$/);
  const end = await run.stop('SIGTERM');
  assert.strictEqual(end.status, 0);
  const messages = run.messages();
  const stopLine = messages.indexOf('Received termination signal (15). Stopping recording.');
  assert.ok(stopLine >= 0 && stopLine < messages.indexOf('### AUDIO PERMISSION: OK TO RECORD'));
  assert.ok(messages.includes('A termination signal was received before instance creation. Stopping immediately.'));
  assert.deepStrictEqual(messages.slice(-2), [SUCCESS, 'Exiting app with code: 0']);
});

test('the build without taps records no system audio until it is stopped', async () => {
  const scenario = { other_app_audio: { kind: 'sine', frequency: 1000, amplitude: 0.5 } };
  const run = startRecording('system-audio', { scenario, program: noTaps });
  await run.waitFor(/ Starting ChunkedWavFileSinkBase\.$/);
  // Still running a while later: nothing ends the pipeline but the stop.
  await new Promise((resolve) => setTimeout(resolve, 1500));
  const end = await run.stop('SIGINT');
  assert.strictEqual(end.status, 0);
  assert.deepStrictEqual(run.messages().slice(-2), [SUCCESS, 'Exiting app with code: 0']);
  assert.deepStrictEqual(fs.readdirSync(run.out), []);
});
