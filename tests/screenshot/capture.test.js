'use strict';
// Captures end to end: scaling, the JPEG as ffmpeg decodes it, the hash, the options and their
// errors, and the output file.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { addon, control, makeDir, initialize, decodeJpeg, psnr } = require('./helpers');

const { core } = initialize(addon);

const gradient = { kind: 'gradient', from: [20, 60, 140], to: [240, 200, 90] };

// Cells whose neighbours differ so that their difference hash is `hex`: a set bit makes the next
// cell darker, a clear one brighter.
function cellsFor(hex) {
  const cells = [];
  for (let r = 0; r < 8; r++) {
    const byte = parseInt(hex.substr(2 * r, 2), 16);
    let value = 128;
    cells.push(value);
    for (let c = 0; c < 8; c++) {
      value += byte & (0x80 >> c) ? -10 : 10;
      cells.push(value);
    }
  }
  return { kind: 'cells', columns: 9, rows: 8, cells };
}

function screen(displays, windows = []) {
  control.reset();
  displays.forEach((d) => control.addDisplay(d));
  windows.forEach((w) => control.addWindow(w));
}

test('captures are scaled to fit the maxima and decode to the frame', () => {
  const cases = [
    { size: [5120, 2880], options: {}, expected: [3000, 1687] },
    { size: [1000, 800], options: {}, expected: [1000, 800] },
    { size: [1920, 1080], options: { maxWidth: 1, maxHeight: 1 }, expected: [1, 1] },
    { size: [1920, 1080], options: { maxWidth: 4000, maxHeight: 540 }, expected: [960, 540] },
  ];
  for (const { size, options, expected } of cases) {
    screen([{ id: 1, frame: { width: size[0], height: size[1] }, frames: gradient }]);
    const result = core.capture(options);
    assert.deepStrictEqual([result.width, result.height], expected, JSON.stringify(size));
    const decoded = decodeJpeg(result.jpegData);
    assert.deepStrictEqual([decoded.width, decoded.height], expected);
    if (expected[0] > 1) {
      const frame = control.renderFrame({ frames: gradient, width: expected[0], height: expected[1] });
      assert.ok(psnr(decoded, frame) >= 30, `PSNR ${psnr(decoded, frame)} dB at ${expected}`);
    }
  }
});

test('the hash is the full frame\'s, whatever the maxima', () => {
  const pattern = cellsFor('ff00aa55f00f817e');
  screen([{ id: 1, frame: { width: 5120, height: 2880 }, frames: pattern }],
    [{ id: 3, title: 'Odd', app: 'App', frame: { width: 1001, height: 333 }, frames: pattern }]);
  const hashes = [
    core.capture({}),
    core.capture({ maxWidth: 640, maxHeight: 640 }),
    core.capture({ sourceType: 'window', sourceId: '3', maxWidth: 10 }),
  ].map((r) => r.pixelHash);
  assert.deepStrictEqual(hashes, ['ff00aa55f00f817e', 'ff00aa55f00f817e', 'ff00aa55f00f817e']);
});

test('sourceId and sourceType pick the source', () => {
  const solid = (r) => ({ kind: 'solid', color: [r, 0, 0] });
  screen(
    [
      { id: 1, frame: { width: 64, height: 64 }, frames: solid(10) },
      { id: 2, frame: { width: 64, height: 64 }, main: true, frames: solid(20) },
      { id: 5, frame: { width: 64, height: 64 }, frames: solid(50) },
      { id: 4294967295, frame: { width: 64, height: 64 }, frames: solid(90) },
    ],
    [
      { id: 5, title: 'W5', frame: { width: 32, height: 32 }, frames: solid(150) },
      { id: 12, title: 'W12', frame: { width: 32, height: 32 }, frames: solid(120) },
    ]);
  const red = (options) => {
    const decoded = decodeJpeg(core.capture(options).jpegData);
    return Math.round(decoded.bgra[2] / 10) * 10;
  };
  const cases = [
    [{}, 20],
    [{ sourceId: '0' }, 20],
    [{ sourceId: 5 }, 20],  // a number is ignored
    [{ sourceId: '4294967301' }, 50],  // 2^32 + 5: the low 32 bits
    [{ sourceId: ' +5' }, 50],
    [{ sourceId: '-1' }, 90],  // 2^64 - 1
    [{ sourceId: '12abc', sourceType: 'window' }, 120],
    [{ sourceId: '4294967301', sourceType: 'window' }, 150],
    [{ sourceId: '5', sourceType: 7 }, 50],  // a type that is no string is ignored
  ];
  for (const [options, expected] of cases) assert.strictEqual(red(options), expected, JSON.stringify(options));

  assert.throws(() => core.capture({ sourceId: '0', sourceType: 'window' }), {
    message: 'capture: Capture: window not found in shareable content',
  });
  for (const sourceId of ['abc', '', '99999999999999999999']) {
    assert.throws(() => core.capture({ sourceId }), (e) => e instanceof TypeError &&
      e.message.startsWith('config.sourceId is not a valid integer: '), sourceId);
  }
  assert.throws(() => core.capture({ sourceType: 'Window' }), {
    name: 'TypeError', message: "config.sourceType must be 'window' or 'monitor'",
  });
});

test('arguments and ranges are checked', () => {
  screen([{ id: 1, frame: { width: 80, height: 60 }, frames: gradient }]);
  for (const args of [[], [5], ['config']]) {
    assert.throws(() => core.capture(...args), { name: 'TypeError', message: 'Expected (config: object)' });
  }
  assert.strictEqual(core.capture(() => {}).width, 80, 'a function is an object');
  const cases = [
    [{ maxWidth: 0 }, 'CaptureConfig: maxWidth must be positive'],
    [{ maxWidth: NaN }, 'CaptureConfig: maxWidth must be positive'],
    [{ maxHeight: -5 }, 'CaptureConfig: maxHeight must be positive'],
    [{ jpegQuality: 0 }, 'CaptureConfig: jpegQuality must be between 1 and 100'],
    [{ jpegQuality: 101 }, 'CaptureConfig: jpegQuality must be between 1 and 100'],
    // Beyond 32 bits a number is out of range, never wrapped into a small valid one (50, 64 wide).
    [{ jpegQuality: 2 ** 32 + 50 }, 'CaptureConfig: jpegQuality must be between 1 and 100'],
    [{ jpegQuality: -(2 ** 32) + 50 }, 'CaptureConfig: jpegQuality must be between 1 and 100'],
    [{ maxWidth: -4294967232 }, 'CaptureConfig: maxWidth must be positive'],
    [{ maxHeight: -(2 ** 40) }, 'CaptureConfig: maxHeight must be positive'],
  ];
  for (const [options, text] of cases) {
    assert.throws(() => core.capture(options), (e) => e.constructor === Error && e.message === `capture: ${text}`,
      JSON.stringify(options));
  }
  const bytes = (options) => core.capture(options).jpegData;
  assert.deepStrictEqual(bytes({ jpegQuality: 100.9 }), bytes({ jpegQuality: 100 }));
  assert.deepStrictEqual(bytes({ jpegQuality: '50', maxWidth: '10' }), bytes({}));
  // A maximum larger than the frame scales nothing, however large (wrapped, this one would be 64).
  const large = core.capture({ maxWidth: 2 ** 32 + 64, maxHeight: 1e300 });
  assert.deepStrictEqual([large.width, large.height], [80, 60]);
  assert.ok(bytes({ jpegQuality: 5 }).length < bytes({}).length);
});

test('the result carries the JPEG, its size, the time and the hash', () => {
  screen([{ id: 1, frame: { width: 90, height: 80 }, frames: gradient }]);
  const before = Date.now();
  const result = core.capture({});
  assert.deepStrictEqual(Object.keys(result), ['jpegData', 'width', 'height', 'captureTimestampMs', 'pixelHash']);
  assert.ok(Buffer.isBuffer(result.jpegData));
  assert.ok(result.captureTimestampMs >= before && result.captureTimestampMs <= Date.now());
  assert.strictEqual(result.pixelHash, '0000000000000000', 'brighter to the right');
});

test('outputFile gets the JPEG in place of the bytes; a failed capture leaves it alone', () => {
  screen([{ id: 1, frame: { width: 640, height: 480 }, frames: gradient }]);
  const dir = makeDir();
  const file = path.join(dir, 'shot \u00e9.jpg');
  const result = core.capture({ outputFile: file });
  assert.strictEqual(result.jpegData.length, 0);
  assert.ok(Buffer.isBuffer(result.jpegData));
  assert.deepStrictEqual([result.width, result.height], [640, 480]);
  const decoded = decodeJpeg(fs.readFileSync(file));
  assert.ok(psnr(decoded, control.renderFrame({ frames: gradient, width: 640, height: 480 })) >= 30);

  const earlier = fs.readFileSync(file);
  assert.throws(() => core.capture({ outputFile: file, sourceType: 'window', sourceId: '9' }), /window not found/);
  control.fail({ call: 'frame', mode: 'silent', count: -1 });
  control.setTimeScale({ scale: 0.01 });
  assert.throws(() => core.capture({ outputFile: file }), {
    message: 'capture: Capture timed out waiting for frame. This usually means screen recording permission is not granted.',
  });
  assert.deepStrictEqual(fs.readFileSync(file), earlier);
  screen([{ id: 1, frame: { width: 640, height: 480 }, frames: gradient }]);

  assert.throws(() => core.capture({ outputFile: path.join(dir, 'missing', 'shot.jpg') }), {
    message: 'capture: EncodeToJpeg: finalize failed',
  });
  assert.deepStrictEqual(fs.readdirSync(dir), ['shot \u00e9.jpg'], 'nothing else, no temporary file');

  // A NUL would cut the name short at the system call and write or replace another file.
  const cut = path.join(dir, 'cut');
  fs.writeFileSync(cut, earlier);
  assert.throws(() => core.capture({ outputFile: `${cut}\u0000y.jpg` }), {
    name: 'TypeError', message: "The argument 'config.outputFile' must be a string without null bytes",
  });
  assert.deepStrictEqual(fs.readFileSync(cut), earlier);
  assert.deepStrictEqual(fs.readdirSync(dir).sort(), ['cut', 'shot \u00e9.jpg']);
});

test('outputFile replaces only a regular file or takes a new name; anything else is refused as it stands', () => {
  screen([{ id: 1, frame: { width: 64, height: 48 }, frames: gradient }]);
  const dir = makeDir();
  const earlier = 'an earlier screenshot';
  const target = path.join(dir, 'target.jpg');
  fs.writeFileSync(target, earlier);
  const run = (command, ...args) => assert.strictEqual(spawnSync(command, args).status, 0, command);
  const linkTo = (name, kind) => ({
    make: (p) => fs.symlinkSync(name, p),
    check: (st, p) => {
      assert.ok(st.isSymbolicLink(), kind);
      assert.strictEqual(fs.readlinkSync(p), name, kind);
    },
  });
  const kinds = [
    { kind: 'new name', make: () => {}, written: true },
    { kind: 'regular file', make: (p) => fs.writeFileSync(p, earlier), written: true },
    { kind: 'FIFO', make: (p) => run('mkfifo', p), check: (st) => assert.ok(st.isFIFO()) },
    { kind: 'directory', make: (p) => fs.mkdirSync(p), check: (st) => assert.ok(st.isDirectory()) },
    { kind: 'symlink to a file', ...linkTo('target.jpg', 'symlink to a file') },
    { kind: 'dangling symlink', ...linkTo('missing.jpg', 'dangling symlink') },
  ];
  // A device node can be made only by root: the same numbers as /dev/null, inside the test's folder.
  if (process.getuid() === 0) {
    kinds.push({ kind: 'device node', make: (p) => run('mknod', p, 'c', '1', '3'), check: (st) => assert.ok(st.isCharacterDevice()) });
  }
  const names = ['target.jpg'];
  for (const { kind, make, written, check } of kinds) {
    const file = path.join(dir, `${kind} \u00e9.jpg`);
    names.push(path.basename(file));
    make(file);
    if (written) {
      assert.strictEqual(core.capture({ outputFile: file }).jpegData.length, 0, kind);
      assert.ok(fs.lstatSync(file).isFile(), kind);
      assert.deepStrictEqual([...fs.readFileSync(file).subarray(0, 2)], [0xff, 0xd8], kind);
      continue;
    }
    assert.throws(() => core.capture({ outputFile: file }), {
      message: `capture: Capture: outputFile is not a regular file: ${file}`,
    }, kind);
    check(fs.lstatSync(file), file);
  }
  assert.strictEqual(fs.readFileSync(target, 'utf8'), earlier, 'a link\'s target keeps its contents');
  assert.ok(!fs.existsSync(path.join(dir, 'missing.jpg')), 'a dangling link\'s target is not made');
  assert.deepStrictEqual(fs.readdirSync(dir).sort(), names.sort(), 'nothing else, no temporary file');
});

test('a failed capture leaves nothing running and the next one works', () => {
  screen([{ id: 1, frame: { width: 64, height: 48 }, frames: gradient }]);
  control.setTimeScale({ scale: 0.01 });
  control.fail({ call: 'frame', mode: 'hold', count: -1 });
  assert.throws(() => core.capture({}), /Capture timed out waiting for frame/);
  control.clearFaults();
  assert.ok(control.releaseHeld() > 0);
  assert.strictEqual(control.waitUntilIdle({ timeout_ms: 20000 }), true);
  assert.strictEqual(core.capture({}).width, 64);
  assert.strictEqual(control.waitUntilIdle({ timeout_ms: 20000 }), true);
  assert.deepStrictEqual(control.counters(), {
    held: 0, permissionPrompts: 0, pixelBuffers: 0, queues: 0, runningStreams: 0, streams: 0,
  });
});
