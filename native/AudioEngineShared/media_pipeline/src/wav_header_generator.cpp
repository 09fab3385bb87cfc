/*
 * Builds the 44-byte little-endian header of a canonical WAV file (RIFF chunk, 16-byte fmt chunk,
 * data chunk header) that goes in front of the sample bytes, taking format, channels, rate and bit
 * depth from the description. Data sizes too large for the 32-bit fields are clamped to a whole
 * number of frames.
 */
#include "media_pipeline/wav_header_generator.h"

#include <easylogging++.h>

#include <cstring>
#include <stdexcept>

namespace norva_meetings {

namespace {

constexpr unsigned kHeaderSize = 44;
// Largest value a 32-bit RIFF size field holds; the RIFF size is dataSize plus the 36 header bytes
// that follow its own field.
constexpr uint64_t kMaxRiffSize = 0xFFFFFFFFull;

// Least significant byte first, as WAV fields are little-endian.
void put16(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
}

void put32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

unsigned WavHeaderGenerator::getWavHeaderSize() { return kHeaderSize; }

std::shared_ptr<uint8_t> WavHeaderGenerator::getRawHeader(MediaTypeDescription& description, uint64_t dataSize) {
  if (description.mediaType != MediaType::wav) {
    throw std::invalid_argument("MediaType must be WAV for WAV_FILE_HEADER generation.");
  }
  const AudioDescription& a = description.audioDesc;
  uint16_t formatTag = 0;
  switch (a.sampleFormat) {
    case 0:
      formatTag = 3;
      break;  // IEEE float
    case 1:
    case 2:
      formatTag = 1;
      break;  // integer PCM
    default:
      throw std::invalid_argument("Unsupported sample format.");
  }
  const uint32_t channels = static_cast<uint32_t>(a.channels) & 0xFFFF;
  const uint32_t bits = static_cast<uint32_t>(a.bitsPerSample) & 0xFFFF;
  const uint32_t sampleRate = static_cast<uint32_t>(a.sampleRate);
  // Bytes per frame: 2 channels of 16 bits give 4, and the byte rate below is then 4 * 48000 =
  // 192000 at 48 kHz.
  const uint32_t blockAlign = (channels * bits) >> 3;

  if (dataSize > kMaxRiffSize - 36) {
    // No 64-bit WAV variant: keep the largest whole number of frames the fields can describe
    // rather than letting the sizes wrap around to a small value.
    uint64_t clamped = kMaxRiffSize - 36;
    // With blockAlign 4, 4294967259 % 4 = 3, so the written data size becomes 4294967256.
    if (blockAlign != 0) clamped -= clamped % blockAlign;
    LOG(WARNING) << "WAV data size " << dataSize << " exceeds the 32-bit header fields; header written with "
                 << clamped;
    dataSize = clamped;
  }

  std::shared_ptr<uint8_t> header(new uint8_t[kHeaderSize], std::default_delete<uint8_t[]>());
  uint8_t* h = header.get();
  std::memcpy(h, "RIFF", 4);
  put32(h + 4, static_cast<uint32_t>(dataSize + 36));
  std::memcpy(h + 8, "WAVE", 4);
  std::memcpy(h + 12, "fmt ", 4);
  put32(h + 16, 16);
  put16(h + 20, formatTag);
  put16(h + 22, channels);
  put32(h + 24, sampleRate);
  put32(h + 28, (channels * bits * sampleRate) >> 3);
  put16(h + 32, blockAlign);
  put16(h + 34, bits);
  std::memcpy(h + 36, "data", 4);
  put32(h + 40, static_cast<uint32_t>(dataSize));
  return header;
}

}  // namespace norva_meetings
