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

}  // namespace norva_screenshot
