#include "FrameImages.h"

#include <CoreGraphics/CGBitmapContext.h>
#include <ImageIO/ImageIO.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

#include "OutputFile.h"
#include "string_utils.h"

namespace norva_screenshot {

namespace {

constexpr uint32_t kBitmapInfo = kCGImageAlphaPremultipliedFirst | kCGBitmapByteOrder32Little;  // 8194
constexpr uint32_t kOpaqueBitmapInfo = kCGImageAlphaNoneSkipFirst | kCGBitmapByteOrder32Little;

template <typename T, void (*Release)(T*)>
struct Releaser {
  void operator()(T* object) const { Release(object); }
};
template <typename T, void (*Release)(T*)>
using Scoped = std::unique_ptr<T, Releaser<T, Release>>;
using ScopedColorSpace = Scoped<CGColorSpace, CGColorSpaceRelease>;
using ScopedContext = Scoped<CGContext, CGContextRelease>;
using ScopedDestination = Scoped<CGImageDestination, CGImageDestinationRelease>;
using ScopedDataProvider = Scoped<CGDataProvider, CGDataProviderRelease>;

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

void GiveBlockBack(void* info, const void*, size_t) { delete static_cast<FrameStorage::Block*>(info); }

// Copies a row of BGRA pixels in one pass that also ANDs their words together, which the compiler
// vectorises; the AND's alpha byte is 255 when every pixel of the row is opaque.
uint32_t CopyRowAndingWords(const uint8_t* from, uint8_t* to, size_t width) {
  uint32_t all = 0xFFFFFFFFu;
  for (size_t x = 0; x < width; ++x) {
    uint32_t word;
    std::memcpy(&word, from + 4 * x, 4);
    std::memcpy(to + 4 * x, &word, 4);
    all &= word;
  }
  return all;
}

// Copies the rows, testing their alpha until one has a pixel that is not opaque (the rest are
// plainly copied), each row shown to `visit` once copied. True when every pixel is opaque. The
// bytes past each row's pixels are zeroed: scaling reads a little past the pixels, and what the
// block held there before must not change the picture.
bool CopyRowsNotingOpacity(const uint8_t* from, size_t fromRowBytes, uint8_t* to, size_t toRowBytes, size_t width,
                           size_t height, const CopiedRowVisitor& visit) {
  bool opaque = true;
  for (size_t y = 0; y < height; ++y) {
    const uint8_t* source = from + y * fromRowBytes;
    uint8_t* row = to + y * toRowBytes;
    if (opaque)
      opaque = CopyRowAndingWords(source, row, width) >> 24 == 0xFF;
    else
      std::memcpy(row, source, 4 * width);
    std::memset(row + 4 * width, 0, toRowBytes - 4 * width);
    if (visit) visit(row);
  }
  return opaque;
}

}  // namespace

ScopedCGImage CGImageFromPixelBuffer(const void* base, size_t width, size_t height, size_t bytesPerRow,
                                     FrameStorage& storage, const CopiedRowVisitor& visit) {
  if (!base || width == 0 || height == 0 || bytesPerRow < 4 * width) return nullptr;
  const size_t rowBytes = (4 * width + 63) / 64 * 64;
  std::unique_ptr<FrameStorage::Block> block(new (std::nothrow) FrameStorage::Block(storage.Take(rowBytes * height)));
  if (!block || !*block) return nullptr;
  const bool opaque = CopyRowsNotingOpacity(static_cast<const uint8_t*>(base), bytesPerRow, block->get(), rowBytes,
                                            width, height, visit);
  ScopedDataProvider provider(
      CGDataProviderCreateWithData(block.get(), block->get(), rowBytes * height, GiveBlockBack));
  if (!provider) return nullptr;
  block.release();  // the provider's now: given back when the image and the provider have gone
  // Every pixel opaque: the same picture with the alpha skipped, which scaling can leave out.
  const uint32_t bitmapInfo = opaque ? kOpaqueBitmapInfo : kBitmapInfo;
  ScopedColorSpace space(CGColorSpaceCreateDeviceRGB());
  return ScopedCGImage(CGImageCreate(width, height, 8, 32, rowBytes, space.get(), bitmapInfo, provider.get(), nullptr,
                                     false, kCGRenderingIntentDefault));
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
