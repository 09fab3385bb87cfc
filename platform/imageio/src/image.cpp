// Images, colour spaces and the failure controls.
#include <algorithm>
#include <array>
#include <mutex>
#include <stdexcept>
#include <string>

#include "ImageIOSim/Control.h"
#include "internal.h"

struct CGColorSpace {
  std::atomic<int> references{1};
};

namespace imageio_sim {

namespace {

constexpr std::array<const char*, 5> kCalls = {"CGBitmapContextCreate", "CGBitmapContextCreateImage",
                                               "CGImageDestinationCreateWithURL", "CGImageDestinationCreateWithData",
                                               "CGImageDestinationFinalize"};

std::mutex& failuresMutex() {
  static std::mutex mu;
  return mu;
}

struct Failure {
  int skip = 0;
  int count = 0;
};

std::array<Failure, kCalls.size()>& failures() {
  static std::array<Failure, kCalls.size()> rules{};
  return rules;
}

size_t callIndex(const std::string& call) {
  const auto it = std::find(kCalls.begin(), kCalls.end(), call);
  if (it == kCalls.end()) throw std::invalid_argument("unknown call: " + call);
  return static_cast<size_t>(it - kCalls.begin());
}

}  // namespace

void failCall(const std::string& call, int count, int skip) {
  const size_t index = callIndex(call);
  std::lock_guard lock(failuresMutex());
  failures()[index] = {std::max(0, skip), std::max(0, count)};
}

void clearFailures() {
  std::lock_guard lock(failuresMutex());
  failures().fill({});
}

namespace detail {

bool injectedFailure(const char* call) {
  const size_t index = callIndex(call);
  std::lock_guard lock(failuresMutex());
  Failure& rule = failures()[index];
  if (rule.count == 0) return false;
  if (rule.skip > 0) {
    rule.skip--;
    return false;
  }
  rule.count--;
  return true;
}

Pixels allocatePixels(size_t bytes) {
  const size_t rounded = (std::max<size_t>(bytes, 1) + 63) / 64 * 64;
  auto* p = static_cast<uint8_t*>(std::aligned_alloc(64, rounded));
  return p ? Pixels(p, std::free) : nullptr;
}

size_t alignedRowBytes(size_t width) { return (width * 4 + 63) / 64 * 64; }

bool supportedBitmapInfo(CGBitmapInfo info) {
  const CGBitmapInfo alpha = info & kCGBitmapAlphaInfoMask;
  return (info & kCGBitmapByteOrderMask) == kCGBitmapByteOrder32Little &&
         (alpha == kCGImageAlphaPremultipliedFirst || alpha == kCGImageAlphaNoneSkipFirst) &&
         (info & ~(kCGBitmapAlphaInfoMask | kCGBitmapByteOrderMask)) == 0;
}

}  // namespace detail

}  // namespace imageio_sim

CGColorSpaceRef CGColorSpaceCreateDeviceRGB() { return new CGColorSpace; }

void CGColorSpaceRelease(CGColorSpaceRef space) {
  if (space && --space->references == 0) delete space;
}

CGImageRef CGImageRetain(CGImageRef image) {
  if (image) image->references++;
  return image;
}

void CGImageRelease(CGImageRef image) {
  if (image && --image->references == 0) delete image;
}

size_t CGImageGetWidth(CGImageRef image) { return image ? image->width : 0; }
size_t CGImageGetHeight(CGImageRef image) { return image ? image->height : 0; }
size_t CGImageGetBytesPerRow(CGImageRef image) { return image ? image->bytesPerRow : 0; }
size_t CGImageGetBitsPerComponent(CGImageRef image) { return image ? 8 : 0; }
size_t CGImageGetBitsPerPixel(CGImageRef image) { return image ? 32 : 0; }
CGBitmapInfo CGImageGetBitmapInfo(CGImageRef image) { return image ? image->bitmapInfo : 0; }
