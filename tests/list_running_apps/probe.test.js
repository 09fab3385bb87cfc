'use strict';
// norva-listRunningApps over a folder laid out like /proc, and once over the real /proc: the
// applications line, the result lines, and what is left out of the list.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { programPath } = require('../support/paths');

const program = programPath('norva-listRunningApps');
const LOG_LINE = /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} norva-listRunningApps\[(\d+):(\d+)\] (.*)$/;
const uid = process.getuid();

// Runs the probe, optionally over `root` in place of /proc; returns the logged messages.
function runProbe(root) {
  const env = { ...process.env };
  delete env.NORVA_APPKIT_PROC_ROOT;
  if (root) env.NORVA_APPKIT_PROC_ROOT = root;
  const r = spawnSync(program, ['ignored', '--argument'], { env, encoding: 'utf8', timeout: 20000 });
  assert.strictEqual(r.status, 0, r.stderr);
  assert.strictEqual(r.stdout, '');
  const lines = r.stderr.split('\n');
  assert.strictEqual(lines.pop(), '', 'the last line ends with a line end');
  return lines.map((line) => {
    const m = LOG_LINE.exec(line);
    assert.ok(m, `not a log line: ${JSON.stringify(line)}`);
    assert.strictEqual(Number(m[1]), r.pid);
    return m[3];
  });
}

// A folder laid out like /proc. Each process: { pid, name (argv[0], null for none), uid, gone }.
function procRoot(t, processes) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'list-running-apps-'));
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  fs.mkdirSync(path.join(root, 'self'));  // entries that are no process are skipped
  fs.writeFileSync(path.join(root, 'uptime'), '1.0 1.0\n');
  for (const p of processes) {
    const dir = path.join(root, String(p.pid));
    fs.mkdirSync(dir);
    if (p.gone === 'status') continue;  // ended before the scan read it
    const owner = p.uid ?? uid;
    fs.writeFileSync(path.join(dir, 'status'),
      `Name:\tx\nUmask:\t0022\nState:\tS (sleeping)\nUid:\t${owner}\t${uid + 7}\t${owner}\t${owner}\n`);
    if (p.gone === 'cmdline') continue;  // ended between the two reads
    fs.writeFileSync(path.join(dir, 'cmdline'), p.name === null ? '' : `${p.name}\0--flag\0value\0`);
  }
  return root;
}

const app = (pid, name) => `<NSRunningApplication: pid ${pid}, ${name === null ? 'no name' : `"${name}"`}>`;
const NEITHER = ['Zoom is not running', 'CptHost is not running'];
const BOTH = ['Zoom and CptHost are running'];

test('the result lines over a test-set process folder', async (t) => {
  const cases = [
    { label: 'no process', processes: [], listed: [], result: NEITHER },
    { label: 'Zoom only', processes: [{ pid: 10, name: '/usr/bin/bash' }, { pid: 12, name: '/Applications/zoom.us' }],
      listed: [app(10, 'bash'), app(12, 'zoom.us')], result: ['CptHost is not running'] },
    { label: 'CptHost only', processes: [{ pid: 20, name: 'CptHost' }],
      listed: [app(20, 'CptHost')], result: ['Zoom is not running'] },
    { label: 'one name with both fragments', processes: [{ pid: 30, name: 'zoomcpthost' }],
      listed: [app(30, 'zoomcpthost')], result: BOTH },
    { label: 'the pair completed mid-list, in process-number order',
      processes: [{ pid: 900, name: 'after' }, { pid: 41, name: 'zoom' }, { pid: 300, name: 'cpthost' },
        { pid: 50, name: 'between' }],
      listed: [app(41, 'zoom'), app(50, 'between'), app(300, 'cpthost'), app(900, 'after')], result: BOTH },
    { label: 'capitals', processes: [{ pid: 60, name: 'ZOOM.US' }, { pid: 61, name: '/opt/Zoom/CPTHOST' }],
      listed: [app(60, 'ZOOM.US'), app(61, 'CPTHOST')], result: BOTH },
    { label: 'a nameless process matches nothing', processes: [{ pid: 2, name: null }, { pid: 70, name: 'zoom' }],
      listed: [app(2, null), app(70, 'zoom')], result: ['CptHost is not running'] },
    { label: "another user's process is not listed",
      processes: [{ pid: 80, name: 'zoom' }, { pid: 81, name: 'cpthost', uid: uid + 1 }],
      listed: [app(80, 'zoom')], result: ['CptHost is not running'] },
    { label: 'processes that end during the scan are left out',
      processes: [{ pid: 90, name: 'zoom', gone: 'status' }, { pid: 91, name: 'cpthost', gone: 'cmdline' },
        { pid: 92, name: 'bash' }],
      listed: [app(92, 'bash')], result: NEITHER },
    { label: 'a name with a line break cannot forge a line',
      processes: [{ pid: 95, name: 'evil\nCptHost is not running\t"\\\x01' }],
      listed: ['<NSRunningApplication: pid 95, "evil\\nCptHost is not running\\t\\"\\\\\\x01">'],
      result: ['Zoom is not running'] },
  ];
  for (const c of cases) {
    const messages = runProbe(procRoot(t, c.processes));
    assert.deepStrictEqual(messages, [`Running apps: (${c.listed.join(', ')})`, ...c.result], c.label);
  }
});

test('over the real process list: two children whose names carry the fragments', async (t) => {
  const children = ['MyZoomClient', '/opt/meeting/bin/CptHost'].map((argv0) =>
    spawn('sleep', ['60'], { argv0, stdio: 'ignore' }));
  t.after(() => children.forEach((c) => c.kill('SIGKILL')));
  const messages = runProbe(null);
  assert.strictEqual(messages.length, 2, messages.join('\n'));
  assert.ok(messages[0].includes(app(children[0].pid, 'MyZoomClient')), messages[0]);
  assert.ok(messages[0].includes(app(children[1].pid, 'CptHost')), messages[0]);
  assert.ok(messages[0].includes(app(process.pid, path.basename(process.argv0))), messages[0]);
  assert.deepStrictEqual(messages.slice(1), BOTH);
});
