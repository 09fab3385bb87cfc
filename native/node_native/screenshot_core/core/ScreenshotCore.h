// The module's screenshot engine: forwards every request to the platform's capture back end once
// it has been initialized. Not thread-safe: the module calls it under its own lock.
#pragma once

#include <memory>
#include <vector>

#include "GlobalObjects.h"
#include "ScreenshotTypes.h"

namespace norva_screenshot {

class ScreenshotCore {
 public:
  ScreenshotCore() = default;
  // Stops the engine; never throws.
  ~ScreenshotCore();
  ScreenshotCore(const ScreenshotCore&) = delete;
  ScreenshotCore& operator=(const ScreenshotCore&) = delete;

  // Makes the back end. True when initialized (also when it already was, changing nothing);
  // throws std::runtime_error for null process objects.
  bool Initialize(const GlobalConfig& config, norva_meetings::GlobalObjects* objects);
  void Uninitialize();
  bool IsInitialized() const { return initialized_; }

  // Throw std::runtime_error "ScreenshotCore not initialized" before Initialize.
  std::vector<CaptureSource> ListWindows();
  std::vector<CaptureSource> ListMonitors();
  // Also throws the settings' std::invalid_argument and the back end's failures.
  CaptureResult Capture(const CaptureConfig& config);

  // False, and nothing asked, while not initialized.
  bool HasScreenCapturePermission();
  void RequestScreenCapturePermission();

 private:
  IScreenCapture& Backend();

  norva_meetings::GlobalObjects* objects_ = nullptr;
  std::unique_ptr<IScreenCapture> capture_;
  bool initialized_ = false;
};

}  // namespace norva_screenshot
