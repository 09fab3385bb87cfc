// Pixel buffers, and the frame generators that fill them.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "internal.h"

using screencapture_sim::FrameSpec;
using screencapture_sim::detail::Sim;

// Backing object behind each CVPixelBufferRef. The reference count starts at one for the creator,
// and the lock count decides whether the bytes are handed out. Rows are BGRA pixels padded to
// bytesPerRow, and the format field reports the 32BGRA layout that fillRow writes.
struct __CVBuffer {
  std::atomic<int> references{1};
  std::atomic<int> locks{0};
  size_t width = 0;
  size_t height = 0;
  size_t bytesPerRow = 0;
  OSType format = kCVPixelFormatType_32BGRA;
  std::vector<uint8_t> bytes;
};

CVPixelBufferRef CVPixelBufferRetain(CVPixelBufferRef buffer) {
  if (buffer) buffer->references++;
  return buffer;
}

void CVPixelBufferRelease(CVPixelBufferRef buffer) {
  // The buffer is freed only when the count reaches zero. The global pixel-buffer counter is then
  // decremented, pairing with the increment in createPixelBuffer, so it tracks live buffers.
  if (!buffer || --buffer->references > 0) return;
  delete buffer;
  Sim::get().pixelBuffers--;
  Sim::get().changed();
}

CVReturn CVPixelBufferLockBaseAddress(CVPixelBufferRef buffer, CVOptionFlags) {
  if (!buffer) return kCVReturnInvalidArgument;
  buffer->locks++;
  return kCVReturnSuccess;
}

CVReturn CVPixelBufferUnlockBaseAddress(CVPixelBufferRef buffer, CVOptionFlags) {
  if (!buffer) return kCVReturnInvalidArgument;
  int locks = buffer->locks.load();
  // Decrements only while the count is positive, and retries when another thread changed it in
  // between. An unlock without a matching lock leaves the count at zero and reports
  // kCVReturnInvalidArgument instead of going negative.
  while (locks > 0 && !buffer->locks.compare_exchange_weak(locks, locks - 1)) {
  }
  return locks > 0 ? kCVReturnSuccess : kCVReturnInvalidArgument;
}

// Only a locked buffer shows its bytes, so code that forgets the lock fails here too.
void* CVPixelBufferGetBaseAddress(CVPixelBufferRef buffer) {
  return buffer && buffer->locks.load() > 0 ? buffer->bytes.data() : nullptr;
}

size_t CVPixelBufferGetWidth(CVPixelBufferRef buffer) { return buffer ? buffer->width : 0; }
size_t CVPixelBufferGetHeight(CVPixelBufferRef buffer) { return buffer ? buffer->height : 0; }
size_t CVPixelBufferGetBytesPerRow(CVPixelBufferRef buffer) { return buffer ? buffer->bytesPerRow : 0; }
OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef buffer) { return buffer ? buffer->format : 0; }

// A pixel buffer is its own surface here.
IOSurfaceRef CVPixelBufferGetIOSurface(CVPixelBufferRef buffer) { return reinterpret_cast<IOSurfaceRef>(buffer); }

namespace screencapture_sim::detail {

namespace {

// Writes `width` pixels as B, G, R, A bytes, four per pixel, and assumes the row has room for
// them.
void fillRow(uint8_t* row, size_t width, Color c) {
  for (size_t x = 0; x < width; ++x) {
    row[4 * x] = c.b;
    row[4 * x + 1] = c.g;
    row[4 * x + 2] = c.r;
    row[4 * x + 3] = c.a;
  }
}

// Linear interpolation with `at` running from 0 to length-1, so the first pixel gets exactly
// `from` and the last exactly `to`. Example: from 0, to 255, length 5, at 2 gives t = 0.5 and
// lround(127.5) = 128. A length of 0 or 1 has no span to spread over, so it returns `from`.
uint8_t mix(uint8_t from, uint8_t to, size_t at, size_t length) {
  if (length < 2) return from;
  const double t = static_cast<double>(at) / static_cast<double>(length - 1);
  return static_cast<uint8_t>(std::lround(from + (static_cast<double>(to) - from) * t));
}

Color mixColor(Color from, Color to, size_t at, size_t length) {
  return {mix(from.r, to.r, at, length), mix(from.g, to.g, at, length), mix(from.b, to.b, at, length),
          mix(from.a, to.a, at, length)};
}

// Band k of n over `length` pixels starts at trunc(k * (length / n)), as the difference hash cuts.
size_t bandStart(int k, int n, size_t length) {
  // Example: length 10 and n 3 give a band width of 3.33, so bands start at 0, 3 and 6, and band 3
  // starts at 10. The min keeps every result within length.
  return std::min(length, static_cast<size_t>(k * (static_cast<double>(length) / n)));
}

// Reads raw 4-byte pixels, exactly fileWidth*fileHeight*4 bytes, from spec.path. A shorter file
// throws, and bytes past that size are ignored.
std::vector<uint8_t> readFrameFile(const FrameSpec& spec) {
  std::ifstream in(spec.path, std::ios::binary);
  if (!in) throw std::invalid_argument("cannot read frame file " + spec.path);
  const size_t size = static_cast<size_t>(spec.fileWidth) * static_cast<size_t>(spec.fileHeight) * 4;
  std::vector<uint8_t> bytes(size);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
  if (static_cast<size_t>(in.gcount()) != size)
    throw std::invalid_argument("frame file " + spec.path + " holds fewer than width x height x 4 bytes");
  return bytes;
}

}  // namespace

// Rounds each row up to a multiple of 64 bytes. Width 10 needs 40 bytes and gets 64; width 17
// needs 68 and gets 128.
size_t paddedBytesPerRow(size_t width) { return (width * 4 + 63) / 64 * 64; }

CVPixelBufferRef createPixelBuffer(size_t width, size_t height) {
  auto* buffer = new __CVBuffer;
  buffer->width = width;
  buffer->height = height;
  buffer->bytesPerRow = paddedBytesPerRow(width);
  // Every byte starts as kPaddingByte, padding included. Renderers write only width*4 bytes per
  // row, so the tail of each row keeps this value.
  buffer->bytes.assign(buffer->bytesPerRow * height, kPaddingByte);
  Sim::get().pixelBuffers++;
  return buffer;
}

// For a File spec the whole file is read once, so a missing or short file throws invalid_argument
// here rather than during rendering.
void validateFrameSpec(const FrameSpec& spec) {
  if (spec.kind == FrameSpec::Kind::Cells && (spec.columns < 1 || spec.rows < 1))
    throw std::invalid_argument("cells need at least one column and one row");
  if (spec.kind == FrameSpec::Kind::File) {
    if (spec.fileWidth < 1 || spec.fileHeight < 1)
      throw std::invalid_argument("a frame file needs its width and height");
    readFrameFile(spec);
  }
}

void renderInto(const FrameSpec& spec, uint8_t* bytes, size_t width, size_t height, size_t bytesPerRow) {
  // An empty frame has no first row to copy from, so it is left untouched.
  if (width == 0 || height == 0) return;
  switch (spec.kind) {
    case FrameSpec::Kind::Solid:
      // Row 0 is built once and copied down. Copying only width*4 bytes leaves each row's padding
      // as it was.
      fillRow(bytes, width, spec.color);
      for (size_t y = 1; y < height; ++y) std::memcpy(bytes + y * bytesPerRow, bytes, width * 4);
      return;
    case FrameSpec::Kind::Gradient:
      // A vertical gradient changes per row, so each row is filled separately. A horizontal one
      // changes per column, so row 0 is built pixel by pixel and then copied down.
      if (spec.vertical) {
        for (size_t y = 0; y < height; ++y)
          fillRow(bytes + y * bytesPerRow, width, mixColor(spec.from, spec.to, y, height));
      } else {
        for (size_t x = 0; x < width; ++x) fillRow(bytes + 4 * x, 1, mixColor(spec.from, spec.to, x, width));
        for (size_t y = 1; y < height; ++y) std::memcpy(bytes + y * bytesPerRow, bytes, width * 4);
      }
      return;
    case FrameSpec::Kind::Cells:
      // Rows and columns are cut into bands by bandStart. Only the first pixel row of each band is
      // filled, then copied down the band. A band that starts where it ends, which happens with
      // more rows than pixels, is skipped.
      for (int r = 0; r < spec.rows; ++r) {
        const size_t y0 = bandStart(r, spec.rows, height);
        const size_t y1 = bandStart(r + 1, spec.rows, height);
        if (y0 >= y1) continue;
        uint8_t* first = bytes + y0 * bytesPerRow;
        for (int c = 0; c < spec.columns; ++c) {
          const size_t x0 = bandStart(c, spec.columns, width);
          const size_t x1 = bandStart(c + 1, spec.columns, width);
          const size_t index = static_cast<size_t>(r) * spec.columns + c;
          // Cells are read in row-major order. Example: with 4 columns, r 1 and c 2 read cells[6].
          // Entries past the end of spec.cells render as opaque black.
          const uint8_t v = index < spec.cells.size() ? spec.cells[index] : 0;
          fillRow(first + 4 * x0, x1 - x0, {v, v, v, 255});
        }
        for (size_t y = y0 + 1; y < y1; ++y) std::memcpy(bytes + y * bytesPerRow, first, width * 4);
      }
      return;
    case FrameSpec::Kind::File: {
      // The file is read again on every render. Scaling is nearest-neighbour: integer division
      // keeps the source row below fh and the column below fw. Example: fw 4 and width 8 map x
      // 0..7 to columns 0,0,1,1,2,2,3,3.
      const std::vector<uint8_t> source = readFrameFile(spec);
      const size_t fw = static_cast<size_t>(spec.fileWidth);
      const size_t fh = static_cast<size_t>(spec.fileHeight);
      for (size_t y = 0; y < height; ++y) {
        const uint8_t* from = source.data() + (y * fh / height) * fw * 4;
        uint8_t* to = bytes + y * bytesPerRow;
        for (size_t x = 0; x < width; ++x) std::memcpy(to + 4 * x, from + (x * fw / width) * 4, 4);
      }
      return;
    }
  }
}

}  // namespace screencapture_sim::detail

namespace screencapture_sim {

// Rejects negative sizes, allocates the padded buffer and renders into it. A zero width or height
// yields an empty vector.
std::vector<uint8_t> renderFrame(const FrameSpec& spec, int width, int height, size_t* bytesPerRow) {
  if (width < 0 || height < 0) throw std::invalid_argument("the frame size must not be negative");
  const size_t rowBytes = detail::paddedBytesPerRow(static_cast<size_t>(width));
  std::vector<uint8_t> bytes(rowBytes * static_cast<size_t>(height), detail::kPaddingByte);
  detail::renderInto(spec, bytes.data(), static_cast<size_t>(width), static_cast<size_t>(height), rowBytes);
  // The stride is reported only when the caller passes a place for it.
  if (bytesPerRow) *bytesPerRow = rowBytes;
  return bytes;
}

}  // namespace screencapture_sim
