// The macOS capture back end: ScreenCaptureKit for listing and one-frame streams, Core Graphics
// for the image and its scaling, ImageIO for the JPEG. Every ScreenCaptureKit request is issued on
// the private thread; the caller waits for each answer with a fixed time-out.
#pragma once

#include "FrameStorage.h"
#include "SCKRunLoopThread.h"
#include "ScreenshotTypes.h"

namespace norva_screenshot {

class MacScreenCapture : public IScreenCapture {
 public:
  // On the process's private thread, started by the first listing or capture.
  MacScreenCapture() = default;
  // On the given thread (tests).
  explicit MacScreenCapture(SCKRunLoopThread& thread);

  std::vector<CaptureSource> ListWindows() override;
  std::vector<CaptureSource> ListMonitors() override;
  CaptureResult Capture(const CaptureConfig& config) override;
  bool HasPermission() override;
  void RequestPermission() override;

 private:
  SCKRunLoopThread& Thread();

  SCKRunLoopThread* thread_ = nullptr;  // null: the process's private thread
  FrameStorage frames_;                 // the copies of the frames; keeps the last one's block
};

}  // namespace norva_screenshot
