'use strict';
// A WAV reader and writer of the tests' own, independent of the code under test: canonical RIFF
// files with a 16-byte "fmt " chunk, integer PCM.
const fs = require('node:fs');
const { wavHeader } = require('../support/wav_header');

// `declared`: the data size the header gives, if not that of `data` (0: as a writer leaves it until
// it finishes).
function writeWav(file, { rate, channels, bits = 16, data, declared = data.length }) {
  const header = wavHeader({ rate, channels, bits, dataBytes: declared });
  fs.writeFileSync(file, Buffer.concat([header, data]));
}

// `frames` frames of 16-bit samples that all hold `level`.
function constantWav(file, { rate = 16000, channels = 1, frames, level, declared }) {
  const data = Buffer.alloc(frames * channels * 2);
  for (let i = 0; i < frames * channels; i++) data.writeInt16LE(level, i * 2);
  writeWav(file, { rate, channels, data, declared });
}

// The file's format and sample bytes; throws for anything but RIFF/WAVE with "fmt " and "data".
function readWav(file) {
  const b = fs.readFileSync(file);
  if (b.toString('ascii', 0, 4) !== 'RIFF' || b.toString('ascii', 8, 12) !== 'WAVE') {
    throw new Error(`${file}: not WAV`);
  }
  const wav = { riffSize: b.readUInt32LE(4), fileSize: b.length };
  for (let pos = 12; pos + 8 <= b.length;) {
    const id = b.toString('ascii', pos, pos + 4);
    const size = b.readUInt32LE(pos + 4);
    if (id === 'fmt ') {
      wav.formatTag = b.readUInt16LE(pos + 8);
      wav.channels = b.readUInt16LE(pos + 10);
      wav.rate = b.readUInt32LE(pos + 12);
      wav.bits = b.readUInt16LE(pos + 22);
    } else if (id === 'data') {
      wav.dataSize = size;
      wav.data = b.subarray(pos + 8, pos + 8 + size);
    }
    pos += 8 + size + (size & 1);
  }
  if (wav.data === undefined || wav.rate === undefined) throw new Error(`${file}: no fmt or data chunk`);
  if (wav.bits === 16) {
    wav.samples = new Int16Array(wav.data.buffer.slice(wav.data.byteOffset, wav.data.byteOffset + wav.data.length));
  }
  return wav;
}

module.exports = { writeWav, constantWav, readWav };
