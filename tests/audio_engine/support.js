'use strict';
// Runs norva-audio-engine as its caller does and reads what it leaves: the log lines it echoes to
// standard output, its exit status, the error reports the reporting stand-in keeps in events.jsonl.
const { spawnSync, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { programPath, buildDir } = require('../support/paths');
const { readEvents } = require('../support/reports');
const { tempDir: makeTempDir } = require('../support/temp_dir');

const engine = programPath('norva-audio-engine');

const tempDir = () => makeTempDir('norva-engine-');

const linePattern = /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} (\w+) \[cli\] (.*)$/;

// Log lines as {level, message}; a line of the output that does not start a log line continues the
// message before it.
function parseLines(stdout) {
  const lines = [];
  for (const text of stdout.split('\n')) {
    const m = linePattern.exec(text);
    if (m) lines.push({ level: m[1], message: m[2] });
    else if (lines.length > 0 && text !== '') lines[lines.length - 1].message += `\n${text}`;
  }
  return lines;
}

// Runs the engine (or `program`) with `args` and a data folder of its own (unless args name one);
// returns the exit status, both outputs, the parsed lines and the data folder.
function runEngine(args, { dataDir, cwd, env, noData = false, program = engine } = {}) {
  const data = noData ? undefined : dataDir || path.join(tempDir(), 'data');
  const fullArgs = noData || args.includes('--data-path') ? args : [...args, '--data-path', data];
  const result = spawnSync(program, fullArgs, {
    cwd,
    env: { ...process.env, ...env },
    encoding: 'utf8',
    timeout: 120000,
  });
  if (result.error) throw result.error;
  const lines = parseLines(result.stdout);
  return {
    status: result.status,
    signal: result.signal,
    stdout: result.stdout,
    stderr: result.stderr,
    lines,
    messages: lines.map((l) => l.message),
    dataDir: data,
  };
}

// Every error report kept under the data folder, in all its instance folders (the engine gives its
// own back when it ends).
function readAllEvents(dataDir) {
  const base = path.join(dataDir, 'sentry_native_audio');
  if (!fs.existsSync(base)) return [];
  return fs.readdirSync(base).flatMap((name) => readEvents(path.join(base, name)));
}

// Stream properties of an audio file as ffprobe reads them. `frames` is the length in the stream's
// own time base, which counts samples in WAV and M4A files.
function probe(file) {
  const out = execFileSync('ffprobe', ['-v', 'error', '-select_streams', 'a:0', '-show_entries',
    'stream=codec_name,sample_rate,channels,duration,duration_ts', '-of', 'json', file], { encoding: 'utf8' });
  const s = JSON.parse(out).streams[0];
  return {
    codec: s.codec_name,
    rate: Number(s.sample_rate),
    channels: s.channels,
    duration: Number(s.duration),
    frames: Number(s.duration_ts),
  };
}

// A folder with little room: a small tmpfs ('tmpfs'), or the test preload's write budget ('budget')
// for machines where mounting is refused. Returns null when the kind cannot be had here.
function smallDisk(bytes, kind, { errno } = {}) {
  const dir = tempDir();
  if (kind === 'tmpfs') {
    const mounted = spawnSync('mount', ['-t', 'tmpfs', '-o', `size=${bytes}`, 'norva-test', dir]);
    if (mounted.status !== 0) return null;
    return { dir, env: {}, release: () => spawnSync('umount', [dir]) };
  }
  const preload = path.join(buildDir, 'lib', 'libwrite_budget_preload.so');
  if (!fs.existsSync(preload)) return null;
  const env = {
    LD_PRELOAD: preload,
    NORVA_WRITE_BUDGET_FOLDER: fs.realpathSync(dir),
    NORVA_WRITE_BUDGET_BYTES: String(bytes),
  };
  if (errno) env.NORVA_WRITE_BUDGET_ERRNO = String(errno);
  return { dir, env, release: () => {} };
}

module.exports = { engine, tempDir, parseLines, runEngine, readAllEvents, probe, smallDisk };
