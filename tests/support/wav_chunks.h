// Reads the finished chunks a recording chain left in a folder: their names (start and end in
// seconds with 7 decimals and a suffix), their format and their 16-bit samples.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace test_support {

// Fields the file cannot supply stay zero or empty; fileSize counts the bytes actually read, so it
// can be compared with riffSize plus the 8-byte RIFF header to see whether the header matches the
// file.
struct WavChunk {
  double start = 0;
  double end = 0;
  int32_t rate = 0;
  int16_t channels = 0;
  int16_t bits = 0;
  uint32_t riffSize = 0;  // as the header says
  uint64_t fileSize = 0;
  std::vector<int16_t> samples;
};

// The top byte is widened to uint32_t before shifting by 24 so it never lands in an int's sign
// bit; bytes 10 27 00 00 (hex) give 10000.
inline uint32_t readLe32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
inline uint16_t readLe16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }

inline WavChunk readWavChunk(const std::filesystem::path& path, double start, double end) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  WavChunk c;
  c.start = start;
  c.end = end;
  c.fileSize = b.size();
  // Anything shorter than 12 bytes or without the RIFF and WAVE tags comes back with only start,
  // end and fileSize set.
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0) return c;
  c.riffSize = readLe32(b.data() + 4);
  // Each chunk is a 4-byte id, a 4-byte little-endian size and its body; the loop stops once fewer
  // than 8 bytes remain for a header.
  for (size_t pos = 12; pos + 8 <= b.size();) {
    const uint32_t size = readLe32(b.data() + pos + 4);
    const uint8_t* body = b.data() + pos + 8;
    // Channels, rate and bits per sample sit at offsets 2, 4 and 14 of the fmt body, which is why
    // at least 16 bytes are required.
    if (std::memcmp(b.data() + pos, "fmt ", 4) == 0 && size >= 16) {
      c.channels = int16_t(readLe16(body + 2));
      c.rate = int32_t(readLe32(body + 4));
      c.bits = int16_t(readLe16(body + 14));
    } else if (std::memcmp(b.data() + pos, "data", 4) == 0) {
      // A data size larger than what the file holds is clamped to the bytes present, and an odd
      // trailing byte is dropped when they are split into 16-bit samples.
      const size_t bytes = std::min<size_t>(size, b.size() - pos - 8);
      c.samples.resize(bytes / 2);
      std::memcpy(c.samples.data(), body, c.samples.size() * 2);
    }
    // Odd-sized chunks are followed by a pad byte, so a chunk of size 5 moves pos on by 14.
    pos += 8 + size + (size & 1);
  }
  return c;
}

// Chunks named "<start>-<end><suffix>", oldest first.
inline std::vector<WavChunk> finishedWavChunks(const std::filesystem::path& dir, const std::string& suffix) {
  std::vector<WavChunk> out;
  // Only the dots in the suffix are escaped, so ".wav" matches literally; each time needs exactly
  // seven decimals, as in "12.3456789-13.3456789.wav".
  const std::regex name(R"((\d+\.\d{7})-(\d+\.\d{7}))" + std::regex_replace(suffix, std::regex(R"(\.)"), R"(\.)"));
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::smatch m;
    const std::string file = entry.path().filename().string();
    if (std::regex_match(file, m, name))
      out.push_back(readWavChunk(entry.path(), std::stod(m[1].str()), std::stod(m[2].str())));
  }
  // Sorted by start because directory_iterator yields entries in no fixed order.
  std::sort(out.begin(), out.end(), [](const WavChunk& a, const WavChunk& b) { return a.start < b.start; });
  return out;
}

// Frequency of a tone from its zero crossings.
inline double toneFrequency(const std::vector<int16_t>& s, int rate) {
  size_t crossings = 0;
  for (size_t i = 1; i < s.size(); ++i)
    if ((s[i - 1] < 0) != (s[i] < 0)) ++crossings;
  // Each period crosses zero twice, and samples divided by rate give the duration: 200 crossings
  // in 4800 samples at 48000 Hz give 200 / 2 / 0.1 = 1000 Hz.
  return crossings / 2.0 / (double(s.size()) / rate);
}

}  // namespace test_support
