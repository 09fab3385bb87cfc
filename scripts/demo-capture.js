'use strict';
// Records three seconds of the simulated microphone (a 440 Hz tone) and of the system audio (other
// applications playing a 1 kHz tone) through the capture_core addon, in 1-second chunks, and prints
// each chunk as the addon reports it, with the levels heard.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const buildDir = process.env.NORVA_BUILD_DIR || path.join(__dirname, '..', 'build');
const capture = require(path.join(buildDir, 'Release', 'capture_core.node'));
const machine = require(path.join(buildDir, 'Release', 'coreaudio_control.node'));

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'norva-demo-capture-'));
process.on('exit', () => fs.rmSync(work, { recursive: true, force: true }));
const recordings = path.join(work, 'recordings');
fs.mkdirSync(recordings);

machine.setOtherAppAudio({ signal: { kind: 'sine', frequency: 1000, amplitude: 0.3 } });
// Logs and error reports go to a throw-away data folder rather than the user's.
capture.initializeCaptureCore(work, 'demo@example.com', '', false, 'demo', true);

function record(kind, create) {
  const peak = { level: -Infinity };
  const chunks = [];
  return new Promise((resolve) => {
    const { operationId } = create({
      outputDirectory: recordings,
      chunkLengthMs: 1000,
      onPower: (id, level) => (peak.level = Math.max(peak.level, level)),
      onDeviceChange: (id, device, followsDefault, uid) =>
        console.log(`  ${kind.padEnd(12)} recording from ${uid}${followsDefault ? ' (the default device)' : ''}`),
      onChunkReady: (id, file, start, end) => {
        chunks.push(file);
        console.log(`  ${kind.padEnd(12)} chunk ${path.basename(file)}  ${(end - start).toFixed(3)} s`);
      },
      onError: (id, message, fatal) => console.log(`  ${kind.padEnd(12)} error${fatal ? ' (fatal)' : ''}: ${message}`),
      onComplete: () => resolve({ kind, chunks, peak: peak.level }),
    });
    setTimeout(() => capture.stopOperation(operationId), 3000);
  });
}

console.log('Recording 3 s of the microphone and of the system audio through capture_core:');
Promise.all([
  record('microphone', capture.createMicrophoneCapture),
  record('system audio', capture.createSystemAudioCapture),
]).then((results) => {
  capture.uninitializeCaptureCore();
  for (const { kind, chunks, peak } of results) {
    const bytes = chunks.reduce((sum, file) => sum + fs.statSync(file).size - 44, 0);
    console.log(`${kind}: ${chunks.length} chunks, ${(bytes / 32000).toFixed(2)} s of 16 kHz mono, loudest level ${peak.toFixed(1)} dB`);
  }
});
