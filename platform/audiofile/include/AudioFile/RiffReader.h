// Reads the layout of a RIFF/WAVE file: its format chunk and where its sample data lie. Every size
// read from the file is checked against the file before anything is sized or read from it, so a
// damaged or hostile header can neither make a reader allocate more than the file holds nor read
// outside it.
//
// - Format tags 1 (integer PCM) and 3 (IEEE float), and WAVE_FORMAT_EXTENSIBLE whose sub-format is
//   one of them, are resolved to `formatTag` 1 or 3; any other tag is kept as it stands.
// - Chunks other than "fmt " and "data" are skipped, with the pad byte that follows an odd-sized chunk.
// - The RIFF size is not trusted: chunks are walked to the end of the file.
// - The declared data size is clamped to the bytes the file really holds, then cut to whole frames
//   (whole blocks for other tags), so `dataSize` covers only the frames present. A declared size of
//   0 or 0xFFFFFFFF (what writers leave while they stream) means the data run to the end of the file.
// - Offsets and sizes are 64-bit; RF64 and other 64-bit variants are not read.
#pragma once

#include <cstdint>

namespace riff {

struct WavFormat {
  uint16_t formatTag = 0;  // 1, 3, or the file's own tag when it is neither
  uint16_t channels = 0;
  uint32_t sampleRate = 0;
  uint16_t bitsPerSample = 0;       // as written in the format chunk
  uint16_t containerBits = 0;       // bits each sample occupies: bitsPerSample rounded up to whole bytes
  uint16_t validBitsPerSample = 0;  // EXTENSIBLE only; 0 otherwise
  uint16_t blockAlign = 0;          // as written in the format chunk
};

struct WavLayout {
  WavFormat format;
  uint64_t dataOffset = 0;        // file offset of the first sample byte
  uint64_t dataSize = 0;          // bytes of whole frames (blocks) present in the file
  uint64_t declaredDataSize = 0;  // the data chunk's own size field
  uint32_t frameBytes = 0;        // bytes per frame (1 and 3) or per block (other tags); 0 when unknown
};

enum class WavError {
  None,
  Io,           // the file could not be read
  NotWav,       // no "RIFF....WAVE" at the start
  Truncated,    // the file ends inside a header or chunk header it needs
  NoFormat,     // no "fmt " chunk
  NoData,       // no "data" chunk
  BadFormat,    // a format chunk that is too short, or a sample rate or channel count of 0
  Unsupported,  // integer samples wider than 32 bits, float samples other than 32 or 64 bits
};

const char* wavErrorText(WavError error);

// Whether the file was cut inside its sample data (an interrupted write or copy): its data chunk
// declares whole frames (blocks) that the file does not hold. The sizes 0 and 0xFFFFFFFF declare no
// length: writers that stream leave them in the header.
bool isCutShort(const WavLayout& layout);

// Reads the layout of the open file `fd` (regular file, read with pread: the file position is not
// used or moved).
WavError readWavLayout(int fd, WavLayout& layout);

// The same over bytes in memory.
WavError readWavLayout(const uint8_t* data, uint64_t size, WavLayout& layout);

}  // namespace riff
