// The pixels of a Core Graphics image, for checking what an image holds.
#pragma once

#include <CoreGraphics/CGBitmapContext.h>

#include <cstdint>
#include <vector>

namespace test_support {

// The image's BGRA pixels in tight rows, drawn unscaled over transparent black.
inline std::vector<uint8_t> PixelsOf(CGImageRef image) {
  const size_t width = CGImageGetWidth(image);
  const size_t height = CGImageGetHeight(image);
  std::vector<uint8_t> pixels(width * height * 4);
  CGColorSpaceRef space = CGColorSpaceCreateDeviceRGB();
  CGContextRef context = CGBitmapContextCreate(pixels.data(), width, height, 8, width * 4, space,
                                               kCGImageAlphaPremultipliedFirst | kCGBitmapByteOrder32Little);
  CGContextDrawImage(context, CGRectMake(0, 0, width, height), image);
  CGContextRelease(context);
  CGColorSpaceRelease(space);
  return pixels;
}

}  // namespace test_support
