// The program's recorder: keeps the list of displays fresh, probes the screen-recording
// permission, builds the stream's configuration and filter, starts and stops the capture, and
// prints the audio level every 0.1 s.
#pragma once

#include <ScreenCaptureKit/ScreenCaptureKit.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "CaptureCore.h"
#include "Published.h"
#include "RunLoop.h"

namespace norva_system_audio {

// There is no display to capture.
class ScreenRecorderError : public std::runtime_error {
 public:
  ScreenRecorderError() : std::runtime_error("noDisplayFound") {}
};

// The capture ended with an error of the stream.
class CaptureFailedError : public std::runtime_error {
 public:
  explicit CaptureFailedError(const NSErrorPtr& error)
      : std::runtime_error(error ? error->localizedDescription : std::string("The capture failed")) {}
};

class ScreenRecorder : public std::enable_shared_from_this<ScreenRecorder> {
 public:
  enum class CaptureType { display, window };

  // Timers tick on `mainLoop`, which must outlive the recorder.
  static std::shared_ptr<ScreenRecorder> make(norva_tools::RunLoop& mainLoop, std::shared_ptr<CaptureCore> captureCore);
  ~ScreenRecorder();

  // Whether this process may record the screen.
  bool canRecord();
  // Before the first start: refreshes the displays once and adds one more 3-second refresh.
  void monitorAvailableContent();
  // Returns when the capture has ended normally. Throws ScreenRecorderError without a display and
  // CaptureFailedError when the capture ended with an error (after stopping what was left of it).
  // A recorder already running returns at once.
  void start();
  // Stops a running capture and waits for it; a recorder that is not running ignores it.
  void stop();
  // Set before start.
  void setPcmBufferHandler(PcmBufferHandler handler);

  SCStreamConfiguration streamConfiguration() const;
  SCContentFilterPtr getContentFilter();
  void refreshAvailableContent();
  int64_t scaleFactor() const;
  void startAudioMetering();

  const dispatch_semaphore_t cleanupSemaphore = dispatch_semaphore_create(0);
  norva_tools::Published<bool> isRunning{false};
  norva_tools::Published<CaptureType> captureType{CaptureType::display};
  norva_tools::Published<SCDisplayPtr> selectedDisplay;
  norva_tools::Published<SCWindowPtr> selectedWindow;
  norva_tools::Published<bool> isAppExcluded{true};
  norva_tools::Published<CGSize> contentSize{CGSize{1, 1}};
  norva_tools::Published<std::vector<SCDisplayPtr>> availableDisplays;
  norva_tools::Published<bool> isAppAudioExcluded{false};
  norva_tools::Published<std::shared_ptr<AudioLevelsProvider>> audioLevelsProvider{
      std::make_shared<AudioLevelsProvider>()};
  const double audioLevelRefreshRate = 0.1;

 private:
  ScreenRecorder(norva_tools::RunLoop& mainLoop, std::shared_ptr<CaptureCore> captureCore);
  // Applies a display or capture type stored during a capture to the running stream.
  void watchSelection();
  void selectionChanged();
  void updateEngine();
  // Starts a refresh and returns; `done` runs when it is answered.
  void refreshAvailableContent(std::function<void()> done);
  void meterTick();

  norva_tools::RunLoop& mainLoop_;
  const std::shared_ptr<CaptureCore> captureCore_;

  std::mutex mu_;
  bool isSetup_ = false;
  std::vector<norva_tools::Cancellable> subscriptions_;
  norva_tools::Cancellable audioMeterCancellable_;
  PcmBufferHandler pcmBufferHandler_;
  std::vector<norva_tools::Cancellable> selectionObservers_;
  // What the running stream was last given, so that storing the same again updates nothing.
  CGDirectDisplayID engineDisplay_ = 0;
  CaptureType engineCaptureType_ = CaptureType::display;
};

}  // namespace norva_system_audio
