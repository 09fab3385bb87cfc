// The work on a frame once it has arrived: an image copied out of the frame, scaled down to fit the
// caller's maxima with Core Graphics, and encoded as JPEG with ImageIO.
#pragma once

#include <CoreGraphics/CGImage.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "FrameStorage.h"
#include "ScreenshotTypes.h"

namespace norva_screenshot {

struct ReleaseCGImage {
  void operator()(CGImage* image) const { CGImageRelease(image); }
};
using ScopedCGImage = std::unique_ptr<CGImage, ReleaseCGImage>;

// Sees each row of a frame's copy, top first, right after it was copied (still in the cache).
using CopiedRowVisitor = std::function<void(const uint8_t* row)>;

// An image holding a copy of the frame's BGRA pixels (rows `bytesPerRow` apart), so the frame can go
// right after; the copy lives in a block of `storage`, given back when the image goes. Null when no
// image could be made (`visit` then may not have seen every row).
ScopedCGImage CGImageFromPixelBuffer(const void* base, size_t width, size_t height, size_t bytesPerRow,
                                     FrameStorage& storage, const CopiedRowVisitor& visit = {});

// The image scaled down with high-quality interpolation to fit the maxima (itself when it fits).
// Throws std::runtime_error "Capture: ScaleImageIfNeeded failed".
ScopedCGImage ScaleImageIfNeeded(CGImageRef image, const CaptureConfig& config);

// The JPEG at config.jpegQuality: its bytes, or none when it went to config.outputFile (written
// under a temporary name in the same folder and renamed, so a failure never leaves a partial file
// where a good one was). Throws std::runtime_error with an "EncodeToJpeg: " text, or the text of
// CheckOutputFile when the name no longer holds a regular file or nothing.
std::vector<uint8_t> EncodeToJpeg(CGImageRef image, const CaptureConfig& config);

}  // namespace norva_screenshot
