// The work on a frame once it has arrived: an image copied out of the frame, scaled down to fit the
// caller's maxima with Core Graphics, and encoded as JPEG with ImageIO.
#pragma once

#include <CoreGraphics/CGImage.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "ScreenshotTypes.h"

namespace norva_screenshot {

struct ReleaseCGImage {
  void operator()(CGImage* image) const { CGImageRelease(image); }
};
using ScopedCGImage = std::unique_ptr<CGImage, ReleaseCGImage>;

// An image holding a copy of the frame's BGRA pixels, so the frame can go right after; null when
// no image could be made.
ScopedCGImage CGImageFromPixelBuffer(void* base, size_t width, size_t height, size_t bytesPerRow);

// The image scaled down with high-quality interpolation to fit the maxima (itself when it fits).
// Throws std::runtime_error "Capture: ScaleImageIfNeeded failed".
ScopedCGImage ScaleImageIfNeeded(CGImageRef image, const CaptureConfig& config);

// The JPEG at config.jpegQuality: its bytes, or none when it went to config.outputFile (written
// under a temporary name in the same folder and renamed, so a failure never leaves a partial file
// where a good one was). Throws std::runtime_error with an "EncodeToJpeg: " text, or the text of
// CheckOutputFile when the name no longer holds a regular file or nothing.
std::vector<uint8_t> EncodeToJpeg(CGImageRef image, const CaptureConfig& config);

}  // namespace norva_screenshot
