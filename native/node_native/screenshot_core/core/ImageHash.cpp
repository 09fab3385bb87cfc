#include "ImageHash.h"

#include <algorithm>
#include <cinttypes>
#include <cstddef>
#include <cstdio>

namespace norva_screenshot {

namespace {

constexpr int kRows = 8;
constexpr int kColumns = 9;

// Band k of n over `length` pixels starts at trunc(k * (length / n)).
int BandStart(int k, int n, int length) {
  return std::min(length, static_cast<int>(k * (static_cast<double>(length) / n)));
}

}  // namespace

uint64_t ComputeDHash(const unsigned char* bgra, int width, int height, int bytesPerRow) {
  if (bgra == nullptr || width < 2 || height < 2) return 0;
  int columnStart[kColumns + 1];
  for (int c = 0; c <= kColumns; ++c) columnStart[c] = BandStart(c, kColumns, width);

  uint8_t cells[kRows][kColumns] = {};
  for (int r = 0; r < kRows; ++r) {
    const int y0 = BandStart(r, kRows, height);
    const int y1 = BandStart(r + 1, kRows, height);
    uint64_t sums[kColumns] = {};
    for (int y = y0; y < y1; ++y) {
      const unsigned char* row = bgra + static_cast<std::ptrdiff_t>(y) * bytesPerRow;
      for (int c = 0; c < kColumns; ++c) {
        uint64_t sum = 0;
        for (int x = columnStart[c]; x < columnStart[c + 1]; ++x) {
          const unsigned char* p = row + 4 * static_cast<std::ptrdiff_t>(x);
          sum += (29u * p[0] + 150u * p[1] + 77u * p[2]) >> 8;
        }
        sums[c] += sum;
      }
    }
    for (int c = 0; c < kColumns; ++c) {
      const uint64_t count =
          static_cast<uint64_t>(y1 - y0) * static_cast<uint64_t>(columnStart[c + 1] - columnStart[c]);
      cells[r][c] = count == 0 ? 0 : static_cast<uint8_t>(sums[c] / count);
    }
  }

  uint64_t hash = 0;
  for (int r = 0; r < kRows; ++r)
    for (int c = 0; c < kColumns - 1; ++c) hash = (hash << 1) | (cells[r][c] > cells[r][c + 1] ? 1u : 0u);
  return hash;
}

std::string ComputeDHashHex(const unsigned char* bgra, int width, int height, int bytesPerRow) {
  char text[17];
  std::snprintf(text, sizeof text, "%016" PRIx64, ComputeDHash(bgra, width, height, bytesPerRow));
  return text;
}

}  // namespace norva_screenshot
