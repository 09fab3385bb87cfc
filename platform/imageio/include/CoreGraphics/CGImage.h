// Images and colour spaces as the screen code draws and encodes them. Only 8-bit BGRA in memory is
// known (32-bit little-endian with the alpha first, premultiplied or skipped): what the screen's
// frames are. Objects start with one reference and are freed by their last release.
#pragma once

#include <CoreGraphics/CGDataProvider.h>
#include <CoreGraphics/CGGeometry.h>

#include <cstddef>
#include <cstdint>

struct CGImage;
struct CGColorSpace;
using CGImageRef = CGImage*;
using CGColorSpaceRef = CGColorSpace*;
using CGBitmapInfo = uint32_t;

enum CGImageAlphaInfo : uint32_t {
  kCGImageAlphaNone = 0,
  kCGImageAlphaPremultipliedLast = 1,
  kCGImageAlphaPremultipliedFirst = 2,
  kCGImageAlphaLast = 3,
  kCGImageAlphaFirst = 4,
  kCGImageAlphaNoneSkipLast = 5,
  kCGImageAlphaNoneSkipFirst = 6,
};

constexpr CGBitmapInfo kCGBitmapAlphaInfoMask = 0x1F;
constexpr CGBitmapInfo kCGBitmapByteOrderMask = 0x7000;
constexpr CGBitmapInfo kCGBitmapByteOrder32Little = 2u << 12;

enum CGColorRenderingIntent : int32_t {
  kCGRenderingIntentDefault = 0,
  kCGRenderingIntentAbsoluteColorimetric = 1,
  kCGRenderingIntentRelativeColorimetric = 2,
  kCGRenderingIntentPerceptual = 3,
  kCGRenderingIntentSaturation = 4,
};

CGColorSpaceRef CGColorSpaceCreateDeviceRGB();
void CGColorSpaceRelease(CGColorSpaceRef space);

// An image over the provider's bytes, which it reads in place (they must not change while it lives)
// and holds a reference to. Null for a format that is not known here (8 bits per component, 32 per
// pixel, see above), a decode array, a size of 0 or above 65536, rows shorter than the width or
// bytes that do not cover every row.
CGImageRef CGImageCreate(size_t width, size_t height, size_t bitsPerComponent, size_t bitsPerPixel, size_t bytesPerRow,
                         CGColorSpaceRef space, CGBitmapInfo bitmapInfo, CGDataProviderRef provider,
                         const CGFloat* decode, bool shouldInterpolate, CGColorRenderingIntent intent);
CGImageRef CGImageRetain(CGImageRef image);
void CGImageRelease(CGImageRef image);
size_t CGImageGetWidth(CGImageRef image);
size_t CGImageGetHeight(CGImageRef image);
size_t CGImageGetBytesPerRow(CGImageRef image);
size_t CGImageGetBitsPerComponent(CGImageRef image);
size_t CGImageGetBitsPerPixel(CGImageRef image);
CGBitmapInfo CGImageGetBitmapInfo(CGImageRef image);
