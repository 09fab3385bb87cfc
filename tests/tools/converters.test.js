'use strict';
// norva-convertM4A2WAV, norva-convertMP32WAV and norva-convertWAV2M4A: one result line, status 0
// after a conversion and 1 otherwise, and a new file beside the input only when it is whole.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const {
  tempDir, runTool, tool, ffmpeg, speech, probe, garbage, truncated, samples, rmsDb, smallDisk,
} = require('./fixtures');
const { writeWav } = require('../audio_engine/wav');
const { programPath } = require('../support/paths');
const { startProgram } = require('../support/line_program');

const MP3_PROGRESS = ['convertMP3ToWAV', 'convertMP3ToWAV do', 'convertMP3ToWAV before startReading'];

function convert(name, args, cwd, env) {
  const r = runTool(name, args, { cwd, env });
  return { ...r, lines: r.stdout.split('\n').slice(0, -1) };
}

// Speech in stereo at 44.1 kHz, as M4A and as MP3 (and the WAV they were made from).
function compressedSpeech(dir) {
  const source = speech(dir, 'source.wav', { rate: 44100, channels: 2, padBefore: 0.5, padAfter: 0.5 });
  const m4a = path.join(dir, 'talk.m4a');
  const mp3 = path.join(dir, 'talk.mp3');
  ffmpeg('-i', source.path, '-c:a', 'aac', '-b:a', '128k', m4a);
  ffmpeg('-i', source.path, '-c:a', 'libmp3lame', '-b:a', '128k', mp3);
  return { source, m4a, mp3 };
}

// The output is 16 kHz mono 16-bit PCM, as long and as loud as ffmpeg's own decoding of the input.
function assertWavLike(output, input) {
  const { streams } = probe(output);
  assert.strictEqual(streams.length, 1);
  assert.strictEqual(streams[0].codec_name, 'pcm_s16le');
  assert.strictEqual(Number(streams[0].sample_rate), 16000);
  assert.strictEqual(streams[0].channels, 1);
  const ours = samples(output);
  const reference = samples(input);
  assert.ok(Math.abs(ours.length - reference.length) <= 1024, `${ours.length} frames against ${reference.length}`);
  assert.ok(Math.abs(rmsDb(ours) - rmsDb(reference)) <= 0.5, `${rmsDb(ours)} dB against ${rmsDb(reference)} dB`);
}

test('arguments and suffixes: the usage and suffix lines with status 1, and no file', (t) => {
  const cwd = tempDir(t);
  const cases = [
    ['norva-convertM4A2WAV', [], 'Usage: ./convertaudio in.m4a'],
    ['norva-convertM4A2WAV', ['a.m4a', 'b.m4a'], 'Usage: ./convertaudio in.m4a'],
    ['norva-convertM4A2WAV', ['a.wav'], 'Error: Input file must be an M4A file.'],
    ['norva-convertM4A2WAV', ['a.m4a.mp3'], 'Error: Input file must be an M4A file.'],
    ['norva-convertMP32WAV', [], 'Usage: ./convertaudio in.mp3'],
    ['norva-convertMP32WAV', ['a.m4a'], 'Error: Input file must be an MP3 file.'],
    ['norva-convertWAV2M4A', [], 'Usage: ./convertaudio in.wav'],
    ['norva-convertWAV2M4A', ['a.wav', 'b.wav'], 'Usage: ./convertaudio in.wav'],
    ['norva-convertWAV2M4A', ['a.m4a'], 'Error: Input file must be a WAV file.'],
  ];
  for (const [name, args, line] of cases) {
    const r = convert(name, args, cwd);
    assert.strictEqual(r.status, 1, `${name} ${args}`);
    assert.strictEqual(r.stdout, `${line}\n`, `${name} ${args}`);
  }
  assert.deepStrictEqual(fs.readdirSync(cwd), []);
});

test('the output lies beside the input with its last four characters replaced, in any case', (t) => {
  const dir = tempDir(t);
  const { source, m4a, mp3 } = compressedSpeech(dir);
  const cases = [
    ['norva-convertM4A2WAV', m4a, 'Talk.M4A', 'Talk.wav'],
    ['norva-convertM4A2WAV', m4a, '.m4a', '.wav'],
    ['norva-convertMP32WAV', mp3, 'Song.Mp3', 'Song.wav'],
    ['norva-convertWAV2M4A', source.path, 'Rec.WAV', 'Rec.m4a'],
    ['norva-convertWAV2M4A', source.path, '.wav', '.m4a'],
  ];
  for (const [name, from, input, output] of cases) {
    const cwd = tempDir(t);
    fs.copyFileSync(from, path.join(cwd, input));
    const r = convert(name, [input], cwd);
    assert.strictEqual(r.status, 0, `${name} ${input}: ${r.stdout}${r.stderr}`);
    assert.strictEqual(r.lines.at(-1), `File converted successfully to ${output}`);
    assert.deepStrictEqual(fs.readdirSync(cwd).sort(), [input, output].sort());
  }
});

test('stereo 44.1 kHz M4A and MP3 become 16 kHz mono 16-bit WAV files of the same length and level', (t) => {
  const dir = tempDir(t);
  const { m4a, mp3 } = compressedSpeech(dir);
  let r = convert('norva-convertM4A2WAV', [m4a]);
  assert.strictEqual(r.status, 0, r.stderr);
  assert.deepStrictEqual(r.lines, [`File converted successfully to ${path.join(dir, 'talk.wav')}`]);
  assertWavLike(path.join(dir, 'talk.wav'), m4a);
  fs.renameSync(path.join(dir, 'talk.wav'), path.join(dir, 'from-m4a.wav'));
  // Arguments after the first are not looked at.
  r = convert('norva-convertMP32WAV', [mp3, 'ignored']);
  assert.strictEqual(r.status, 0, r.stderr);
  assert.deepStrictEqual(r.lines, [...MP3_PROGRESS, `File converted successfully to ${path.join(dir, 'talk.wav')}`]);
  assertWavLike(path.join(dir, 'talk.wav'), mp3);
});

test('an MP3 with cover art and an M4A with a video track convert their audio', (t) => {
  const dir = tempDir(t);
  const { source } = compressedSpeech(dir);
  const cover = path.join(dir, 'cover.jpg');
  ffmpeg('-f', 'lavfi', '-i', 'color=blue:size=64x64', '-frames:v', '1', cover);
  const song = path.join(dir, 'song.mp3');
  ffmpeg('-i', source.path, '-i', cover, '-map', '0:a', '-map', '1:v', '-c:a', 'libmp3lame', '-c:v', 'copy',
    '-id3v2_version', '3', '-disposition:v', 'attached_pic', song);
  const movie = path.join(dir, 'movie.m4a');
  ffmpeg('-f', 'lavfi', '-i', 'testsrc=size=64x48:rate=10', '-i', source.path, '-map', '0:v', '-map', '1:a',
    '-shortest', '-c:v', 'mpeg4', '-c:a', 'aac', movie);
  assert.deepStrictEqual(probe(movie).streams.map((s) => s.codec_type), ['video', 'audio']);
  for (const [name, input] of [['norva-convertMP32WAV', song], ['norva-convertM4A2WAV', movie]]) {
    const r = convert(name, [input]);
    assert.strictEqual(r.status, 0, `${name}: ${r.stdout}${r.stderr}`);
    const output = input.replace(/\.\w+$/, '.wav');
    assert.strictEqual(r.lines.at(-1), `File converted successfully to ${output}`);
    assertWavLike(output, input);
  }
});

// A copy of `file` whose 4-byte field `at` bytes into the first `atom` box holds `value`.
function damaged(file, out, atom, at, value) {
  const bytes = fs.readFileSync(file);
  const box = bytes.indexOf(atom);
  assert.ok(box > 0, `${atom} in ${file}`);
  bytes.writeUInt32BE(value, box + at);
  fs.writeFileSync(out, bytes);
  return out;
}

test('cut and garbage inputs fail with the error, status 1, no output and no temporary file', (t) => {
  const dir = tempDir(t);
  const { source, m4a, mp3 } = compressedSpeech(dir);
  const streamable = path.join(dir, 'streamable.m4a');
  ffmpeg('-i', source.path, '-c:a', 'aac', '-movflags', '+faststart', streamable);
  const cases = [
    ['norva-convertM4A2WAV', (to) => truncated(m4a, to, 0.6), 'cut.m4a'],
    ['norva-convertM4A2WAV', (to) => truncated(streamable, to, 0.6), 'cut-streamable.m4a'],
    ['norva-convertMP32WAV', (to) => truncated(mp3, to, 0.6), 'cut.mp3'],
    // The header still says how long the data were.
    ['norva-convertWAV2M4A', (to) => truncated(source.path, to, 0.5), 'cut.wav'],
    // Sample tables that leave nothing to decode: a uniform sample size of 0x7fffffff, no time.
    ['norva-convertM4A2WAV', (to) => damaged(m4a, to, 'stsz', 8, 0x7fffffff), 'sizes.m4a'],
    ['norva-convertM4A2WAV', (to) => damaged(m4a, to, 'stts', 8, 0), 'times.m4a'],
    ['norva-convertM4A2WAV', (to) => fs.writeFileSync(to, garbage(30000)), 'junk.m4a'],
    ['norva-convertMP32WAV', (to) => fs.writeFileSync(to, garbage(30000)), 'junk.mp3'],
    ['norva-convertWAV2M4A', (to) => fs.writeFileSync(to, garbage(30000)), 'junk.wav'],
    // No audio track at all, and one in an encoding the reader cannot start on.
    ['norva-convertM4A2WAV', (to) => ffmpeg('-f', 'lavfi', '-i', 'testsrc=duration=1:size=64x48:rate=10', '-c:v',
      'mpeg4', '-f', 'mp4', to), 'video.m4a'],
    ['norva-convertM4A2WAV', (to) => ffmpeg('-i', source.path, '-c:a', 'alac', to), 'alac.m4a'],
  ];
  for (const [name, make, input] of cases) {
    const cwd = tempDir(t);
    make(path.join(cwd, input));
    const r = convert(name, [input], cwd);
    assert.strictEqual(r.status, 1, `${input}: ${r.stdout}`);
    assert.match(r.lines.at(-1), /^Error converting file: Optional\(Error Domain=\S+ Code=-?\d+ ".+"\)$/, input);
    assert.deepStrictEqual(fs.readdirSync(cwd), [input], `${input}: nothing but the input`);
  }
});

test('an existing output is never replaced', (t) => {
  const dir = tempDir(t);
  const { source, m4a, mp3 } = compressedSpeech(dir);
  for (const [name, input, output] of [['norva-convertM4A2WAV', m4a, 'talk.wav'],
    ['norva-convertMP32WAV', mp3, 'talk.wav'], ['norva-convertWAV2M4A', source.path, 'source.m4a']]) {
    const taken = path.join(dir, output);
    fs.writeFileSync(taken, 'keep me');
    const r = convert(name, [input]);
    assert.strictEqual(r.status, 1, name);
    assert.match(r.lines.at(-1), /^Error converting file: Optional\(.*already exists.*\)$/, name);
    assert.strictEqual(fs.readFileSync(taken, 'utf8'), 'keep me', name);
    fs.rmSync(taken);
  }
  assert.deepStrictEqual(fs.readdirSync(dir).filter((n) => n.startsWith('.')), []);
});

test('a disk that fills up fails the conversion instead of leaving it waiting, and leaves no file', (t) => {
  const dir = tempDir(t);
  const source = speech(dir, 'long.wav', { padBefore: 0, padAfter: 28 });
  const disk = smallDisk(t, 512 * 1024);
  const input = path.join(disk.dir, 'long.m4a');
  ffmpeg('-i', source.path, '-c:a', 'aac', '-b:a', '32k', input);
  const r = convert('norva-convertM4A2WAV', [input], undefined, disk.env);
  assert.strictEqual(r.status, 1, r.stdout);
  assert.match(r.lines.at(-1), /^Error converting file: Optional\(.*No space left on device.*\)$/);
  assert.deepStrictEqual(fs.readdirSync(disk.dir), ['long.m4a']);
});

test('WAV to M4A and back keeps the length and the level', (t) => {
  const dir = tempDir(t);
  const original = speech(dir, 'rec.wav', { padBefore: 0.7, padAfter: 0.4 });
  let r = convert('norva-convertWAV2M4A', [original.path]);
  assert.strictEqual(r.status, 0, r.stderr);
  assert.deepStrictEqual(r.lines, [`File converted successfully to ${path.join(dir, 'rec.m4a')}`]);
  const { streams } = probe(path.join(dir, 'rec.m4a'));
  assert.deepStrictEqual(streams.map((s) => [s.codec_name, s.profile, Number(s.sample_rate), s.channels]),
    [['aac', 'LC', 16000, 1]]);
  fs.renameSync(path.join(dir, 'rec.m4a'), path.join(dir, 'back.m4a'));
  r = convert('norva-convertM4A2WAV', [path.join(dir, 'back.m4a')]);
  assert.strictEqual(r.status, 0, r.stderr);
  const back = samples(path.join(dir, 'back.wav'));
  const before = samples(original.path);
  assert.ok(Math.abs(back.length - before.length) <= 1024, `${back.length} frames against ${before.length}`);
  assert.ok(Math.abs(rmsDb(back) - rmsDb(before)) <= 0.5, `${rmsDb(back)} dB against ${rmsDb(before)} dB`);
});

// An M4A file needs audio: a WAV file of no frame, or of too few at its rate to make one at the
// output's, gives no file instead of one without an audio track.
test('a WAV file without audio gives the error, status 1 and no file', (t) => {
  const cases = [['header only', 16000, 0], ['8.4 MHz', 8400000, 100], ['16.7 MHz', 16700000, 300]];
  for (const [label, rate, frames] of cases) {
    const cwd = tempDir(t);
    writeWav(path.join(cwd, 'in.wav'), { rate, channels: 1, data: Buffer.alloc(frames * 2, 1) });
    const r = convert('norva-convertWAV2M4A', ['in.wav'], cwd);
    assert.strictEqual(r.status, 1, `${label}: ${r.stdout}`);
    assert.match(r.lines.at(-1), /^Error converting file: Optional\(.+\)$/, label);
    assert.deepStrictEqual(fs.readdirSync(cwd), ['in.wav'], label);
  }
});

// What the WAV to M4A converter writes, down to a single frame, the M4A to WAV converter reads back
// to the frame.
test('the shortest M4A files the converter writes read back', (t) => {
  for (const frames of [1, 30, 1025]) {
    const cwd = tempDir(t);
    const data = Buffer.alloc(frames * 2);
    for (let i = 0; i < frames; i++) data.writeInt16LE(Math.round(8000 * Math.sin(i / 3)), i * 2);
    writeWav(path.join(cwd, 'short.wav'), { rate: 16000, channels: 1, data });
    let r = convert('norva-convertWAV2M4A', ['short.wav'], cwd);
    assert.strictEqual(r.status, 0, `${frames}: ${r.stdout}`);
    fs.renameSync(path.join(cwd, 'short.wav'), path.join(cwd, 'original.wav'));
    r = convert('norva-convertM4A2WAV', ['short.m4a'], cwd);
    assert.strictEqual(r.status, 0, `${frames}: ${r.stdout}`);
    const back = probe(path.join(cwd, 'short.wav')).streams[0];
    assert.strictEqual(Number(back.duration_ts), frames);
  }
});

// A WAV file whose data end inside a frame, or whose header a recorder never finished (data size 0),
// converts as the whole frames it holds.
test('data ending inside a frame, or a header never finished, convert their whole frames', (t) => {
  const stereo = Buffer.alloc(1000 * 4 + 3);
  for (let i = 0; i < 2000; i++) stereo.writeInt16LE(Math.round(8000 * Math.sin(i / 5)), i * 2);
  const cases = [
    ['partial frame', { rate: 16000, channels: 2, data: stereo }],
    ['unfinished', { rate: 16000, channels: 2, data: stereo.subarray(0, 4000), declared: 0 }],
  ];
  for (const [label, wav] of cases) {
    const cwd = tempDir(t);
    writeWav(path.join(cwd, 'in.wav'), wav);
    const r = convert('norva-convertWAV2M4A', ['in.wav'], cwd);
    assert.strictEqual(r.status, 0, `${label}: ${r.stdout}`);
    const [stream] = probe(path.join(cwd, 'in.m4a')).streams;
    assert.deepStrictEqual([Number(stream.duration_ts), stream.channels], [1000, 2], label);
  }
});

// Any name the file system takes works for the output: the hidden name beside it gives way.
test('outputs with names of 255 bytes', (t) => {
  const dir = tempDir(t);
  const { source, m4a, mp3 } = compressedSpeech(dir);
  for (const stem of ['a'.repeat(251), `${'\u00e9'.repeat(125)}b`]) {
    assert.strictEqual(Buffer.byteLength(`${stem}.wav`), 255);
    for (const [name, from, suffix, output] of [['norva-convertM4A2WAV', m4a, '.m4a', '.wav'],
      ['norva-convertMP32WAV', mp3, '.mp3', '.wav'], ['norva-convertWAV2M4A', source.path, '.wav', '.m4a']]) {
      const cwd = tempDir(t);
      fs.copyFileSync(from, path.join(cwd, stem + suffix));
      const r = convert(name, [stem + suffix], cwd);
      assert.strictEqual(r.status, 0, `${name}: ${r.stdout}`);
      assert.strictEqual(r.lines.at(-1), `File converted successfully to ${stem}${output}`);
      assert.deepStrictEqual(fs.readdirSync(cwd).sort(), [stem + suffix, stem + output].sort());
    }
  }
});

// A conversion stopped by SIGINT or SIGTERM once its hidden file is there ends by that signal, the
// hidden file gone and no output made.
test('a signal ends a conversion with its hidden file removed', async (t) => {
  const dir = tempDir(t);
  // Twenty minutes, so that the conversion is still under way when the signal comes.
  const long = path.join(dir, 'long.wav');
  tool('sox', ['-n', '-r', '16000', '-c', '1', '-b', '16', long, 'synth', '1200', 'pinknoise', 'vol', '0.3']);
  ffmpeg('-i', long, '-c:a', 'aac', '-b:a', '32k', path.join(dir, 'long.m4a'));
  ffmpeg('-i', long, '-c:a', 'libmp3lame', '-b:a', '32k', path.join(dir, 'long.mp3'));
  for (const [name, input] of [['norva-convertM4A2WAV', 'long.m4a'], ['norva-convertMP32WAV', 'long.mp3'],
    ['norva-convertWAV2M4A', 'long.wav']]) {
    for (const signal of ['SIGINT', 'SIGTERM']) {
      const cwd = tempDir(t);
      fs.copyFileSync(path.join(dir, input), path.join(cwd, input));
      const run = startProgram(programPath(name), [input], { cwd, env: process.env });
      await run.until(() => fs.readdirSync(cwd).some((n) => n.startsWith('.')), 'the hidden file');
      const end = await run.stop(signal);
      assert.strictEqual(end.signal, signal, `${name}: ${end.lines.join('\n')}${end.stderr}`);
      assert.deepStrictEqual(fs.readdirSync(cwd), [input], `${name} ${signal}`);
    }
  }
});
