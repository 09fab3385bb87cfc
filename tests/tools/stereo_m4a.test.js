'use strict';
// norva-createStereoM4A: two recordings, each peak-normalised, as the two channels of one M4A file.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const {
  tempDir, runTool, tool, ffmpeg, speech, probe, smallDisk, samples, rmsDb, correlation, truncated,
} = require('./fixtures');
const { programPath } = require('../support/paths');
const { startProgram } = require('../support/line_program');

const USAGE = 'Usage: ./createStereoM4A left.m4a right.m4a -o out.m4a\n';
const SUCCESS = ['Normalization complete.', 'Normalization complete.', 'Audio tracks loaded.',
  'Exporting stereo M4A file...', 'Export complete.', 'Stereo M4A file created successfully.'];
const WARNING = 'Warning: Very low audio levels detected. Limiting normalization to prevent audio artifacts.';

// Runs the tool with a temporary folder of its own, which must be empty again afterwards.
function stereo(t, args, { cwd, env } = {}) {
  const tmp = tempDir(t);
  const r = runTool('norva-createStereoM4A', args, { cwd, env: { ...(env || process.env), TMPDIR: tmp } });
  assert.deepStrictEqual(fs.readdirSync(tmp), [], 'the intermediates are gone');
  return { ...r, lines: r.stdout.split('\n').slice(0, -1) };
}

// A tone of `seconds` whose peak is `peak` (one value per channel).
function tone(dir, name, { peak = 0.5, frequency = 440, seconds = 2, rate = 16000 } = {}) {
  const file = path.join(dir, name);
  const peaks = Array.isArray(peak) ? peak : [peak];
  const expression = peaks.map((p) => `${p}*sin(2*PI*${frequency}*t)`).join('|');
  ffmpeg('-f', 'lavfi', '-i', `aevalsrc=${expression}:s=${rate}:d=${seconds}`, '-c:a', 'pcm_s16le', file);
  return file;
}

function folderNames(dir) {
  return fs.readdirSync(dir).sort();
}

test('arguments other than left, right, "-o", output give the usage line and status 1', (t) => {
  const cwd = tempDir(t);
  for (const args of [[], ['a.m4a', 'b.m4a', 'out.m4a'], ['a.m4a', 'b.m4a', '-o', 'out.m4a', 'x'],
    ['a.m4a', 'b.m4a', '-O', 'out.m4a'], ['a.m4a', 'b.m4a', 'o', 'out.m4a']]) {
    const r = stereo(t, args, { cwd });
    assert.strictEqual(r.status, 1, JSON.stringify(args));
    assert.strictEqual(r.stdout, USAGE, JSON.stringify(args));
  }
  assert.deepStrictEqual(fs.readdirSync(cwd), []);
});

test('inputs of unequal length and rate: one stereo AAC track, each channel its own input', (t) => {
  const dir = tempDir(t);
  const left = speech(dir, 'mic.wav', { padBefore: 0.5, padAfter: 1.5 });
  // The system side: another voice (the same sentence lower and earlier), in stereo at 44.1 kHz, shorter.
  const right = path.join(dir, 'system.m4a');
  tool('sox', ['-D', left.path, '-r', '44100', '-c', '2', path.join(dir, 'system.wav'), 'trim', '0.3', '2', 'pitch',
    '-500']);
  ffmpeg('-i', path.join(dir, 'system.wav'), '-c:a', 'aac', right);
  const out = path.join(dir, 'out.m4a');
  const r = stereo(t, [left.path, right, '-o', out]);
  assert.strictEqual(r.status, 0, r.stderr);
  assert.deepStrictEqual(r.lines, SUCCESS);

  const { streams, format } = probe(out);
  assert.strictEqual(streams.length, 1);
  assert.strictEqual(streams[0].codec_name, 'aac');
  assert.strictEqual(streams[0].profile, 'LC');
  assert.strictEqual(streams[0].channels, 2);
  assert.strictEqual(Number(streams[0].sample_rate), 16000, 'the first input\'s rate');
  const longer = left.speechEnd + 1.5;
  assert.ok(Math.abs(Number(format.duration) - longer) <= 1024 / 16000, `duration ${format.duration}`);

  const ch1 = samples(out, { channel: 1 });
  const ch2 = samples(out, { channel: 2 });
  const mic = samples(left.path);
  const system = samples(path.join(dir, 'system.wav'));
  assert.ok(correlation(ch1, mic) > 0.9, `channel 1 against the first input: ${correlation(ch1, mic)}`);
  assert.ok(correlation(ch2, system) > 0.9, `channel 2 against the second: ${correlation(ch2, system)}`);
  assert.ok(correlation(ch1, system) < 0.5 && correlation(ch2, mic) < 0.5, 'the channels are not swapped or mixed');
  // The shorter input ends in silence.
  const tail = ch2.subarray(Math.round(2.2 * 16000));
  assert.ok(tail.length > 16000 && tail.every((v) => Math.abs(v) < 0.01), 'silence after the second input');
});

// A recorder's chunk whose header was never finished (data size 0) is read with all its audio, and
// the stereo file is as long as the longer input, to the frame.
test('an unfinished chunk is read whole; the file is as long as the longer input', (t) => {
  const dir = tempDir(t);
  const left = tone(dir, 'left.wav', { seconds: 1.5 });
  const unfinished = fs.readFileSync(tone(dir, 'right.wav', { seconds: 2, frequency: 1000 }));
  unfinished.writeUInt32LE(0, unfinished.indexOf('data') + 4);
  fs.writeFileSync(path.join(dir, 'right.wav'), unfinished);
  const out = path.join(dir, 'out.m4a');
  const r = stereo(t, [left, path.join(dir, 'right.wav'), '-o', out]);
  assert.deepStrictEqual(r.lines, SUCCESS);
  const [stream] = probe(out).streams;
  assert.deepStrictEqual([Number(stream.duration_ts), Number(stream.sample_rate)], [32000, 16000]);
  assert.ok(rmsDb(samples(out, { channel: 2 }).subarray(24000, 32000)) > -20, 'the right channel\'s last half second');
});

test('each input is scaled to a peak of 0.9, at most tenfold, with one gain for all its channels', (t) => {
  const dir = tempDir(t);
  const right = tone(dir, 'right.wav', { peak: 0.9, frequency: 1000 });
  // Channel 1 at 0.2, channel 2 at 0.45: the gain is 2 for both, not 4.5.
  const stereoInput = tone(dir, 'stereo.wav', { peak: [0.2, 0.45] });
  const cases = [
    { name: 'half.wav', input: tone(dir, 'half.wav', { peak: 0.45 }), gainDb: 20 * Math.log10(2) },
    { name: 'full.wav', input: tone(dir, 'full.wav', { peak: 1.0 }), gainDb: 20 * Math.log10(0.9) },
    { name: 'faint.wav', input: tone(dir, 'faint.wav', { peak: 0.00008 }), gainDb: 20, warning: true },
    { name: 'stereo.wav', input: stereoInput, gainDb: 20 * Math.log10(2), channels: 2 },
  ];
  for (const c of cases) {
    const out = path.join(dir, `${c.name}.m4a`);
    const r = stereo(t, [c.input, right, '-o', out]);
    assert.strictEqual(r.status, 0, r.stderr);
    assert.deepStrictEqual(r.lines, [...(c.warning ? [WARNING] : []), ...SUCCESS], c.name);
    // The output channel holds the input's channels averaged.
    const first = samples(c.input, { channel: 1 });
    const second = c.channels === 2 ? samples(c.input, { channel: 2 }) : null;
    const before = rmsDb(second ? first.map((v, i) => (v + second[i]) / 2) : first);
    const after = rmsDb(samples(out, { channel: 1 }));
    assert.ok(Math.abs(after - before - c.gainDb) <= 0.5, `${c.name}: ${before} dB became ${after} dB`);
    assert.ok(Math.abs(rmsDb(samples(out, { channel: 2 })) - rmsDb(samples(right))) <= 0.5, `${c.name}: channel 2`);
  }

  const silent = tone(dir, 'silent.wav', { peak: 0 });
  const out = path.join(dir, 'silent.m4a');
  const r = stereo(t, [right, silent, '-o', out]);
  assert.deepStrictEqual(r.lines, [SUCCESS[0], WARNING, ...SUCCESS.slice(1)]);
  assert.ok(samples(out, { channel: 2 }).every((v) => v === 0), 'silence stays silence');
});

test('a left input missing or without audio: both error lines, the right input never read, nothing left', (t) => {
  const dir = tempDir(t);
  const right = tone(dir, 'right.wav');
  const video = path.join(dir, 'video.m4a');
  ffmpeg('-f', 'lavfi', '-i', 'testsrc=duration=1:size=64x48:rate=10', '-c:v', 'mpeg4', '-f', 'mp4', video);
  // Reading a file moves its access time on from one set in the past (where the file system keeps
  // access times at all: a run that reads it shows whether it does).
  const past = new Date('2001-01-01T00:00:00Z');
  const probeFile = tone(dir, 'probe.wav');
  fs.utimesSync(probeFile, past, new Date());
  stereo(t, [probeFile, probeFile, '-o', path.join(dir, 'probe.m4a')]);
  const timesKept = fs.statSync(probeFile).atimeMs !== past.getTime();
  fs.rmSync(path.join(dir, 'probe.m4a'));

  for (const [left, why] of [[path.join(dir, 'missing.wav'), /No such file or directory/],
    [video, /no audio track/]]) {
    fs.utimesSync(right, past, new Date());
    const r = stereo(t, [left, right, '-o', path.join(dir, 'out.m4a')]);
    assert.strictEqual(r.status, 0);
    assert.strictEqual(r.lines.length, 2, r.stdout);
    assert.ok(r.lines[0].startsWith(`Error during normalization: Could not open ${left}: `), r.lines[0]);
    assert.match(r.lines[0], why);
    assert.strictEqual(r.lines[1], `Error: ${r.lines[0].slice('Error during normalization: '.length)}`);
    if (timesKept) assert.strictEqual(fs.statSync(right).atimeMs, past.getTime(), 'the right input was read');
  }
  assert.deepStrictEqual(folderNames(dir), ['probe.wav', 'right.wav', 'video.m4a']);
});

test('an existing output is replaced; a folder at the output path is left alone', (t) => {
  const dir = tempDir(t);
  const left = tone(dir, 'left.wav');
  const right = tone(dir, 'right.wav', { frequency: 1000 });
  const out = path.join(dir, 'out.m4a');
  fs.writeFileSync(out, 'an old file');
  let r = stereo(t, [left, right, '-o', out]);
  assert.deepStrictEqual(r.lines, SUCCESS);
  assert.strictEqual(probe(out).streams[0].channels, 2);

  const folder = path.join(dir, 'folder.m4a');
  fs.mkdirSync(folder);
  fs.writeFileSync(path.join(folder, 'keep.txt'), 'keep me');
  r = stereo(t, [left, right, '-o', folder]);
  assert.strictEqual(r.status, 0);
  assert.strictEqual(r.lines.length, 1, r.stdout);
  assert.match(r.lines[0], /^Error: .*folder\.m4a.*not a regular file/);
  assert.strictEqual(fs.readFileSync(path.join(folder, 'keep.txt'), 'utf8'), 'keep me');
  assert.deepStrictEqual(folderNames(dir), ['folder.m4a', 'left.wav', 'out.m4a', 'right.wav']);
});

test('a symbolic link at the output path, dangling or not, is refused and left as it is', (t) => {
  const dir = tempDir(t);
  const left = tone(dir, 'left.wav');
  const right = tone(dir, 'right.wav', { frequency: 1000 });
  fs.writeFileSync(path.join(dir, 'target.m4a'), 'not to be touched');
  for (const [name, target] of [['linked.m4a', 'target.m4a'], ['dangling.m4a', 'missing.m4a']]) {
    const link = path.join(dir, name);
    fs.symlinkSync(target, link);
    const r = stereo(t, [left, right, '-o', link]);
    assert.strictEqual(r.status, 0, name);
    assert.deepStrictEqual(r.lines, [`Error: ${link} exists and is not a regular file`], name);
    assert.strictEqual(fs.readlinkSync(link), target, name);
  }
  assert.strictEqual(fs.readFileSync(path.join(dir, 'target.m4a'), 'utf8'), 'not to be touched');
  assert.deepStrictEqual(folderNames(dir), ['dangling.m4a', 'left.wav', 'linked.m4a', 'right.wav', 'target.m4a']);
});

test('an export that fails keeps the earlier output', (t) => {
  const dir = tempDir(t);
  const disk = smallDisk(t, 256 * 1024);
  const out = path.join(disk.dir, 'out.m4a');
  // A short first run fits; the long second one does not.
  let r = stereo(t, [tone(dir, 'a.wav', { seconds: 1 }), tone(dir, 'b.wav', { seconds: 1 }), '-o', out],
    { env: disk.env });
  assert.deepStrictEqual(r.lines, SUCCESS);
  const earlier = fs.readFileSync(out);
  r = stereo(t, [tone(dir, 'long-a.wav', { seconds: 60 }), tone(dir, 'long-b.wav', { seconds: 60, frequency: 1000 }),
    '-o', out], { env: disk.env });
  assert.strictEqual(r.status, 0);
  assert.deepStrictEqual(r.lines.slice(0, 6), [...SUCCESS.slice(0, 5), 'Failed to create stereo M4A file.']);
  assert.match(r.lines[6], /^Error: .*No space left on device/);
  assert.strictEqual(r.lines.length, 7);
  assert.ok(fs.readFileSync(out).equals(earlier), 'the earlier output is unchanged');
  assert.deepStrictEqual(folderNames(disk.dir), ['out.m4a']);
});

test('inputs that hold less than they promise, or no audio at all, make no file', (t) => {
  const dir = tempDir(t);
  const right = tone(dir, 'right.wav');
  const cut = truncated(tone(dir, 'whole.wav', { seconds: 4 }), path.join(dir, 'cut.wav'), 0.5);
  let r = stereo(t, [cut, right, '-o', path.join(dir, 'out.m4a')]);
  assert.strictEqual(r.status, 0);
  assert.strictEqual(r.lines.length, 2, r.stdout);
  assert.match(r.lines[0], new RegExp(`^Error during normalization: Could not read ${cut}: the WAV file is cut short`));
  assert.strictEqual(r.lines[1], `Error: ${r.lines[0].slice('Error during normalization: '.length)}`);

  // Two recordings without a frame: an M4A file needs audio.
  const empty = path.join(dir, 'empty.wav');
  ffmpeg('-f', 'lavfi', '-i', 'anullsrc=r=16000:cl=mono', '-t', '0', '-c:a', 'pcm_s16le', empty);
  r = stereo(t, [empty, empty, '-o', path.join(dir, 'out.m4a')]);
  assert.strictEqual(r.status, 0);
  assert.deepStrictEqual(r.lines.slice(0, -2),
    [WARNING, 'Normalization complete.', WARNING, ...SUCCESS.slice(1, 5)]);
  assert.strictEqual(r.lines.at(-2), 'Failed to create stereo M4A file.');
  assert.match(r.lines.at(-1), /^Error: .*no audio/);
  assert.deepStrictEqual(folderNames(dir), ['cut.wav', 'empty.wav', 'right.wav', 'whole.wav']);
});

// Any name the file system takes works for the output: the hidden names beside it give way.
test('an output with a name of 255 bytes', (t) => {
  const dir = tempDir(t);
  const left = tone(dir, 'left.wav');
  const right = tone(dir, 'right.wav', { frequency: 1000 });
  for (const name of [`${'a'.repeat(251)}.m4a`, `${'\u00e9'.repeat(125)}b.m4a`]) {
    assert.strictEqual(Buffer.byteLength(name), 255);
    const r = stereo(t, [left, right, '-o', path.join(dir, name)]);
    assert.deepStrictEqual(r.lines, SUCCESS);
    assert.strictEqual(probe(path.join(dir, name)).streams[0].channels, 2);
    fs.rmSync(path.join(dir, name));
  }
  assert.deepStrictEqual(folderNames(dir), ['left.wav', 'right.wav']);
});

// Output paths just short of the longest a path may be (4,095 bytes): the hidden files beside the
// output give way, as they do for the file's name.
test('an output path of up to 4,064 bytes', (t) => {
  const dir = tempDir(t);
  const left = tone(dir, 'left.wav', { seconds: 0.5 });
  const right = tone(dir, 'right.wav', { seconds: 0.5, frequency: 1000 });
  let deep = dir;
  while (Buffer.byteLength(deep) < 4064 - 300) deep = path.join(deep, 'd'.repeat(200));
  fs.mkdirSync(deep, { recursive: true });
  for (const length of [4055, 4064]) {
    const folder = path.join(deep, 'e'.repeat(length - Buffer.byteLength(deep) - 1 - 'out.m4a'.length - 1));
    fs.mkdirSync(folder);
    const out = path.join(folder, 'out.m4a');
    assert.strictEqual(Buffer.byteLength(out), length);
    const r = stereo(t, [left, right, '-o', out]);
    assert.deepStrictEqual(r.lines, SUCCESS, String(length));
    assert.deepStrictEqual(fs.readdirSync(folder), ['out.m4a'], String(length));
  }
});

// SIGINT or SIGTERM while the second input is normalised, or while the export runs: the tool ends
// by that signal, its private folder and the hidden export file gone, no output made.
test('a signal ends the run with its temporary files removed', async (t) => {
  const dir = tempDir(t);
  // Long enough that each step is still under way when the signal comes.
  const long = path.join(dir, 'long.wav');
  tool('sox', ['-n', '-r', '48000', '-c', '1', '-b', '16', long, 'synth', '600', 'pinknoise', 'vol', '0.3']);
  for (const [step, line, count] of [['normalising', /^Normalization complete\.$/, 1],
    ['exporting', /^Exporting stereo M4A file\.\.\.$/, 1]]) {
    for (const signal of ['SIGINT', 'SIGTERM']) {
      const out = tempDir(t);
      const tmp = tempDir(t);
      const run = startProgram(programPath('norva-createStereoM4A'), [long, long, '-o', path.join(out, 'out.m4a')],
        { env: { ...process.env, TMPDIR: tmp } });
      await run.waitFor(line, count);
      const end = await run.stop(signal);
      assert.strictEqual(end.signal, signal, `${step}: ${end.lines.join('\n')}${end.stderr}`);
      assert.deepStrictEqual(fs.readdirSync(tmp), [], `${step} ${signal}: the private folder`);
      assert.deepStrictEqual(fs.readdirSync(out), [], `${step} ${signal}: beside the output`);
    }
  }
});
