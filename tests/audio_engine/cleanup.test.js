'use strict';
// "cleanup-sentry": the error-report folders of processes that are gone get the reporting SDK for a
// while; live, lock-less and odd folders are left alone, and the engine's own reporter is never
// running beside another.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync, execFileSync } = require('node:child_process');
const { engine, tempDir, runEngine, readAllEvents } = require('./support');

function instanceFolders(dataDir, locks) {
  const base = path.join(dataDir, 'sentry_native_audio');
  for (const [name, lock] of Object.entries(locks)) {
    const folder = path.join(base, name);
    fs.mkdirSync(folder, { recursive: true });
    if (lock === 'directory') fs.mkdirSync(path.join(folder, '.norva_lock'));
    else if (lock === 'fifo') execFileSync('mkfifo', [path.join(folder, '.norva_lock')]);
    else if (lock !== null) fs.writeFileSync(path.join(folder, '.norva_lock'), lock);
  }
  return (name) => path.join(base, name, '.norva_lock');
}

// The folders the reporting SDK was started on, in order (the stand-in logs each start on standard
// error with NORVA_SENTRY_DEBUG set): first the engine's own, then the clean-up's.
function startedDatabases(run) {
  const prefix = '[sentry] initialized with database ';
  return run.stderr.split('\n').filter((l) => l.startsWith(prefix))
    .map((l) => path.basename(l.slice(prefix.length).split(' (')[0]));
}

// Every entry under `root`, links not followed: a file's content, a link's target, '/' for a folder.
function snapshot(root) {
  const entries = {};
  for (const name of fs.readdirSync(root, { recursive: true })) {
    const entry = path.join(root, name);
    const info = fs.lstatSync(entry);
    if (info.isSymbolicLink()) entries[name] = `-> ${fs.readlinkSync(entry)}`;
    else entries[name] = info.isFile() ? fs.readFileSync(entry, 'utf8') : '/';
  }
  return entries;
}

// How to run the engine so that a folder of mode 000 cannot be entered, as for an ordinary user: as is
// for one, and for root without the capabilities that take it past permission bits. Null when that
// cannot be arranged here.
function withPermissionBitsHeld(blockedFolder) {
  if (process.getuid() !== 0) return { program: engine, args: (args) => args };
  const drop = ['--inh-caps=-dac_override,-dac_read_search', '--bounding-set=-dac_override,-dac_read_search'];
  const probe = spawnSync('setpriv', [...drop, 'ls', blockedFolder]);
  if (probe.error || probe.status === 0 || !/Permission denied/.test(probe.stderr)) return null;
  return { program: 'setpriv', args: (args) => [...drop, engine, ...args] };
}

test('stale folders are released one SDK at a time; live, lock-less and odd ones stay as they are', () => {
  const dataDir = path.join(tempDir(), 'data');
  const gone = () => String(spawnSync('true').pid);
  const lock = instanceFolders(dataDir, {
    dead1: gone(),
    dead2: gone(),
    live: String(process.pid),
    missing: null,
    directory: 'directory',
    // Opening it for reading would wait for a writer that never comes.
    fifo: 'fifo',
    garbage: 'not a pid',
  });
  const run = runEngine(['--mode', 'cleanup-sentry', '--user-email', 'me@example.com'],
    { dataDir, env: { NORVA_SENTRY_DEBUG: '1' } });
  assert.strictEqual(run.status, 0, run.stdout);
  assert.ok(run.messages.includes(`Performing Sentry cleanup in path: ${dataDir}`));
  assert.ok(run.messages.includes('Sentry cleanup completed.'));

  // The stand-in logs each start and each last close. The first start is the engine's own reporter,
  // on a folder nobody holds (which may be one of the stale ones); every other start is the
  // clean-up's, and none may come while another SDK still runs: the engine's later reports would
  // go into the stale folder.
  const sdk = run.stderr.split('\n').filter((l) => l.startsWith('[sentry] '));
  let running = 0;
  for (const line of sdk) {
    if (line.startsWith('[sentry] initialized')) assert.strictEqual(running++, 0, run.stderr);
    if (line === '[sentry] closed') running--;
  }
  assert.strictEqual(running, 0, run.stderr);
  const [own, ...cleaned] = startedDatabases(run);
  assert.ok(['dead1', 'dead2', 'missing', 'garbage'].includes(own), own);
  assert.deepStrictEqual(cleaned.sort(), ['dead1', 'dead2'].filter((f) => f !== own));

  assert.ok(!fs.existsSync(lock('dead1')));
  assert.ok(!fs.existsSync(lock('dead2')));
  assert.strictEqual(fs.readFileSync(lock('live'), 'utf8'), String(process.pid));
  assert.ok(fs.statSync(lock('directory')).isDirectory());
  assert.ok(fs.statSync(lock('fifo')).isFIFO());
  if (own !== 'garbage') assert.strictEqual(fs.readFileSync(lock('garbage'), 'utf8'), 'not a pid');
  if (own !== 'missing') assert.ok(!fs.existsSync(lock('missing')));
});

test('a symbolic link standing as a lock file is never followed, by the clean-up or the engine\'s own reporter', () => {
  const dir = tempDir();
  const dataDir = path.join(dir, 'data');
  const deadOwner = path.join(dir, 'dead-owner');
  const empty = path.join(dir, 'empty');
  const nowhere = path.join(dir, 'nowhere');
  const deadPid = String(spawnSync('true').pid);
  fs.writeFileSync(deadOwner, deadPid);
  fs.writeFileSync(empty, '');
  const targets = { toDeadOwner: deadOwner, toEmpty: empty, dangling: nowhere };
  const lock = instanceFolders(dataDir, { toDeadOwner: null, toEmpty: null, dangling: null });
  for (const [name, target] of Object.entries(targets)) fs.symlinkSync(target, lock(name));

  const run = runEngine(['--mode', 'cleanup-sentry'], { dataDir, env: { NORVA_SENTRY_DEBUG: '1' } });
  assert.strictEqual(run.status, 0, run.stdout);
  const started = startedDatabases(run);
  assert.strictEqual(started.length, 1, run.stderr);  // the engine's own, on a folder of its own
  for (const name of Object.keys(targets)) {
    assert.ok(!started.includes(name), run.stderr);
    assert.ok(fs.lstatSync(lock(name)).isSymbolicLink(), name);
  }
  assert.strictEqual(fs.readFileSync(deadOwner, 'utf8'), deadPid);
  assert.strictEqual(fs.readFileSync(empty, 'utf8'), '');
  assert.ok(!fs.existsSync(nowhere));
});

test('a folder the clean-up may not enter is skipped with a warning, and the stale folders after it are handled', (t) => {
  const dataDir = path.join(tempDir(), 'data');
  const gone = () => String(spawnSync('true').pid);
  const lock = instanceFolders(dataDir, { blocked: gone(), dead1: gone(), dead2: gone(), dead3: gone() });
  const blocked = path.dirname(lock('blocked'));
  fs.chmodSync(blocked, 0);
  let run;
  try {
    const runner = withPermissionBitsHeld(blocked);
    if (runner === null) {
      t.skip('a folder of mode 000 cannot be made to hold out here');
      return;
    }
    run = runEngine(runner.args(['--mode', 'cleanup-sentry']),
      { dataDir, program: runner.program, env: { NORVA_SENTRY_DEBUG: '1' } });
  } finally {
    fs.chmodSync(blocked, 0o755);
  }
  assert.strictEqual(run.status, 0, run.stdout);
  assert.ok(run.messages.includes('Sentry cleanup completed.'), run.stdout);
  assert.ok(run.lines.some((l) => l.level === 'WARNING' && l.message ===
    `Could not check existence of lock file: "${lock('blocked')}" - Permission denied. Skipping this instance.`),
  run.stdout);
  // The engine's own reporter took one stale folder at start-up and gave it back; the others all got
  // their SDK start.
  const [own, ...cleaned] = startedDatabases(run);
  assert.deepStrictEqual(cleaned.sort(), ['dead1', 'dead2', 'dead3'].filter((f) => f !== own));
  for (const name of ['dead1', 'dead2', 'dead3']) assert.ok(!fs.existsSync(lock(name)), name);
  assert.ok(fs.existsSync(lock('blocked')));
});

test('a report folder that is a symbolic link is never taken, written through or emptied', () => {
  const cases = [
    ['sentry_native_audio/reports', 'Instance folder is a symbolic link: "%s". Skipping this instance.'],
    ['sentry_native_audio', 'Error-report folder is a symbolic link: "%s". It is not used.'],
  ];
  for (const [linked, warning] of cases) {
    const dir = tempDir();
    const dataDir = path.join(dir, 'data');
    // Outside the data path: a folder a stale instance would leave, holding another one.
    const outside = path.join(dir, 'elsewhere');
    const deadPid = String(spawnSync('true').pid);
    fs.mkdirSync(path.join(outside, 'old'), { recursive: true });
    fs.writeFileSync(path.join(outside, '.norva_lock'), deadPid);
    fs.writeFileSync(path.join(outside, 'old', '.norva_lock'), deadPid);
    const link = path.join(dataDir, linked);
    fs.mkdirSync(path.dirname(link), { recursive: true });
    fs.symlinkSync(outside, link);
    const before = snapshot(outside);

    // A run that fails and reports it, then the clean-up.
    const failed = runEngine(['--mode', 'resample-wav'], { dataDir });
    assert.strictEqual(failed.status, 255, linked);
    const cleaned = runEngine(['--mode', 'cleanup-sentry'], { dataDir, env: { NORVA_SENTRY_DEBUG: '1' } });
    assert.strictEqual(cleaned.status, 0, cleaned.stdout);

    assert.deepStrictEqual(snapshot(outside), before, linked);
    assert.ok(fs.lstatSync(link).isSymbolicLink(), linked);
    for (const run of [failed, cleaned]) {
      assert.ok(run.lines.some((l) => l.level === 'WARNING' && l.message === warning.replace('%s', link)), run.stdout);
    }
    // Through a folder of its own, or with reporting off when there is none to be had.
    const events = readAllEvents(dataDir);
    assert.deepStrictEqual(events.map((e) => e.exception.values[0].value),
      linked === 'sentry_native_audio' ? [] : ['Unsupported mode specified.'], linked);
    assert.ok(!startedDatabases(cleaned).includes(path.basename(linked)), cleaned.stderr);
  }
});

test('--no-sentry skips the clean-up; a run without a data path is refused', () => {
  const dataDir = path.join(tempDir(), 'data');
  const lock = instanceFolders(dataDir, { dead: String(spawnSync('true').pid) });
  const skipped = runEngine(['--mode', 'cleanup-sentry', '--no-sentry', 'yes'], { dataDir });
  assert.strictEqual(skipped.status, 0);
  assert.ok(skipped.messages.includes('Sentry cleanup skipped \u2014 --no-sentry set'));
  assert.ok(fs.existsSync(lock('dead')));

  const cwd = tempDir();
  const refused = runEngine(['--mode', 'cleanup-sentry'], { cwd, noData: true });
  assert.strictEqual(refused.status, 255);
  assert.ok(refused.messages.includes('Exception caught: SentryCleanupProcessor: --data-path is required.'));
});
