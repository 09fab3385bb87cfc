'use strict';
// node record.js <seconds> <folder>: records the simulated microphone (440 Hz, mono float 48 kHz)
// and the system audio (other applications playing 1 kHz, stereo float through the tap) through
// capture_core's two create functions, with every callback set, in 2-second chunks, on the
// simulated machine in free-running pacing; each recording is stopped once its chunks hold
// <seconds> of audio. Prints the process's CPU time, the JavaScript thread's time in the
// callbacks, the longest stopOperation block and the seconds each recording holds.
const path = require('node:path');

const [seconds, folder] = [Number(process.argv[2]), process.argv[3]];
const buildDir = process.env.NORVA_BUILD_DIR;
const capture = require(path.join(buildDir, 'Release', 'capture_core.node'));
const machine = require(path.join(buildDir, 'Release', 'coreaudio_control.node'));

machine.setOtherAppAudio({ signal: { kind: 'sine', frequency: 1000, amplitude: 0.5 } });
capture.initializeCaptureCore(path.join(folder, 'data'), 'bench@example.com', '', false, 'bench', true);
machine.setPacing({ pacing: 'free' });

let callbackNs = 0n;
let longestStopNs = 0n;
// Every callback is timed on the JavaScript thread, the stops inside onChunkReady included.
const timed = (fn) => (...args) => {
  const started = process.hrtime.bigint();
  fn(...args);
  callbackNs += process.hrtime.bigint() - started;
};

const cpuBefore = process.cpuUsage();
function record(create, withPtsStats) {
  return new Promise((resolve) => {
    let recorded = 0;
    let chunks = 0;
    let stopped = false;
    let operationId = null;
    const options = {
      outputDirectory: path.join(folder, 'chunks'),
      chunkLengthMs: 2000,
      onChunkReady: timed((id, file, start, end) => {
        recorded += end - start;
        chunks += 1;
        if (stopped || recorded < seconds) return;
        stopped = true;
        const started = process.hrtime.bigint();
        capture.stopOperation(operationId);
        const blocked = process.hrtime.bigint() - started;
        if (blocked > longestStopNs) longestStopNs = blocked;
      }),
      onPower: timed(() => {}),
      onDeviceChange: timed(() => {}),
      onError: timed((id, message) => console.error(`error: ${message}`)),
      onKeepalive: timed(() => {}),
      onComplete: timed(() => resolve({ recorded, chunks })),
    };
    if (withPtsStats) options.onPtsStats = timed(() => {});
    operationId = create(options).operationId;
  });
}

Promise.all([record(capture.createMicrophoneCapture, false), record(capture.createSystemAudioCapture, true)]).then(
  ([mic, system]) => {
    const cpu = process.cpuUsage(cpuBefore);
    capture.uninitializeCaptureCore();
    machine.setPacing({ pacing: 'realtime' });
    console.log(`cpu_seconds: ${((cpu.user + cpu.system) / 1e6).toFixed(3)}`);
    console.log(`callback_ms: ${(Number(callbackNs) / 1e6).toFixed(1)}`);
    console.log(`longest_stop_ms: ${(Number(longestStopNs) / 1e6).toFixed(1)}`);
    console.log(`mic_seconds: ${mic.recorded.toFixed(3)}`);
    console.log(`system_seconds: ${system.recorded.toFixed(3)}`);
    console.log(`chunks: ${mic.chunks + system.chunks}`);
  },
);
