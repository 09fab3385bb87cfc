/*
 * Checks capture settings and computes the size an image is scaled down to.
 */
#include "ScreenshotTypes.h"

#include <algorithm>
#include <stdexcept>

namespace norva_screenshot {

void CaptureConfig::validate() const {
  if (maxWidth < 1) throw std::invalid_argument("CaptureConfig: maxWidth must be positive");
  if (maxHeight < 1) throw std::invalid_argument("CaptureConfig: maxHeight must be positive");
  if (jpegQuality < 1 || jpegQuality > 100)
    throw std::invalid_argument("CaptureConfig: jpegQuality must be between 1 and 100");
}

PixelSize FitWithin(int32_t width, int32_t height, int32_t maxWidth, int32_t maxHeight) {
  if (maxWidth >= width && maxHeight >= height) return {width, height};
  // The tighter ratio wins: 5120 x 2880 into 3000 x 3000 gives min(1.04, 0.586), so 3000 x 1687
  // after truncation.
  const double scale = std::min(static_cast<double>(maxHeight) / height, static_cast<double>(maxWidth) / width);
  // Truncation can reach 0 for a very thin image; max keeps each side at least 1.
  return {std::max(1, static_cast<int32_t>(scale * width)), std::max(1, static_cast<int32_t>(scale * height))};
}

}  // namespace norva_screenshot
