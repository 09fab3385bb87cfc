/*
 * Holds one capture back end behind an initialized flag: Initialize makes it with
 * CreateScreenCapture, Uninitialize drops it, and every listing or capture goes through Backend,
 * which throws until Initialize has run. The permission calls instead answer false or do nothing
 * while uninitialized.
 */
#include "ScreenshotCore.h"

#include <stdexcept>

#include "easylogging++.h"

namespace norva_screenshot {

ScreenshotCore::~ScreenshotCore() {
  // A throw from Uninitialize, its logging included, must not leave the destructor; capture_ is
  // reset below however that call ended.
  try {
    Uninitialize();
  } catch (...) {
  }
  capture_.reset();
}

bool ScreenshotCore::Initialize(const GlobalConfig&, norva_meetings::GlobalObjects* objects) {
  if (initialized_) return true;
  if (objects == nullptr) throw std::runtime_error("ScreenshotCore::Initialize requires valid GlobalObjects");
  objects_ = objects;
  capture_ = CreateScreenCapture();
  initialized_ = true;
  LOG(INFO) << "ScreenshotCore initialized";
  return true;
}

void ScreenshotCore::Uninitialize() {
  if (!initialized_) return;
  capture_.reset();
  objects_ = nullptr;
  initialized_ = false;
  LOG(INFO) << "ScreenshotCore uninitialized";
}

IScreenCapture& ScreenshotCore::Backend() {
  if (!initialized_) throw std::runtime_error("ScreenshotCore not initialized");
  return *capture_;
}

std::vector<CaptureSource> ScreenshotCore::ListWindows() { return Backend().ListWindows(); }

std::vector<CaptureSource> ScreenshotCore::ListMonitors() { return Backend().ListMonitors(); }

CaptureResult ScreenshotCore::Capture(const CaptureConfig& config) {
  IScreenCapture& backend = Backend();
  // Backend comes first, so an uninitialized engine reports that before any settings error.
  config.validate();
  return backend.Capture(config);
}

bool ScreenshotCore::HasScreenCapturePermission() { return initialized_ && capture_->HasPermission(); }

void ScreenshotCore::RequestScreenCapturePermission() {
  if (initialized_) capture_->RequestPermission();
}

}  // namespace norva_screenshot
