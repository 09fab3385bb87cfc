// A 64-bit difference hash of a BGRA image: 8 x 9 cells of mean luma, one bit per pair of
// neighbouring cells in a row (set when the left cell is brighter). Equal pictures give equal
// hashes whatever their size; a small change rarely flips more than a few bits.
#pragma once

#include <cstdint>
#include <string>

namespace norva_screenshot {

// Pixel (x, y) starts at byte y * bytesPerRow + 4 * x; alpha is ignored. 0 for a null image or
// one narrower or lower than 2 pixels.
uint64_t ComputeDHash(const unsigned char* bgra, int width, int height, int bytesPerRow);
// The hash as 16 lower-case hexadecimal digits.
std::string ComputeDHashHex(const unsigned char* bgra, int width, int height, int bytesPerRow);
std::string FormatDHash(uint64_t hash);

// The same hash fed one row at a time, top first, so that it can ride along another pass over the
// image (a copy) and read each row while it is still in the cache.
class DHashBuilder {
 public:
  DHashBuilder(int width, int height);
  // The next row's `width` BGRA pixels; rows past the height are ignored.
  void AddRow(const unsigned char* bgra);
  // The hash once every row has been added (ComputeDHash's value).
  uint64_t Hash() const;

 private:
  static constexpr int kRows = 8;
  static constexpr int kColumns = 9;

  bool TooSmall() const;

  int width_;
  int height_;
  int y_ = 0;        // the next row
  int band_ = 0;     // its row band
  int bandEnd_ = 0;  // where that band ends
  int columnStart_[kColumns + 1] = {};
  uint64_t sums_[kRows][kColumns] = {};
};

}  // namespace norva_screenshot
