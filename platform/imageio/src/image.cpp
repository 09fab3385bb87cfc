// Images, data providers, colour spaces and the failure controls.
#include <algorithm>
#include <array>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>

#include "ImageIOSim/Control.h"
#include "internal.h"

// A colour space carries nothing but its reference count.
struct CGColorSpace {
  std::atomic<int> references{1};
};

// The provider lends `data` and does not copy it. `releaseData`, when set, receives `info`, `data`
// and `size` once, at the last release.
struct CGDataProvider {
  std::atomic<int> references{1};
  void* info = nullptr;
  const void* data = nullptr;
  size_t size = 0;
  CGDataProviderReleaseDataCallback releaseData = nullptr;
};

namespace imageio_sim {

namespace {

// These are the only names failCall and injectedFailure accept; a name's position here is also its
// index into the failure rules.
constexpr std::array<const char*, 7> kCalls = {"CGBitmapContextCreate",           "CGBitmapContextCreateImage",
                                               "CGDataProviderCreateWithData",    "CGImageCreate",
                                               "CGImageDestinationCreateWithURL", "CGImageDestinationCreateWithData",
                                               "CGImageDestinationFinalize"};

// Function-local statics are built on first use, and safely across threads, so any caller can
// reach them at any time.
std::mutex& failuresMutex() {
  static std::mutex mu;
  return mu;
}

// `skip` counts the calls that pass before failures begin, and `count` counts the failures still
// to come.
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
  // An unknown name throws, both from failCall and from the library's own injectedFailure checks.
  if (it == kCalls.end()) throw std::invalid_argument("unknown call: " + call);
  return static_cast<size_t>(it - kCalls.begin());
}

}  // namespace

// The name is looked up before locking, so a throw leaves nothing held. A new rule replaces the
// old one, and negative values become 0. Example: count 2, skip 1 means call 1 succeeds, calls 2
// and 3 fail, and call 4 succeeds.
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
  // The skip counter is touched only while failures remain, so a rule with count 0 never consumes
  // skips.
  if (rule.count == 0) return false;
  if (rule.skip > 0) {
    rule.skip--;
    return false;
  }
  rule.count--;
  return true;
}

Pixels allocatePixels(size_t bytes) {
  // aligned_alloc wants a size that is a multiple of the alignment: 100 bytes become 128, and 0
  // becomes 64.
  const size_t rounded = (std::max<size_t>(bytes, 1) + 63) / 64 * 64;
  auto* p = static_cast<uint8_t*>(std::aligned_alloc(64, rounded));
  return p ? Pixels(p, std::free) : nullptr;
}

// Four bytes per pixel, rounded up to 64: width 10 gives 40, rounded to 64; width 17 gives 68,
// rounded to 128.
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

CGDataProviderRef CGDataProviderCreateWithData(void* info, const void* data, size_t size,
                                               CGDataProviderReleaseDataCallback releaseData) {
  // A null `data` is rejected before the injected failure is checked, so it consumes none. A zero
  // `size` is accepted.
  if (!data || imageio_sim::detail::injectedFailure("CGDataProviderCreateWithData")) return nullptr;
  auto* provider = new (std::nothrow) CGDataProvider;
  if (!provider) return nullptr;
  provider->info = info;
  provider->data = data;
  provider->size = size;
  provider->releaseData = releaseData;
  return provider;
}

CGDataProviderRef CGDataProviderRetain(CGDataProviderRef provider) {
  if (provider) provider->references++;
  return provider;
}

void CGDataProviderRelease(CGDataProviderRef provider) {
  if (!provider || --provider->references != 0) return;
  if (provider->releaseData) provider->releaseData(provider->info, provider->data, provider->size);
  delete provider;
}

CGImageRef CGImageCreate(size_t width, size_t height, size_t bitsPerComponent, size_t bitsPerPixel, size_t bytesPerRow,
                         CGColorSpaceRef space, CGBitmapInfo bitmapInfo, CGDataProviderRef provider,
                         const CGFloat* decode, bool, CGColorRenderingIntent) {
  using imageio_sim::detail::kMaxDimension;
  if (imageio_sim::detail::injectedFailure("CGImageCreate")) return nullptr;
  if (width == 0 || height == 0 || width > kMaxDimension || height > kMaxDimension) return nullptr;
  // Only 8-bit, 4-byte pixels without a decode array are accepted. The colour space must be
  // non-null but is not kept.
  if (bitsPerComponent != 8 || bitsPerPixel != 32 || !space || !provider || decode) return nullptr;
  if (!imageio_sim::detail::supportedBitmapInfo(bitmapInfo) || bytesPerRow < width * 4) return nullptr;
  const size_t lastRow = width * 4;  // the rows before the last are bytesPerRow each
  // The last row needs only width*4 bytes, and every row before it needs bytesPerRow. Example:
  // width 10, height 3, bytesPerRow 64 needs at least 2*64+40 = 168 bytes. Dividing avoids
  // overflow in bytesPerRow*height, and bytesPerRow is at least 4 here, so it is never zero.
  if (provider->size < lastRow || (provider->size - lastRow) / bytesPerRow < height - 1) return nullptr;
  auto* image = new (std::nothrow) CGImage;
  if (!image) return nullptr;
  image->width = width;
  image->height = height;
  image->bytesPerRow = bytesPerRow;
  image->bitmapInfo = bitmapInfo;
  // The pixels keep the provider: its bytes are lent until the image's last reference goes.
  const std::shared_ptr<CGDataProvider> lender(CGDataProviderRetain(provider), CGDataProviderRelease);
  // The aliasing constructor points at the provider's bytes while owning one provider reference,
  // so the provider and its releaseData outlive every copy of `pixels`.
  image->pixels = imageio_sim::detail::Pixels(lender, static_cast<uint8_t*>(const_cast<void*>(provider->data)));
  // Only the skipped-alpha layout is known to be opaque.
  image->opaque = (bitmapInfo & kCGBitmapAlphaInfoMask) == kCGImageAlphaNoneSkipFirst;
  return image;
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
// The constants hold because CGImageCreate accepts no other depths.
size_t CGImageGetBitsPerComponent(CGImageRef image) { return image ? 8 : 0; }
size_t CGImageGetBitsPerPixel(CGImageRef image) { return image ? 32 : 0; }
CGBitmapInfo CGImageGetBitmapInfo(CGImageRef image) { return image ? image->bitmapInfo : 0; }
