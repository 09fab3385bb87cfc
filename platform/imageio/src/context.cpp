// Bitmap contexts and drawing. Scaling is libswscale's: area averaging for high-quality shrinking,
// which is what a screenshot scaled to fit needs. libswscale reads packed BGRA and writes planar
// RGB directly; packed output would cost a detour through YUV, so the planes are interleaved here.
extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "internal.h"

using imageio_sim::detail::alignedRowBytes;
using imageio_sim::detail::allocatePixels;
using imageio_sim::detail::injectedFailure;
using imageio_sim::detail::kMaxDimension;
using imageio_sim::detail::Pixels;

namespace {

struct SwsFree {
  void operator()(SwsContext* c) const { sws_freeContext(c); }
};

int scaleFlags(CGInterpolationQuality quality, bool shrinking) {
  switch (quality) {
    case kCGInterpolationNone:
      return SWS_POINT;
    case kCGInterpolationHigh:
      return shrinking ? SWS_AREA : SWS_BICUBIC;
    default:
      return SWS_BILINEAR;
  }
}

// Whether every alpha byte of a row of BGRA pixels is 255: the words are ANDed together in a loop
// the compiler vectorises.
bool rowIsOpaque(const uint8_t* row, size_t width) {
  uint32_t all = 0xFFFFFFFFu;
  for (size_t x = 0; x < width; ++x) {
    uint32_t word;
    std::memcpy(&word, row + 4 * x, 4);
    all &= word;
  }
  return (all >> 24) == 0xFF;
}

// The nearest source pixel, for sizes libswscale refuses.
void scaleNearest(const CGImage& image, uint8_t* dst, size_t dw, size_t dh, size_t dstRowBytes) {
  for (size_t y = 0; y < dh; ++y) {
    const uint8_t* from = image.pixels.get() + (y * image.height / dh) * image.bytesPerRow;
    uint8_t* to = dst + y * dstRowBytes;
    for (size_t x = 0; x < dw; ++x) std::memcpy(to + 4 * x, from + (x * image.width / dw) * 4, 4);
  }
}

// One row of planes back into BGRA pixels, alpha 255 without an alpha plane. Each pixel is built
// as one little-endian word, which the compiler vectorises.
void interleaveRow(const uint8_t* b, const uint8_t* g, const uint8_t* r, const uint8_t* a, uint8_t* out, size_t width) {
  if (a) {
    for (size_t x = 0; x < width; ++x) {
      const uint32_t word = b[x] | uint32_t{g[x]} << 8 | uint32_t{r[x]} << 16 | uint32_t{a[x]} << 24;
      std::memcpy(out + 4 * x, &word, 4);
    }
    return;
  }
  for (size_t x = 0; x < width; ++x) {
    const uint32_t word = b[x] | uint32_t{g[x]} << 8 | uint32_t{r[x]} << 16 | 0xFF000000u;
    std::memcpy(out + 4 * x, &word, 4);
  }
}

// Scales `image` to dw x dh into the BGRA rows at `dst`. An opaque image leaves its alpha out of
// the work: every scaled alpha would be 255.
void scaleInto(const CGImage& image, uint8_t* dst, size_t dw, size_t dh, size_t dstRowBytes,
               CGInterpolationQuality quality) {
  const bool shrinking = dw <= image.width && dh <= image.height;
  const bool opaque = image.opaque;
  std::unique_ptr<SwsContext, SwsFree> sws(sws_getContext(static_cast<int>(image.width), static_cast<int>(image.height),
                                                          AV_PIX_FMT_BGRA, static_cast<int>(dw), static_cast<int>(dh),
                                                          opaque ? AV_PIX_FMT_GBRP : AV_PIX_FMT_GBRAP,
                                                          scaleFlags(quality, shrinking), nullptr, nullptr, nullptr));
  const size_t planeRowBytes = (dw + 63) / 64 * 64;
  const Pixels planes = sws ? allocatePixels(planeRowBytes * dh * (opaque ? 3 : 4)) : nullptr;
  if (!planes) {
    scaleNearest(image, dst, dw, dh, dstRowBytes);
    return;
  }
  uint8_t* const g = planes.get();
  uint8_t* const b = g + planeRowBytes * dh;
  uint8_t* const r = b + planeRowBytes * dh;
  uint8_t* const a = opaque ? nullptr : r + planeRowBytes * dh;
  const uint8_t* srcPlanes[4] = {image.pixels.get(), nullptr, nullptr, nullptr};
  const int srcStrides[4] = {static_cast<int>(image.bytesPerRow), 0, 0, 0};
  uint8_t* dstPlanes[4] = {g, b, r, a};
  const int stride = static_cast<int>(planeRowBytes);
  const int dstStrides[4] = {stride, stride, stride, opaque ? 0 : stride};
  sws_scale(sws.get(), srcPlanes, srcStrides, 0, static_cast<int>(image.height), dstPlanes, dstStrides);
  for (size_t y = 0; y < dh; ++y) {
    const size_t row = y * planeRowBytes;
    interleaveRow(b + row, g + row, r + row, a ? a + row : nullptr, dst + y * dstRowBytes, dw);
  }
}

// Premultiplied source over destination, for the rows and columns that fall inside the context.
void composite(const uint8_t* src, size_t sw, size_t sh, size_t srcRowBytes, CGContext& context, long left, long top) {
  for (size_t y = 0; y < sh; ++y) {
    const long cy = top + static_cast<long>(y);
    if (cy < 0 || cy >= static_cast<long>(context.height)) continue;
    for (size_t x = 0; x < sw; ++x) {
      const long cx = left + static_cast<long>(x);
      if (cx < 0 || cx >= static_cast<long>(context.width)) continue;
      const uint8_t* s = src + y * srcRowBytes + 4 * x;
      uint8_t* d = context.data + static_cast<size_t>(cy) * context.bytesPerRow + 4 * static_cast<size_t>(cx);
      const unsigned keep = 255u - s[3];
      for (int c = 0; c < 4; ++c) d[c] = static_cast<uint8_t>(s[c] + (d[c] * keep + 127) / 255);
    }
  }
}

// Copies whole rows, testing each row's alpha bytes right after, while the row is still in the
// cache, until one row has a pixel that is not opaque. True when every pixel is opaque. The bytes
// past each row's pixels are zeroed: libswscale reads some of them, and what it reads there must
// not change the picture.
bool copyRowsNotingOpacity(const uint8_t* from, size_t fromRowBytes, uint8_t* to, size_t toRowBytes, size_t width,
                           size_t height) {
  bool opaque = true;
  for (size_t y = 0; y < height; ++y) {
    uint8_t* row = to + y * toRowBytes;
    std::memcpy(row, from + y * fromRowBytes, width * 4);
    std::memset(row + width * 4, 0, toRowBytes - width * 4);
    if (opaque) opaque = rowIsOpaque(row, width);
  }
  return opaque;
}

// A context's own pixels are cleared only once something is about to read them: a first draw that
// covers the whole context (a scaled screenshot's) never needs them cleared.
void clearIfPending(CGContext& context) {
  if (!context.uncleared) return;
  std::memset(context.owned.get(), 0, context.bytesPerRow * context.height);
  context.uncleared = false;
}

// A context whose pixels an image still shares copies them before it draws.
bool unshare(CGContext& context) {
  if (!context.owned || context.owned.use_count() == 1) return true;
  const size_t bytes = context.bytesPerRow * context.height;
  Pixels copy = allocatePixels(bytes);
  if (!copy) return false;
  std::memcpy(copy.get(), context.owned.get(), bytes);
  context.owned = std::move(copy);
  context.data = context.owned.get();
  return true;
}

}  // namespace

CGContextRef CGBitmapContextCreate(void* data, size_t width, size_t height, size_t bitsPerComponent, size_t bytesPerRow,
                                   CGColorSpaceRef space, uint32_t bitmapInfo) {
  if (injectedFailure("CGBitmapContextCreate")) return nullptr;
  if (width == 0 || height == 0 || width > kMaxDimension || height > kMaxDimension) return nullptr;
  if (bitsPerComponent != 8 || !space || !imageio_sim::detail::supportedBitmapInfo(bitmapInfo)) return nullptr;
  if (bytesPerRow == 0) {
    if (data) return nullptr;
    bytesPerRow = alignedRowBytes(width);
  }
  if (bytesPerRow < width * 4) return nullptr;

  auto context = std::make_unique<CGContext>();
  context->width = width;
  context->height = height;
  context->bytesPerRow = bytesPerRow;
  context->bitmapInfo = bitmapInfo;
  if (data) {
    context->data = static_cast<uint8_t*>(data);
  } else {
    context->owned = allocatePixels(bytesPerRow * height);
    if (!context->owned) return nullptr;
    context->data = context->owned.get();
    context->blank = true;
    context->uncleared = true;
  }
  return context.release();
}

CGImageRef CGBitmapContextCreateImage(CGContextRef context) {
  if (!context || injectedFailure("CGBitmapContextCreateImage")) return nullptr;
  auto image = std::make_unique<CGImage>();
  image->width = context->width;
  image->height = context->height;
  image->bitmapInfo = context->bitmapInfo;
  const bool noAlpha = (context->bitmapInfo & kCGBitmapAlphaInfoMask) == kCGImageAlphaNoneSkipFirst;
  if (context->owned) {
    clearIfPending(*context);
    image->pixels = context->owned;  // copied on the context's next draw
    image->bytesPerRow = context->bytesPerRow;
    image->opaque = noAlpha;
    return image.release();
  }
  // The caller's bytes may change or go at any time: copy them.
  image->bytesPerRow = alignedRowBytes(context->width);
  image->pixels = allocatePixels(image->bytesPerRow * image->height);
  if (!image->pixels) return nullptr;
  const bool opaque = copyRowsNotingOpacity(context->data, context->bytesPerRow, image->pixels.get(),
                                            image->bytesPerRow, context->width, context->height);
  image->opaque = noAlpha || opaque;
  return image.release();
}

void* CGBitmapContextGetData(CGContextRef context) {
  if (!context) return nullptr;
  clearIfPending(*context);
  return context->data;
}
size_t CGBitmapContextGetWidth(CGContextRef context) { return context ? context->width : 0; }
size_t CGBitmapContextGetHeight(CGContextRef context) { return context ? context->height : 0; }
size_t CGBitmapContextGetBytesPerRow(CGContextRef context) { return context ? context->bytesPerRow : 0; }

void CGContextRelease(CGContextRef context) { delete context; }

void CGContextSetInterpolationQuality(CGContextRef context, CGInterpolationQuality quality) {
  if (context) context->quality = quality;
}

void CGContextDrawImage(CGContextRef context, CGRect rect, CGImageRef image) {
  if (!context || !image || !unshare(*context)) return;
  const long left = std::lround(rect.origin.x);
  const long width = std::lround(rect.size.width);
  const long height = std::lround(rect.size.height);
  if (width <= 0 || height <= 0 || width > long(kMaxDimension) || height > long(kMaxDimension)) return;
  // User space has its origin at the lower left; rows in memory run from the top.
  const long top = static_cast<long>(context->height) - std::lround(rect.origin.y) - height;
  const size_t dw = static_cast<size_t>(width);
  const size_t dh = static_cast<size_t>(height);
  const bool sameSize = dw == image->width && dh == image->height;

  if (context->blank && left == 0 && top == 0 && dw == context->width && dh == context->height) {
    // Over transparent black, source over is the source itself.
    if (sameSize) {
      for (size_t y = 0; y < dh; ++y)
        std::memcpy(context->data + y * context->bytesPerRow, image->pixels.get() + y * image->bytesPerRow, dw * 4);
    } else {
      scaleInto(*image, context->data, dw, dh, context->bytesPerRow, context->quality);
    }
    if (context->uncleared && context->bytesPerRow > dw * 4)
      for (size_t y = 0; y < dh; ++y)
        std::memset(context->data + y * context->bytesPerRow + dw * 4, 0, context->bytesPerRow - dw * 4);
    context->blank = false;
    context->uncleared = false;
    return;
  }
  clearIfPending(*context);
  context->blank = false;
  if (sameSize) {
    composite(image->pixels.get(), dw, dh, image->bytesPerRow, *context, left, top);
    return;
  }
  const size_t rowBytes = alignedRowBytes(dw);
  const Pixels scaled = allocatePixels(rowBytes * dh);
  if (!scaled) return;
  scaleInto(*image, scaled.get(), dw, dh, rowBytes, context->quality);
  composite(scaled.get(), dw, dh, rowBytes, *context, left, top);
}
