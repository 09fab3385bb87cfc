'use strict';
// Jobs that run out of disk: exit 251 (250 for another write error), one report of the failed
// write, and no partial file where the output was to be, for both kinds of small disk (a tmpfs,
// and where mounting is refused the test preload's write budget). A failure met while the job runs
// ends it with the exit table's row for it; one met only when the output is completed (the M4A
// writer's last flush) with the error's own line and its "Disk is full" report.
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
const DISK_FULL_ROW = '---------------------- Media pipeline failed: disk full ---------------------';
const IO_ERROR_ROW = '---------------------- Media pipeline failed: file I/O error ---------------------';

// The reports of a failed write: the exception the source that met it reported, or the report of
// the error that ended the run.
const writeFailures = (run, type, message) => readAllEvents(run.dataDir)
  .filter((e) => (e.exception?.values || []).some((v) => v.type.includes(type)) || e.message === message);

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
        assert.strictEqual(writeFailures(run, 'FileWriteDiskFullError', 'Disk is full').length, 1, mode);
        if (mode !== 'mix-m4a') assert.ok(run.messages.includes(DISK_FULL_ROW), `${mode}\n${run.stdout}`);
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
  assert.ok(run.messages.includes(IO_ERROR_ROW), run.stdout);
  const events = writeFailures(run, 'FileWriteIOError');
  assert.strictEqual(events.length, 1);
  assert.match(events[0].exception.values[0].value, /errno: 5 /);
  assert.strictEqual(events[0].level, 'error');
});

// Creating a file on a disk with no room left is a disk-full error, for an M4A output as for a WAV
// one.
for (const kind of ['tmpfs', 'budget']) {
  test(`${kind}: a disk that is full before the job starts ends it with 251`, (t) => {
    for (const [mode, args] of Object.entries(jobs)) {
      const disk = smallDisk(diskBytes, kind);
      if (!disk) return t.skip(`no ${kind} here`);
      try {
        const filler = path.join(disk.dir, 'filler');
        if (kind === 'tmpfs') {
          try {
            fs.writeFileSync(filler, Buffer.alloc(diskBytes * 2));
          } catch (e) {
            assert.strictEqual(e.code, 'ENOSPC');
          }
        } else {
          fs.writeFileSync(filler, '');
          disk.env.NORVA_WRITE_BUDGET_BYTES = '0';
        }
        const run = runEngine(args(disk.dir), { env: disk.env });
        assert.strictEqual(run.status, 251, `${mode}\n${run.stdout}`);
        assert.deepStrictEqual(fs.readdirSync(disk.dir), ['filler'], mode);
      } finally {
        disk.release();
      }
    }
  });
}
