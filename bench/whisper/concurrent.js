'use strict';
// Bench side of the addon: four transcriptions one after another, then the same four started at once.
// usage: node concurrent.js <addon> <model> <audio> <count>
const [addonPath, model, audio, count] = process.argv.slice(2);
const addon = require(addonPath);
const whisper = new addon.Whisper();
if (whisper.loadModel(model, {}) !== true) throw new Error('loadModel failed');
const options = { language: 'en', no_prints: true };

const once = () => new Promise((resolve, reject) => {
  whisper.transcribe(audio, options, (error, result) => (error ? reject(error) : resolve(result)));
});

(async () => {
  await once();  // warm up: the first run pays for page faults of the weights
  let start = process.hrtime.bigint();
  for (let i = 0; i < Number(count); i++) await once();
  const oneByOne = Number(process.hrtime.bigint() - start) / 1e6;
  start = process.hrtime.bigint();
  await Promise.all(Array.from({ length: Number(count) }, once));
  const atOnce = Number(process.hrtime.bigint() - start) / 1e6;
  console.log(`one_by_one_ms ${oneByOne.toFixed(1)} at_once_ms ${atOnce.toFixed(1)}`);
})();
