'use strict';
// The engine's command line as its caller sees it: argument errors and their lines, the exit
// statuses, the start-up (log folder, reporter) and standard output.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { spawn, execFileSync } = require('node:child_process');
const { engine, tempDir, runEngine, readAllEvents } = require('./support');
const { constantWav } = require('./wav');

// Inputs the argument cases name; a case must leave the folder as it found it.
const work = tempDir();
const at = (name) => path.join(work, name);
constantWav(at('a.wav'), { frames: 16000, level: 1000 });
constantWav(at('10.0-11.0-mic.wav'), { frames: 16000, level: 1000 });
constantWav(at('0-1000.wav'), { frames: 16000, level: 1000 });
execFileSync('ffmpeg', ['-v', 'error', '-i', at('a.wav'), '-c:a', 'aac', at('in.m4a')]);
const inputs = fs.readdirSync(work).sort();

const convert = (overrides = {}, drop = []) => {
  const options = {
    '--input': at('in.m4a'), '--output': at('out.wav'), '--input-type': 'm4a', '--output-type': 'wav',
    '--bits': '16', '--channels': '1', '--rate': '16000', ...overrides,
  };
  return ['--mode', 'convert', ...Object.entries(options).filter(([k]) => !drop.includes(k)).flat()];
};
const record = (overrides = {}, drop = []) => {
  const options = { '--recording-source': 'microphone', '--chunk-size': '1', '--output-dir': work, ...overrides };
  return ['--mode', 'audio-capture', ...Object.entries(options).filter(([k]) => !drop.includes(k)).flat()];
};
const concat = (extra) => ['--mode', 'wav-concat', '--output', at('out.wav'), ...extra];
const chunk = at('10.0-11.0-mic.wav');

const argumentErrors = [
  [[], 'Unsupported mode specified.'],
  [['--mode', 'resample-wav'], 'Unsupported mode specified.'],
  [['--mode', 'record'], 'Unsupported mode: record'],
  [['--mode', 'convert'], 'Missing input file path (--input).'],
  [convert({ '--input-type': 'ogg' }, ['--output']), 'Unsupported input media type: ogg'],
  [convert({ '--output-type': 'flac' }), 'Unsupported output media type: flac'],
  [convert({}, ['--bits']), 'Missing bits per sample (--bits).'],
  [convert({ '--rate': 'abc' }), 'Invalid value for sample rate: must be a whole number (abc)'],
  [convert({ '--rate': '1.5' }), 'Invalid value for sample rate: must be a whole number (1.5)'],
  [convert({ '--rate': '0' }), 'Invalid value for sample rate: must be greater than 0'],
  [convert({ '--channels': '-1' }), 'Invalid value for channels: must be greater than 0'],
  [convert({ '--bits': '8' }), 'Invalid value for bits per sample: must be 16, 24 or 32'],
  [convert({ '--rate': '768001' }), 'Invalid value for sample rate: --rate must be from 1 to 768000 (768001)'],
  [convert({ '--channels': '65' }), 'Invalid value for channels: --channels must be from 1 to 64 (65)'],
  [convert({ '--input': at('a.wav'), '--input-type': 'wav' }), 'Unsupported conversion type.'],
  [convert({ '--output-type': 'm4a', '--input-type': 'mp3' }), 'Unsupported conversion type.'],
  [convert({ '--output': `${work}/./in.m4a` }), `Output file is one of the input files: ${work}/./in.m4a`],
  [convert({ '--output': path.join(work, 'missing', 'out.wav') }), null],
  [convert({ '--input': at('missing.m4a') }), null],
  [['--mode', 'wav-concat', '--concat-mode', 'timestamp'], 'Output file path not specified.'],
  [concat([]), 'Unsupported audio concatenation mode.'],
  [concat(['--concat-mode', 'join']), 'Unsupported concatenation mode: join'],
  [concat(['--concat-mode', 'simple', '--files', chunk]), 'Pipeline creation failed.'],
  [concat(['--concat-mode', 'timestamp']), 'No valid files for timestamp-based concatenation.'],
  [concat(['--concat-mode', 'timestamp', '--files', chunk, '--end-time', '1']), 'Start time not specified.'],
  [concat(['--concat-mode', 'timestamp', '--files', chunk, '--start-time', '1']), 'End time not specified.'],
  [concat(['--concat-mode', 'timestamp', '--files', chunk, '--start-time', 'soon', '--end-time', '1']),
    'Invalid value for start time: must be a whole number of microseconds (soon)'],
  // Seconds by mistake: refused for what it is, not read as 1700000000 us.
  [concat(['--concat-mode', 'timestamp', '--files', chunk, '--start-time', '1700000000.5', '--end-time',
    '1700000001000000']), 'Invalid value for start time: must be a whole number of microseconds (1700000000.5)'],
  [concat(['--concat-mode', 'timestamp', '--files', chunk, '--start-time', '0', '--end-time', '2e7']),
    'Invalid value for end time: must be a whole number of microseconds (2e7)'],
  [concat(['--concat-mode', 'timestamp', '--files', chunk, '--start-time', '5', '--end-time', '5']),
    'Invalid start and end timestamps provided.'],
  [concat(['--concat-mode', 'timestamp', '--files', chunk, '--start-time', '0', '--end-time', '10000000']),
    'No valid files after filtering for timestamp-based concatenation.'],
  [['--mode', 'wav-concat', '--concat-mode', 'timestamp', '--files', chunk, '--output', chunk,
    '--start-time', '10000000', '--end-time', '11000000'], `Output file is one of the input files: ${chunk}`],
  [['--mode', 'mix-m4a', '--files', at('a.wav'), '--input-type', 'wav'], 'Output file path not specified.'],
  [['--mode', 'mix-m4a', '--files', at('a.wav'), '--output', at('o.m4a')], 'Input media type not specified.'],
  [['--mode', 'mix-m4a', '--files', at('a.wav'), '--output', at('o.m4a'), '--input-type', 'mp3'],
    'Unsupported input media type: 0'],
  [['--mode', 'mix-m4a', '--files', at('a.wav'), '--output', at('o.m4a'), '--input-type', 'ogg'],
    'Unsupported input media type: ogg'],
  [['--mode', 'mix-m4a', '--output', at('o.m4a'), '--input-type', 'wav'], 'No input files provided for mixing.'],
  [['--mode', 'mix-m4a', '--files', at('a.wav'), at('in.m4a'), '--output', at('in.m4a'), '--input-type', 'm4a'],
    `Output file is one of the input files: ${at('in.m4a')}`],
  [['--mode', 'split-wav', '--output-dir', work, '--time-pairs', '0', '1'], 'Missing required argument: --input'],
  [['--mode', 'split-wav', '--input', at('a.wav'), '--time-pairs', '0', '1'], 'Output directory not specified.'],
  [['--mode', 'split-wav', '--input', at('a.wav'), '--output-dir', work, '--time-pairs', '0', '1', '2'],
    '--time-pairs must contain an even number of values representing start and end timestamps.'],
  ...['x', '2e6', '500000abc', '1e3', '0x10', '0.5'].map((value) => [
    ['--mode', 'split-wav', '--input', at('a.wav'), '--output-dir', work, '--time-pairs', '0', value],
    'Invalid value in --time-pairs. Ensure all values are integers.']),
  // A piece that would take the input's place.
  [['--mode', 'split-wav', '--input', at('0-1000.wav'), '--output-dir', work, '--time-pairs', '0', '1000'],
    `Output file is one of the input files: ${work}/0-1000.wav`],
  [['--mode', 'vad'], 'VadProcessor: no files to process'],
  [['--mode', 'permission-check', '--recording-source', 'Microphone'], 'Invalid recording source: Microphone'],
  [record({ '--chunk-size': '0' }), 'Invalid or missing chunk size. Must be a positive integer.'],
  [record({ '--chunk-size': '-1' }), 'Invalid or missing chunk size. Must be a positive integer.'],
  [record({ '--chunk-size': 'abc' }), 'Invalid chunk size value: abc'],
  [record({ '--chunk-size': '10s' }), 'Invalid chunk size value: 10s'],
  [record({ '--chunk-size': '1e3' }), 'Invalid chunk size value: 1e3'],
  [record({ '--chunk-size': '0.5' }), 'Invalid or missing chunk size. Must be a positive integer.'],
  [record({}, ['--chunk-size']), 'Chunk size not specified.'],
  [record({ '--output-dir': '' }), 'Output directory not specified.'],
  [record({}, ['--output-dir']), 'Output directory not specified.'],
  [record({}, ['--recording-source']), "Invalid or missing recording source. Must be 'microphone' or 'system-audio'."],
  [record({ '--recording-source': 'speakers' }), 'Invalid recording source: speakers'],
  [record({ '--recording-source': 'system-audio', '--chunk-size': '0' }),
    'Invalid or missing chunk size. Must be a positive integer.'],
];

test('every missing or malformed option ends the run with its message and 255, writing nothing', () => {
  for (const [args, message] of argumentErrors) {
    const run = runEngine(args);
    const label = args.join(' ');
    assert.strictEqual(run.status, 255, label);
    const caught = run.lines.filter((l) => l.level === 'ERROR' && l.message.startsWith('Exception caught: '));
    assert.strictEqual(caught.length, 1, label);
    if (message !== null) assert.strictEqual(caught[0].message, `Exception caught: ${message}`, label);
    assert.strictEqual(run.messages[run.messages.length - 1], 'Exiting app with code: -1', label);
    assert.deepStrictEqual(fs.readdirSync(work).sort(), inputs, label);
  }
});

test('a failed run is reported with the user and flushed; --no-sentry keeps reports off', () => {
  const failed = runEngine(['--mode', 'resample-wav', '--user-email', 'me@example.com']);
  const events = readAllEvents(failed.dataDir);
  assert.strictEqual(events.length, 1);
  assert.strictEqual(events[0].exception.values[0].value, 'Unsupported mode specified.');
  assert.strictEqual(events[0].user.email, 'me@example.com');

  const quiet = runEngine(['--mode', 'resample-wav', '--no-sentry', 'true']);
  assert.strictEqual(quiet.status, 255);
  assert.ok(quiet.messages.includes('Sentry reporting disabled via --no-sentry flag'));
  assert.deepStrictEqual(readAllEvents(quiet.dataDir), []);
});

test('the parser complains on standard error and goes on', () => {
  const run = runEngine(['stray', '--mode', 'permission-check', '--data-path', path.join(tempDir(), 'd'),
    '--no-sentry']);
  assert.strictEqual(run.status, 0);
  assert.strictEqual(run.stderr,
    'Command line parser: unexpected command line argument, expected key with --, but got value\n' +
    'Command line parser: unexpected command line argument, likely has no value\n');
  // "--no-sentry" without a value leaves reporting on.
  assert.ok(!run.messages.includes('Sentry reporting disabled via --no-sentry flag'));
});

test('a permission check without a source checks nothing and succeeds', () => {
  const run = runEngine(['--mode', 'permission-check']);
  assert.strictEqual(run.status, 0);
  assert.deepStrictEqual(run.messages.slice(-3), [
    'Permission check mode selected.',
    '=============== Successfully completed audio pipeline ================',
    'Exiting app with code: 0',
  ]);
  assert.strictEqual(run.stderr, '');
});

test('every line goes to standard output and to the log file of the data path', () => {
  const run = runEngine(['--mode', 'permission-check', '--env', 'dev']);
  assert.ok(run.messages.includes('=============== Audio Format Converter started ================'));
  assert.ok(run.messages.includes('Argument: --env = dev'));
  const log = fs.readFileSync(path.join(run.dataDir, 'logs', 'norva_audio.log'), 'utf8');
  assert.match(log, / INFO \[cli\] Exiting app with code: 0\n$/);
});

test('a data path that names a regular file ends the run with 255, every line still tagged [cli]', () => {
  const file = path.join(tempDir(), 'plain');
  fs.writeFileSync(file, 'x');
  const run = runEngine(['--mode', 'permission-check', '--data-path', file]);
  assert.strictEqual(run.status, 255);
  const lines = run.stdout.split('\n').filter((l) => /^\d{4}-\d\d-\d\d /.test(l));
  assert.ok(lines.length >= 2, run.stdout);
  for (const line of lines) assert.match(line, / \[cli\] /);
  assert.match(run.messages[0], /^Exception caught: .*Not a directory/);
  assert.strictEqual(run.messages.at(-1), 'Exiting app with code: -1');
  assert.strictEqual(fs.readFileSync(file, 'utf8'), 'x');
});

test('without --data-path the current folder is the data folder, byte for byte', () => {
  const folder = path.join(tempDir(), 'Jos\u00e9 \u65e5\u672c');
  fs.mkdirSync(folder);
  const run = runEngine(['--mode', 'permission-check', '--no-sentry', '1'], { cwd: folder, noData: true });
  assert.strictEqual(run.status, 0);
  assert.ok(fs.existsSync(path.join(folder, 'logs', 'norva_audio.log')));
  assert.deepStrictEqual(fs.readdirSync(path.dirname(folder)), [path.basename(folder)]);
});

test('a caller that closes standard output early does not kill the job', async () => {
  const dir = tempDir();
  const args = ['--mode', 'convert', '--input', at('in.m4a'), '--output', path.join(dir, 'out.wav'),
    '--input-type', 'm4a', '--output-type', 'wav', '--bits', '16', '--channels', '1', '--rate', '16000',
    '--data-path', path.join(dir, 'data'), '--no-sentry', '1'];
  const child = spawn(engine, args, { stdio: ['ignore', 'pipe', 'ignore'] });
  child.stdout.destroy();  // every line the job logs from now on meets a closed pipe
  const [code, signal] = await new Promise((resolve) => child.on('exit', (c, s) => resolve([c, s])));
  assert.deepStrictEqual([code, signal], [0, null]);
  assert.ok(fs.statSync(path.join(dir, 'out.wav')).size > 44);
});
