'use strict';
// Several system-audio recordings while the default output changes several times in quick
// succession: however the changes fall against the rebuilds they cause, every recording ends on the
// output that is the default at the end and reports it last.
const test = require('node:test');
const assert = require('node:assert');
const { tempDir } = require('../support/temp_dir');
const { capturePath, controlPath, Recording, initialize } = require('./support');

const capture = require(capturePath);
const control = require(controlPath);

const kRecordings = 6;
// To a second output, a third, and back to the first.
const kChanges = ['spk2', 'spk3', 'BuiltInSpeakerDevice'];
const kFinal = kChanges.at(-1);

let baseline;

test.beforeEach(() => {
  control.reset({ machine: 'default' });
  control.addDevice({ uid: 'spk2', name: 'Desk Speakers', output: { channels: 2 } });
  control.addDevice({ uid: 'spk3', name: 'Headphones', output: { channels: 2 } });
  control.setOtherAppAudio({ signal: { kind: 'sine', frequency: 1000, amplitude: 0.5 } });
  control.flushNotifications();
  baseline = control.counters();
  initialize(capture);
});

test.afterEach(() => {
  capture.uninitializeCaptureCore();
  assert.deepStrictEqual(control.counters(), baseline);
});

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// True once done() holds, false when `ms` have passed first.
async function within(ms, done) {
  for (const end = Date.now() + ms; !done(); await sleep(10)) if (Date.now() > end) return false;
  return true;
}

function startSystemAudio() {
  const recording = new Recording();
  recording.id = capture.createSystemAudioCapture({
    outputDirectory: tempDir(), chunkLengthMs: 300, ...recording.callbacks,
  }).operationId;
  return recording;
}

const lastOutput = (recording) => recording.of('onDeviceChange').at(-1)?.[1];

// 0 ms: every change comes while the first rebuild is under way; 300 ms: they fall into the settle
// delays and the set-ups of the rebuilds.
for (const gapMs of [0, 300]) {
  test(`${kRecordings} recordings, the default output changed three times ${gapMs} ms apart: each ends on the last`, async () => {
    const recordings = Array.from({ length: kRecordings }, startSystemAudio);
    await Promise.all(recordings.map((r) => r.untilCount('onChunkReady', 1)));
    for (const [i, uid] of kChanges.entries()) {
      if (i > 0) await sleep(gapMs);
      control.setDefaultOutput({ uid });
    }
    // A recording that lost a change never reports the last output; one that heard it has it
    // within a rebuild or two.
    const told = await within(20000, () => recordings.every((r) => lastOutput(r) === kFinal));
    assert.ok(told, `last outputs told: ${recordings.map(lastOutput)}`);
    // Recording again, on a pipeline that no change is still to replace.
    const chunks = recordings.map((r) => r.of('onChunkReady').length);
    await Promise.all(recordings.map((r, i) => r.untilCount('onChunkReady', chunks[i] + 2)));
    control.flushNotifications();
    for (const r of recordings) assert.strictEqual(capture.stopOperation(r.id), true);
    await Promise.all(recordings.map((r) => r.completed()));

    for (const r of recordings) {
      const changes = r.of('onDeviceChange');
      // Outputs in between may be skipped; the last one told is the final default.
      assert.deepStrictEqual(changes.at(-1), [r.id, kFinal, true, kFinal], JSON.stringify(changes));
      for (const [id, uid, isDefault, again] of changes) {
        assert.ok(id === r.id && kChanges.includes(uid) && isDefault === true && again === uid, JSON.stringify(changes));
      }
      assert.deepStrictEqual(r.of('onError'), []);
      assert.strictEqual(r.calls.at(-1).name, 'onComplete');
    }
  });
}
