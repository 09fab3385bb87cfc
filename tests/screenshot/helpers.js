'use strict';
// Shared helpers of the screenshot suites: the addon and the screen's controls, data folders,
// and JPEG decoding with ffmpeg's own decoder.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { loadAddon, addonPath } = require('../support/paths');

const madeRoots = [];
process.on('exit', () => {
  for (const root of madeRoots) fs.rmSync(root, { recursive: true, force: true });
});

// A fresh folder with a non-ASCII name, as users' folders often have; removed at exit.
function makeDir() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'norva-screenshot-'));
  madeRoots.push(root);
  const dir = path.join(root, 'Jos\u00e9');
  fs.mkdirSync(dir);
  return dir;
}

// An initialized ScreenshotCore with its log folder in a fresh data folder, quiet on stdout.
function initialize(addon) {
  const dataDir = makeDir();
  const core = addon.initializeScreenshotCore(dataDir, 'user@example.com', path.dirname(addonPath('screenshot_core')), false, '1.0.0');
  return { core, dataDir };
}

function run(command, args, input) {
  const r = spawnSync(command, args, { input, maxBuffer: 1 << 28 });
  if (r.status !== 0) throw new Error(`${command} failed: ${r.stderr}`);
  return r.stdout;
}

// {width, height, bgra} of a JPEG, decoded by ffmpeg.
function decodeJpeg(jpeg) {
  const [width, height] = run('ffprobe', ['-v', 'error', '-show_entries', 'stream=width,height', '-of', 'csv=p=0', '-i', 'pipe:0'], jpeg)
    .toString().trim().split(',').map(Number);
  const bgra = run('ffmpeg', ['-v', 'error', '-i', 'pipe:0', '-f', 'rawvideo', '-pix_fmt', 'bgra', 'pipe:1'], jpeg);
  return { width, height, bgra };
}

// PSNR in dB of the colour channels of a decoded image against a frame with padded rows.
function psnr(decoded, frame) {
  let squared = 0;
  for (let y = 0; y < decoded.height; y++) {
    for (let x = 0; x < decoded.width; x++) {
      const a = (y * decoded.width + x) * 4;
      const b = y * frame.bytesPerRow + x * 4;
      for (let c = 0; c < 3; c++) {
        const d = decoded.bgra[a + c] - frame.data[b + c];
        squared += d * d;
      }
    }
  }
  const mse = squared / (decoded.width * decoded.height * 3);
  return mse === 0 ? Infinity : 10 * Math.log10((255 * 255) / mse);
}

// Runs `body` in a fresh node process with `addon`, `control`, `dataDir`, `moduleDir` and
// `report(value)`; the reported value. A child that does not end by itself within the generous
// limit (a call that hangs) fails the test instead of the suite.
function runChild(body) {
  const script = `
    'use strict';
    const addon = require(${JSON.stringify(addonPath('screenshot_core'))});
    const control = require(${JSON.stringify(addonPath('screencapture_control'))});
    const dataDir = ${JSON.stringify(makeDir())};
    const moduleDir = ${JSON.stringify(path.dirname(addonPath('screenshot_core')))};
    const report = (value) => console.log('result ' + JSON.stringify(value));
    ${body}
  `;
  const child = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 120000 });
  if (child.error && child.error.code === 'ETIMEDOUT') throw new Error(`the child hung: ${child.stdout}${child.stderr}`);
  if (child.status !== 0) throw new Error(`the child ended with ${child.status ?? child.signal}: ${child.stderr}`);
  const line = child.stdout.split('\n').find((l) => l.startsWith('result '));
  if (!line) throw new Error(`the child reported nothing: ${child.stdout}${child.stderr}`);
  return JSON.parse(line.slice('result '.length));
}

module.exports = {
  addon: loadAddon('screenshot_core'),
  control: loadAddon('screencapture_control'),
  makeDir,
  initialize,
  runChild,
  decodeJpeg,
  psnr,
};
