#include "FrameImages.h"

#include <CoreGraphics/CGBitmapContext.h>
#include <ImageIO/ImageIO.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

#include "OutputFile.h"
#include "string_utils.h"

namespace norva_screenshot {

namespace {

constexpr uint32_t kBitmapInfo = kCGImageAlphaPremultipliedFirst | kCGBitmapByteOrder32Little;  // 8194

template <typename T, void (*Release)(T*)>
struct Releaser {
  void operator()(T* object) const { Release(object); }
};
template <typename T, void (*Release)(T*)>
using Scoped = std::unique_ptr<T, Releaser<T, Release>>;
using ScopedColorSpace = Scoped<CGColorSpace, CGColorSpaceRelease>;
using ScopedContext = Scoped<CGContext, CGContextRelease>;
using ScopedDestination = Scoped<CGImageDestination, CGImageDestinationRelease>;

// A name beside `target` for writing it in full before it replaces the file callers read.
std::filesystem::path TemporarySibling(const std::filesystem::path& target) {
  static std::mt19937_64 random{std::random_device{}()};
  static std::mutex randomMutex;
  uint64_t tag = 0;
  {
    std::lock_guard lock(randomMutex);
    tag = random();
  }
  char suffix[40];
  std::snprintf(suffix, sizeof suffix, ".%d.%016llx.tmp", static_cast<int>(::getpid()),
                static_cast<unsigned long long>(tag));
  std::string name = ".";
  name += target.filename().string();
  name += suffix;
  return target.parent_path() / name;
}

void Finalize(CGImageDestinationRef destination, CGImageRef image, float quality) {
  const CGImageDestinationProperties properties{{kCGImageDestinationLossyCompressionQuality, quality}};
  CGImageDestinationAddImage(destination, image, &properties);
  if (!CGImageDestinationFinalize(destination)) throw std::runtime_error("EncodeToJpeg: finalize failed");
}

}  // namespace

ScopedCGImage CGImageFromPixelBuffer(void* base, size_t width, size_t height, size_t bytesPerRow) {
  ScopedColorSpace space(CGColorSpaceCreateDeviceRGB());
  ScopedContext context(CGBitmapContextCreate(base, width, height, 8, bytesPerRow, space.get(), kBitmapInfo));
  return ScopedCGImage(context ? CGBitmapContextCreateImage(context.get()) : nullptr);
}

ScopedCGImage ScaleImageIfNeeded(CGImageRef image, const CaptureConfig& config) {
  const auto width = static_cast<int32_t>(CGImageGetWidth(image));
  const auto height = static_cast<int32_t>(CGImageGetHeight(image));
  const PixelSize target = FitWithin(width, height, config.maxWidth, config.maxHeight);
  if (target == PixelSize{width, height}) return ScopedCGImage(CGImageRetain(image));
  ScopedColorSpace space(CGColorSpaceCreateDeviceRGB());
  ScopedContext context(CGBitmapContextCreate(nullptr, static_cast<size_t>(target.width),
                                              static_cast<size_t>(target.height), 8,
                                              4 * static_cast<size_t>(target.width), space.get(), kBitmapInfo));
  ScopedCGImage scaled;
  if (context.get()) {
    CGContextSetInterpolationQuality(context.get(), kCGInterpolationHigh);
    CGContextDrawImage(context.get(), CGRectMake(0, 0, target.width, target.height), image);
    scaled.reset(CGBitmapContextCreateImage(context.get()));
  }
  if (!scaled) throw std::runtime_error("Capture: ScaleImageIfNeeded failed");
  return scaled;
}

std::vector<uint8_t> EncodeToJpeg(CGImageRef image, const CaptureConfig& config) {
  const float quality = static_cast<float>(config.jpegQuality) / 100.0f;
  std::vector<uint8_t> data;
  if (config.outputFile.empty()) {
    ScopedDestination destination(CGImageDestinationCreateWithData(&data, kUTTypeJPEG, 1, nullptr));
    if (!destination.get()) throw std::runtime_error("EncodeToJpeg: failed to create memory destination");
    Finalize(destination.get(), image, quality);
    return data;
  }
  const std::filesystem::path target = norva_meetings::pathFromUtf8(config.outputFile);
  const std::filesystem::path temporary = TemporarySibling(target);
  struct RemoveUnlessRenamed {
    const std::filesystem::path& path;
    bool renamed = false;
    ~RemoveUnlessRenamed() {
      std::error_code ignored;
      if (!renamed) std::filesystem::remove(path, ignored);
    }
  } cleanup{temporary};
  {
    ScopedDestination destination(CGImageDestinationCreateWithURL(temporary.c_str(), kUTTypeJPEG, 1, nullptr));
    if (!destination.get()) throw std::runtime_error("EncodeToJpeg: failed to create file destination");
    Finalize(destination.get(), image, quality);
  }
  // Looked at again just before the rename: the name may have changed while the frame was taken.
  CheckOutputFile(config.outputFile);
  std::error_code renameError;
  std::filesystem::rename(temporary, target, renameError);
  if (renameError) throw std::runtime_error("EncodeToJpeg: finalize failed");
  cleanup.renamed = true;
  return data;
}

}  // namespace norva_screenshot
