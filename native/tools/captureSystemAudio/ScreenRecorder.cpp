/*
 * Drives one ScreenCaptureKit capture and the state around it, held in Published values that
 * callers can watch. make builds the recorder and then subscribes to the display and capture-type
 * selections. start sets up the content refresh once, starts the 100 ms metering timer, builds the
 * configuration and filter, then blocks reading frames until the capture ends; stop ends it from
 * another thread. While running, a changed selection is pushed to the capture core from a detached
 * thread, and mu_ guards the private state these threads share.
 */
#include "ScreenRecorder.h"

#include <AppKit/NSScreen.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "OutputLines.h"

namespace norva_system_audio {

namespace {

using namespace std::chrono_literals;
using norva_tools::logError;

CGDirectDisplayID idOf(const SCDisplayPtr& display) { return display ? display->displayID : 0; }

}  // namespace

std::shared_ptr<ScreenRecorder> ScreenRecorder::make(norva_tools::RunLoop& mainLoop,
                                                     std::shared_ptr<CaptureCore> captureCore) {
  // The constructor is private and weak_from_this is empty until a shared_ptr owns the object, so
  // subscribing can only happen after this line.
  std::shared_ptr<ScreenRecorder> recorder(new ScreenRecorder(mainLoop, std::move(captureCore)));
  recorder->watchSelection();
  return recorder;
}

ScreenRecorder::ScreenRecorder(norva_tools::RunLoop& mainLoop, std::shared_ptr<CaptureCore> captureCore)
    : mainLoop_(mainLoop), captureCore_(std::move(captureCore)) {}

ScreenRecorder::~ScreenRecorder() {
  stop();
  norva_tools::printLine("Screen recorder stopped.");
}

void ScreenRecorder::watchSelection() {
  std::weak_ptr<ScreenRecorder> weak = weak_from_this();
  // Holds only a weak pointer, so the observers stored in the recorder do not keep it alive; a
  // change after it is gone does nothing.
  auto changed = [weak](const auto&) {
    if (const std::shared_ptr<ScreenRecorder> self = weak.lock()) self->selectionChanged();
  };
  std::lock_guard lock(mu_);
  selectionObservers_.push_back(selectedDisplay.subscribe(changed));
  selectionObservers_.push_back(captureType.subscribe(changed));
}

void ScreenRecorder::selectionChanged() {
  if (!isRunning.get()) return;
  const CGDirectDisplayID display = idOf(selectedDisplay.get());
  const CaptureType type = captureType.get();
  {
    std::lock_guard lock(mu_);
    // Comparing and recording under one lock means repeated changes to the same value send only
    // one update; storing the display already streamed returns here.
    if (display == engineDisplay_ && type == engineCaptureType_) return;
    engineDisplay_ = display;
    engineCaptureType_ = type;
  }
  // The update runs off the notifying thread, and the captured shared_ptr keeps the recorder alive
  // until it finishes.
  std::thread([self = shared_from_this()] { self->updateEngine(); }).detach();
}

void ScreenRecorder::updateEngine() {
  SCContentFilterPtr filter;
  // getContentFilter throws ScreenRecorderError when no display is known; the error is only logged
  // and the capture core is not updated.
  try {
    filter = getContentFilter();
  } catch (const std::exception& e) {
    logError(std::string("Failed to update the captureCore: ") + e.what());
    return;
  }
  captureCore_->update(streamConfiguration(), filter);
}

bool ScreenRecorder::canRecord() {
  // Blocks the calling thread until the content request answers; any content returned counts as
  // permission, whatever the error. The flag is shared so the callback writes to storage it
  // co-owns.
  auto granted = std::make_shared<bool>(false);
  const dispatch_semaphore_t answered = dispatch_semaphore_create(0);
  SCShareableContent::getShareableContentExcludingDesktopWindows(
      false, true, [granted, answered](SCShareableContentPtr content, NSErrorPtr) {
        *granted = content != nullptr;
        dispatch_semaphore_signal(answered);
      });
  dispatch_semaphore_wait(answered, DISPATCH_TIME_FOREVER);
  return *granted;
}

void ScreenRecorder::refreshAvailableContent(std::function<void()> done) {
  SCShareableContent::getShareableContentWithCompletionHandler(
      [weak = weak_from_this(), done = std::move(done)](SCShareableContentPtr content, NSErrorPtr error) {
        if (const std::shared_ptr<ScreenRecorder> self = weak.lock()) {
          if (!content && !error)
            error = std::make_shared<const NSError>(NSError{
                "No content or error", 0, "The operation couldn\u2019t be completed. (No content or error error 0.)"});
          if (error) {
            logError("Failed to get the shareable content: " + error->localizedDescription);
          } else {
            self->availableDisplays.set(content->displays);
            // A display chosen earlier is kept; only an empty selection takes the first display,
            // or stays empty when there are none.
            if (!self->selectedDisplay.get())
              self->selectedDisplay.set(content->displays.empty() ? nullptr : content->displays.front());
          }
        }
        // done runs on every path, even when the recorder is gone, so a caller waiting on it
        // always wakes.
        done();
      });
}

void ScreenRecorder::refreshAvailableContent() {
  const dispatch_semaphore_t done = dispatch_semaphore_create(0);
  refreshAvailableContent([done] { dispatch_semaphore_signal(done); });
  dispatch_semaphore_wait(done, DISPATCH_TIME_FOREVER);
}

void ScreenRecorder::monitorAvailableContent() {
  {
    std::lock_guard lock(mu_);
    if (isSetup_) return;
  }
  refreshAvailableContent();
  // Every 3 s the list is refreshed without waiting; the timer holds a weak pointer and is kept in
  // subscriptions_.
  norva_tools::Cancellable timer = mainLoop_.addTimer(3s, [weak = weak_from_this()] {
    if (const std::shared_ptr<ScreenRecorder> self = weak.lock()) self->refreshAvailableContent([] {});
  });
  std::lock_guard lock(mu_);
  subscriptions_.push_back(std::move(timer));
}

int64_t ScreenRecorder::scaleFactor() const {
  const std::shared_ptr<const NSScreen> screen = NSScreen::mainScreen();
  if (!screen) return 2;
  const double factor = screen->backingScaleFactor();
  // Truncates the backing scale, e.g. 2.0 gives 2 and 1.5 gives 1. No screen, a non-finite value
  // or one of a million or more falls back to 2, which also keeps the cast in range.
  return std::isfinite(factor) && std::abs(factor) < 1e6 ? static_cast<int64_t>(factor) : 2;
}

SCStreamConfiguration ScreenRecorder::streamConfiguration() const {
  SCStreamConfiguration configuration;
  configuration.capturesAudio = true;
  configuration.sampleRate = 16000;
  configuration.channelCount = 1;
  configuration.excludesCurrentProcessAudio = true;
  const SCDisplayPtr display = selectedDisplay.get();
  if (captureType.get() == CaptureType::display && display) {
    const int64_t scale = scaleFactor();
    int64_t width = 0;
    int64_t height = 0;
    // Pixels are points times scale, e.g. 1512 × 982 at scale 2 gives 3024 × 1964; an overflow or
    // negative result leaves the configuration's own size.
    if (!__builtin_mul_overflow(display->width, scale, &width) &&
        !__builtin_mul_overflow(display->height, scale, &height) && width >= 0 && height >= 0) {
      configuration.width = static_cast<size_t>(width);
      configuration.height = static_cast<size_t>(height);
    }
  }
  // start uses frames only for contentSize, so one frame a second with one in the queue is enough.
  configuration.minimumFrameInterval = CMTimeMake(1, 1);
  configuration.queueDepth = 1;
  return configuration;
}

SCContentFilterPtr ScreenRecorder::getContentFilter() {
  const std::vector<SCDisplayPtr> displays = availableDisplays.get();
  // Always selects the first available display, replacing any earlier choice; with none the
  // selection becomes null and the throw follows.
  selectedDisplay.set(displays.empty() ? nullptr : displays.front());
  const SCDisplayPtr display = selectedDisplay.get();
  if (!display) throw ScreenRecorderError();
  return SCContentFilter::initWithDisplay(display, {});
}

void ScreenRecorder::setPcmBufferHandler(PcmBufferHandler handler) {
  std::lock_guard lock(mu_);
  pcmBufferHandler_ = std::move(handler);
}

void ScreenRecorder::startAudioMetering() {
  norva_tools::Cancellable timer = mainLoop_.addTimer(100ms, [weak = weak_from_this()] {
    if (const std::shared_ptr<ScreenRecorder> self = weak.lock()) self->meterTick();
  });
  std::lock_guard lock(mu_);
  audioMeterCancellable_ = std::move(timer);
}

void ScreenRecorder::meterTick() {
  const AudioLevels levels = displayedLevels(captureCore_->powerMeter().values());
  audioLevelsProvider.get()->audioLevels.set(levels);
  norva_tools::printLine(powerLine(levels));
}

void ScreenRecorder::start() {
  if (isRunning.get()) return;
  bool setup = false;
  {
    std::lock_guard lock(mu_);
    setup = isSetup_;
  }
  if (!setup) {
    monitorAvailableContent();
    std::lock_guard lock(mu_);
    isSetup_ = true;
  }
  startAudioMetering();
  const SCStreamConfiguration configuration = streamConfiguration();
  const SCContentFilterPtr filter = getContentFilter();
  PcmBufferHandler handler;
  {
    std::lock_guard lock(mu_);
    // These are recorded before isRunning becomes true, so the selection notifications that follow
    // compare against what the stream was actually given.
    engineDisplay_ = idOf(filter->display());
    engineCaptureType_ = captureType.get();
    handler = pcmBufferHandler_;
  }
  isRunning.set(true);
  if (handler) captureCore_->setPcmBufferHandler(handler);
  const std::shared_ptr<FrameSequence> frames = captureCore_->startCapture(configuration, filter);
  // Blocks here for the whole capture; contentSize is set only when the frame's size differs, so
  // watchers hear only of real changes.
  while (const std::optional<CapturedFrame> frame = frames->next()) {
    const CGSize size = frame->contentRect.size;
    const CGSize current = contentSize.get();
    if (size.width != current.width || size.height != current.height) contentSize.set(size);
  }
  const NSErrorPtr error = frames->error();
  if (!error) return;
  logError(error->localizedDescription);
  // Nothing records any more: leave no stream, timer or level behind, and tell the caller.
  captureCore_->stopCapture();
  {
    std::lock_guard lock(mu_);
    audioMeterCancellable_.cancel();
  }
  audioLevelsProvider.get()->audioLevels.set(AudioLevels{});
  isRunning.set(false);
  throw CaptureFailedError(error);
}

void ScreenRecorder::stop() {
  if (!isRunning.get()) return;
  captureCore_->stopCapture();
  {
    std::lock_guard lock(mu_);
    audioMeterCancellable_.cancel();
  }
  audioLevelsProvider.get()->audioLevels.set(AudioLevels{});
  isRunning.set(false);
  dispatch_semaphore_signal(cleanupSemaphore);
}

}  // namespace norva_system_audio
