// Builds WAV files byte by byte, so a test can lay out exactly the chunks it needs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

class WavBytes {
 public:
  WavBytes& raw(const std::string& s) {
    bytes.insert(bytes.end(), s.begin(), s.end());
    return *this;
  }
  WavBytes& u16(uint32_t v) {
    bytes.push_back(static_cast<uint8_t>(v));
    bytes.push_back(static_cast<uint8_t>(v >> 8));
    return *this;
  }
  WavBytes& u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  WavBytes& fill(size_t n, uint8_t value) {
    bytes.insert(bytes.end(), n, value);
    return *this;
  }
  // "RIFF", a size, "WAVE".
  WavBytes& riff(uint32_t size = 0) { return raw("RIFF").u32(size).raw("WAVE"); }
  // A 16-byte format chunk.
  WavBytes& fmt(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits) {
    const uint32_t block = channels * ((bits + 7u) / 8u);
    return raw("fmt ").u32(16).u16(tag).u16(channels).u32(rate).u32(rate * block).u16(block).u16(bits);
  }
  // A 40-byte WAVE_FORMAT_EXTENSIBLE chunk whose sub-format GUID starts with subTag.
  WavBytes& fmtExtensible(uint16_t subTag, uint16_t channels, uint32_t rate, uint16_t bits, uint16_t validBits) {
    const uint32_t block = channels * ((bits + 7u) / 8u);
    raw("fmt ").u32(40).u16(0xFFFE).u16(channels).u32(rate).u32(rate * block).u16(block).u16(bits);
    u16(22).u16(validBits).u32(3).u16(subTag);
    const uint8_t suffix[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    bytes.insert(bytes.end(), suffix, suffix + 14);
    return *this;
  }
  WavBytes& chunk(const std::string& id, uint32_t size, uint8_t value = 0x5A) {
    raw(id).u32(size).fill(size, value);
    if (size & 1) bytes.push_back(0);  // pad byte
    return *this;
  }
  // A "data" header declaring `declared` bytes, followed by `present` bytes counting 0, 1, 2, ...
  WavBytes& data(uint32_t declared, size_t present) {
    raw("data").u32(declared);
    for (size_t i = 0; i < present; ++i) bytes.push_back(static_cast<uint8_t>(i));
    return *this;
  }

  std::vector<uint8_t> bytes;
};

}  // namespace test_support
