'use strict';
// Exit 0 when the addon's result and whisper-cli's full JSON hold the same segments and text tokens.
const fs = require('node:fs');

const [oursFile, cliFile] = process.argv.slice(2);
const ours = JSON.parse(fs.readFileSync(oursFile, 'utf8'));
const cli = JSON.parse(fs.readFileSync(cliFile, 'utf8'));

const eot = 50257;
const mine = ours.blocks.map((b) => ({
  from: b.from, to: b.to, text: b.text, tokens: b.tokens.map((t) => t.id),
}));
const theirs = cli.transcription.map((s) => ({
  from: s.offsets.from, to: s.offsets.to, text: s.text,
  tokens: (s.tokens || []).filter((t) => t.id <= eot).map((t) => t.id),
}));
const same = JSON.stringify(mine) === JSON.stringify(theirs);
if (!same) {
  console.error('ours:', JSON.stringify(mine));
  console.error('whisper-cli:', JSON.stringify(theirs));
}
process.exit(same ? 0 : 1);
