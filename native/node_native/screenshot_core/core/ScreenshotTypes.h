// The records that pass between the JavaScript class, the engine and the capture back end, and the
// back end's interface.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace norva_screenshot {

enum class SourceType : int32_t {
  Window = 0,
  Monitor = 1,
};

struct CaptureConfig {
  uint64_t sourceId = 0;  // a window or display id; for a monitor, 0 is the main display
  SourceType sourceType = SourceType::Monitor;
  int32_t maxWidth = 3000;
  int32_t maxHeight = 3000;
  int32_t jpegQuality = 80;  // percent, 1 to 100
  std::string outputFile;    // UTF-8; empty: the JPEG bytes come back in the result

  // Throws std::invalid_argument for a maximum below 1 or a quality outside 1 to 100.
  void validate() const;
};

struct CaptureSource {
  uint64_t id = 0;
  SourceType type = SourceType::Window;
  std::string name;
  std::string appName;
  int32_t x = 0;  // frame in points, truncated toward zero
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  uint64_t monitorId = 0;
  bool isOnScreen = false;
  bool isMinimized = false;
};

struct CaptureResult {
  std::vector<uint8_t> jpegData;  // empty when the image went to the output file
  int32_t width = 0;              // of the JPEG image
  int32_t height = 0;
  int64_t captureTimestampMs = 0;  // wall clock, since the Unix epoch
  std::string pixelHash;           // of the full, unscaled frame
};

struct PixelSize {
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const PixelSize&) const = default;
};

// The size an image of `width` x `height` is scaled to so that it fits both maxima: one factor
// for both sides, never enlarged, at least 1 x 1.
PixelSize FitWithin(int32_t width, int32_t height, int32_t maxWidth, int32_t maxHeight);

// The settings the module hands the engine when it starts; the engine keeps none of them.
struct GlobalConfig {
  std::string dataPath;
  std::string workPath;  // the data path again
  std::string environment;
  std::string appVersion;
};

class IScreenCapture {
 public:
  virtual ~IScreenCapture() = default;
  // Never throw for platform failures: an empty list instead.
  virtual std::vector<CaptureSource> ListWindows() = 0;
  virtual std::vector<CaptureSource> ListMonitors() = 0;
  virtual CaptureResult Capture(const CaptureConfig& config) = 0;
  virtual bool HasPermission() = 0;
  // May make the system ask the user for screen-recording access.
  virtual void RequestPermission() = 0;
};

// The platform's back end.
std::unique_ptr<IScreenCapture> CreateScreenCapture();

}  // namespace norva_screenshot
