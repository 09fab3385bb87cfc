/*
 * Computes a 64-bit difference hash of a BGRA image row by row, so the caller can feed rows
 * without holding the whole frame. DHashBuilder splits the image into kRows bands of rows and
 * kColumns bands of columns. AddRow adds each row's luma to the sum of its cell, and Hash averages
 * the cells and sets one bit per pair of horizontally adjacent cells. ComputeDHash feeds a whole
 * buffer, and FormatDHash prints the result as 16 hex digits.
 */
#include "ImageHash.h"

#include <algorithm>
#include <cinttypes>
#include <cstddef>
#include <cstdio>

namespace norva_screenshot {

namespace {

// Band k of n over `length` pixels starts at trunc(k * (length / n)).
int BandStart(int k, int n, int length) {
  // For example, k=3, n=8, length=100 gives trunc(3*12.5)=37. The min keeps k=n from rounding past
  // `length`.
  return std::min(length, static_cast<int>(k * (static_cast<double>(length) / n)));
}

}  // namespace

DHashBuilder::DHashBuilder(int width, int height) : width_(width), height_(height) {
  if (TooSmall()) return;
  for (int c = 0; c <= kColumns; ++c) columnStart_[c] = BandStart(c, kColumns, width_);
  bandEnd_ = BandStart(1, kRows, height_);
}

bool DHashBuilder::TooSmall() const { return width_ < 2 || height_ < 2; }

void DHashBuilder::AddRow(const unsigned char* bgra) {
  if (TooSmall() || y_ >= height_) return;
  // Empty bands (fewer than 8 rows) are passed over.
  while (y_ >= bandEnd_) bandEnd_ = BandStart(++band_ + 1, kRows, height_);
  for (int c = 0; c < kColumns; ++c) {
    uint64_t sum = 0;
    for (int x = columnStart_[c]; x < columnStart_[c + 1]; ++x) {
      const unsigned char* p = bgra + 4 * static_cast<std::ptrdiff_t>(x);
      // The weights 29, 150 and 77 add up to 256, so the shift by 8 yields 0..255. White
      // (255,255,255) gives 65280>>8=255.
      sum += (29u * p[0] + 150u * p[1] + 77u * p[2]) >> 8;
    }
    sums_[band_][c] += sum;
  }
  ++y_;
}

uint64_t DHashBuilder::Hash() const {
  if (TooSmall()) return 0;
  uint8_t cells[kRows][kColumns] = {};
  for (int r = 0; r < kRows; ++r) {
    // The band height is recomputed from the band bounds. An empty row or column band gives count
    // 0, and that cell is 0.
    const uint64_t rows = static_cast<uint64_t>(BandStart(r + 1, kRows, height_) - BandStart(r, kRows, height_));
    for (int c = 0; c < kColumns; ++c) {
      const uint64_t count = rows * static_cast<uint64_t>(columnStart_[c + 1] - columnStart_[c]);
      cells[r][c] = count == 0 ? 0 : static_cast<uint8_t>(sums_[r][c] / count);
    }
  }
  uint64_t hash = 0;
  for (int r = 0; r < kRows; ++r)
    for (int c = 0; c < kColumns - 1; ++c) hash = (hash << 1) | (cells[r][c] > cells[r][c + 1] ? 1u : 0u);
  return hash;
}

uint64_t ComputeDHash(const unsigned char* bgra, int width, int height, int bytesPerRow) {
  if (bgra == nullptr || width < 2 || height < 2) return 0;
  DHashBuilder builder(width, height);
  // bytesPerRow is the row stride and may exceed 4*width. y is widened to ptrdiff_t before the
  // multiply, so the offset cannot overflow int.
  for (int y = 0; y < height; ++y) builder.AddRow(bgra + static_cast<std::ptrdiff_t>(y) * bytesPerRow);
  return builder.Hash();
}

std::string FormatDHash(uint64_t hash) {
  char text[17];
  // Zero-padded lowercase hex. The 16 digits plus the terminator fill `text` exactly.
  std::snprintf(text, sizeof text, "%016" PRIx64, hash);
  return text;
}

std::string ComputeDHashHex(const unsigned char* bgra, int width, int height, int bytesPerRow) {
  return FormatDHash(ComputeDHash(bgra, width, height, bytesPerRow));
}

}  // namespace norva_screenshot
