// Bitmap contexts: pixels in memory that images are drawn into (scaled with libswscale) and taken
// out of. A context made over the caller's bytes draws into them; CGBitmapContextCreateImage copies.
#pragma once

#include <CoreGraphics/CGImage.h>

struct CGContext;
using CGContextRef = CGContext*;

enum CGInterpolationQuality : int32_t {
  kCGInterpolationDefault = 0,
  kCGInterpolationNone = 1,
  kCGInterpolationLow = 2,
  kCGInterpolationMedium = 4,
  kCGInterpolationHigh = 3,
};

// Null for a format other than 8 bits per component in 32-bit BGRA (see CGImage.h), a size of 0,
// rows shorter than the width, or memory that cannot be had. bytesPerRow 0 with no data: chosen here.
CGContextRef CGBitmapContextCreate(void* data, size_t width, size_t height, size_t bitsPerComponent, size_t bytesPerRow,
                                   CGColorSpaceRef space, uint32_t bitmapInfo);
// A new image holding a copy of the context's pixels.
CGImageRef CGBitmapContextCreateImage(CGContextRef context);
void* CGBitmapContextGetData(CGContextRef context);
size_t CGBitmapContextGetWidth(CGContextRef context);
size_t CGBitmapContextGetHeight(CGContextRef context);
size_t CGBitmapContextGetBytesPerRow(CGContextRef context);
void CGContextRelease(CGContextRef context);

// High: area averaging when shrinking, bicubic when enlarging; None: nearest pixel; else bilinear.
void CGContextSetInterpolationQuality(CGContextRef context, CGInterpolationQuality quality);
// Draws the image scaled into `rect` (origin at the lower left), over what is there (source over).
void CGContextDrawImage(CGContextRef context, CGRect rect, CGImageRef image);
