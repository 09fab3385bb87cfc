// What images and contexts hold: BGRA pixels in 64-byte aligned storage. An image taken from a
// context that made its own pixels shares them; the context copies them before it draws again.
#pragma once

#include <CoreGraphics/CGBitmapContext.h>

#include <atomic>
#include <cstdlib>
#include <memory>

namespace imageio_sim::detail {

using Pixels = std::shared_ptr<uint8_t>;

// The largest width or height of a context or an image.
constexpr size_t kMaxDimension = 1u << 16;

// Null when the memory cannot be had.
Pixels allocatePixels(size_t bytes);
size_t alignedRowBytes(size_t width);
// The formats known here: 32-bit little-endian with the alpha first (premultiplied or skipped).
bool supportedBitmapInfo(CGBitmapInfo info);
// Consumes one failure of `call` set by failCall.
bool injectedFailure(const char* call);

}  // namespace imageio_sim::detail

struct CGImage {
  std::atomic<int> references{1};
  size_t width = 0;
  size_t height = 0;
  size_t bytesPerRow = 0;
  CGBitmapInfo bitmapInfo = 0;
  imageio_sim::detail::Pixels pixels;
  bool opaque = false;  // every alpha byte is 255, as far as is known
};

struct CGContext {
  size_t width = 0;
  size_t height = 0;
  size_t bytesPerRow = 0;
  CGBitmapInfo bitmapInfo = 0;
  uint8_t* data = nullptr;
  imageio_sim::detail::Pixels owned;  // set when the context made its own pixels
  bool blank = false;                 // its own transparent black pixels, not drawn into yet
  bool uncleared = false;             // its own pixels, still to be set to transparent black
  CGInterpolationQuality quality = kCGInterpolationDefault;
};
