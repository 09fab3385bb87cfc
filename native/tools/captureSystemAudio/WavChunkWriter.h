// Chunk files: 16 kHz mono 16-bit WAV with the 44-byte header, channel 0 of each buffer. A chunk is
// written under a temporary name in its folder with its sizes known up front, and renamed when
// complete, so that every file under a chunk name is whole.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "ChunkAssembler.h"

namespace norva_system_audio {

// One float sample as a 16-bit value: 1.0 and above, and NaN, give 32767; below that the sample,
// at least -1.0, times 32767, truncated toward zero.
int16_t sampleToInt16(float x);

// The header for `sampleBytes` bytes of samples (sizes clamped to 32 bits).
std::array<uint8_t, 44> wavHeader(uint64_t sampleBytes);

// Writes the chunk file and prints "System audio chunk saved to " + path; a failure prints its line,
// leaves no file behind and prints no "saved" line. Each piece's silence comes before its buffer;
// buffers without float samples are skipped with "ERROR: floatChannelData is nil"; when no frame
// is left, no file is written.
void saveToWav(const PieceList& pieces, const std::string& path);

}  // namespace norva_system_audio
