'use strict';
// Jobs that run out of disk: exit 251 (250 for another write error), a report with the path, and
// no partial file where the output was to be, for both kinds of small disk (a tmpfs, and where
// mounting is refused the test preload's write budget).
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { tempDir, runEngine, readAllEvents, smallDisk } = require('./support');
const { constantWav } = require('./wav');

const inputs = tempDir();
const at = (name) => path.join(inputs, name);
// 10 s of 16 kHz mono: 320 kB as WAV, far more than the 64 kB disk holds.
execFileSync('sox', ['-n', '-r', '16000', '-c', '1', '-b', '16', at('long.wav'), 'synth', '10', 'pinknoise',
  'vol', '0.3']);
execFileSync('ffmpeg', ['-nostdin', '-v', 'error', '-i', at('long.wav'), '-c:a', 'aac', at('long.m4a')]);
const chunk = at('1700000000.0000000-1700000010.0000000-mic.wav');
fs.copyFileSync(at('long.wav'), chunk);
const diskBytes = 64 * 1024;

const jobs = {
  convert: (out) => ['--mode', 'convert', '--input', at('long.m4a'), '--input-type', 'm4a', '--output',
    path.join(out, 'long.wav'), '--output-type', 'wav', '--bits', '16', '--channels', '1', '--rate', '16000'],
  'mix-m4a': (out) => ['--mode', 'mix-m4a', '--input-type', 'wav', '--files', at('long.wav'), at('long.wav'),
    '--output', path.join(out, 'mix.m4a')],
  'wav-concat': (out) => ['--mode', 'wav-concat', '--concat-mode', 'timestamp', '--files', chunk, '--start-time',
    '1700000000000000', '--end-time', '1700000010000000', '--output', path.join(out, 'joined.wav')],
};

for (const kind of ['tmpfs', 'budget']) {
  test(`${kind}: a job that fills the disk ends with 251 and leaves nothing`, (t) => {
    for (const [mode, args] of Object.entries(jobs)) {
      const disk = smallDisk(diskBytes, kind);
      if (!disk) return t.skip(`no ${kind} here`);
      try {
        const run = runEngine(args(disk.dir), { env: disk.env });
        assert.strictEqual(run.status, 251, `${mode}\n${run.stdout}`);
        assert.deepStrictEqual(fs.readdirSync(disk.dir), [], mode);
        const full = readAllEvents(run.dataDir).filter((e) => e.message === 'Disk is full');
        assert.strictEqual(full.length, 1, mode);
        assert.strictEqual(path.dirname(full[0].extra.path), disk.dir, mode);
      } finally {
        disk.release();
      }
    }
  });

  test(`${kind}: split-wav keeps the pieces that fit and ends with the first failure`, (t) => {
    const disk = smallDisk(diskBytes, kind);
    if (!disk) return t.skip(`no ${kind} here`);
    try {
      const run = runEngine(['--mode', 'split-wav', '--input', at('long.wav'), '--output-dir', disk.dir,
        '--time-pairs', '0', '1000000', '1000000', '6000000'], { env: disk.env });
      assert.strictEqual(run.status, 251, run.stdout);
      // The first piece (32 kB) fits, the second (160 kB) does not.
      assert.deepStrictEqual(fs.readdirSync(disk.dir), ['0-1000000.wav']);
      assert.ok(run.messages.includes('Pipeline execution failed: time pair 1, status 512'));
    } finally {
      disk.release();
    }
  });
}

test('another write error ends the job with 250', (t) => {
  const disk = smallDisk(diskBytes, 'budget', { errno: 5 /* EIO */ });
  if (!disk) return t.skip('no write budget here');
  const run = runEngine(jobs.convert(disk.dir), { env: disk.env });
  assert.strictEqual(run.status, 250, run.stdout);
  assert.deepStrictEqual(fs.readdirSync(disk.dir), []);
  const events = readAllEvents(run.dataDir)
    .filter((e) => (e.message || '').startsWith('File I/O error, errno: '));
  assert.strictEqual(events.length, 1);
  assert.strictEqual(events[0].extra.errno, '5');
  assert.strictEqual(events[0].level, 'error');
});
