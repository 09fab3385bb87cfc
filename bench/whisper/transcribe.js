'use strict';
// Bench side of the addon: load the model, transcribe one file with `transcribe`, print what happened.
// usage: node transcribe.js <addon> <model> <audio> <log folder> [json-out]
const fs = require('node:fs');

const [addonPath, model, audio, logDir, jsonOut] = process.argv.slice(2);
const baselineRss = process.memoryUsage().rss;
const addon = require(addonPath);
// As the application starts it: logging, watchdog and the CPU variant are set up before the clock starts,
// as whisper-cli loads its back ends before its own clock starts.
if (addon.initializeModule(logDir, 'bench@example.com', '', false, 'bench', true) !== true) {
  throw new Error('initializeModule failed');
}
const whisper = new addon.Whisper();

const start = process.hrtime.bigint();
if (whisper.loadModel(model, {}) !== true) throw new Error('loadModel failed');
// The options mirror whisper-cli's run: English, greedy, no printing.
const options = { language: 'en', no_prints: true, chunk_long_audio: true };
whisper.transcribe(audio, options, (error, result) => {
  if (error) throw error;
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  const peakKb = process.resourceUsage().maxRSS;
  // For the comparison with whisper-cli's JSON, whose tokens are merged like transcribeSync's.
  if (jsonOut) fs.writeFileSync(jsonOut, JSON.stringify(whisper.transcribeSync(audio, options)));
  console.log(`ours_ms ${ms.toFixed(1)} peak_kb ${peakKb} baseline_kb ${Math.round(baselineRss / 1024)} blocks ${result.blocks.length}`);
});
