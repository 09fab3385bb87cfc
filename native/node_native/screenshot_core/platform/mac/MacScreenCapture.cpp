/*
 * Captures one screen frame with ScreenCaptureKit calls posted to a private run-loop thread. A
 * shareable-content fetch yields a filter for the requested window or display, and a one-frame
 * stream delivers a BGRA pixel buffer. That buffer is copied into a CGImage while its difference
 * hash is computed, then scaled and encoded as JPEG. Each asynchronous call is waited for with a
 * dispatch semaphore and a time-out, and its answer goes through a SharedAnswer so that a late
 * handler writes nowhere. Listing windows or monitors reuses the fetch and turns failures into
 * empty lists.
 */
#include "MacScreenCapture.h"

#include <ScreenCaptureKit/ScreenCaptureKit.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>

#include "FrameImages.h"
#include "ImageHash.h"
#include "OutputFile.h"
#include "easylogging++.h"

namespace norva_screenshot {

namespace {

// The outer content wait (15 s) is longer than the inner answer wait (10 s), so the posted item
// normally ends its own wait before the caller gives up on it.
constexpr int64_t kContentWaitSeconds = 15;
constexpr int64_t kContentAnswerWaitSeconds = 10;
constexpr int64_t kStartWaitSeconds = 5;
constexpr int64_t kFrameWaitSeconds = 5;
constexpr int64_t kStopWaitSeconds = 3;

// The caller never tests how a wait ended, only the shared state afterwards.
void WaitSeconds(const dispatch_semaphore_t& semaphore, int64_t seconds) {
  dispatch_semaphore_wait(semaphore, dispatch_time(DISPATCH_TIME_NOW, seconds * NSEC_PER_SEC));
}

// Signals when it goes, so a completion handler always lets its waiter go.
struct SignalOnExit {
  dispatch_semaphore_t semaphore;
  ~SignalOnExit() { dispatch_semaphore_signal(semaphore); }
};

// An answer that a completion handler hands to a caller who may have stopped waiting. The caller
// takes it when its wait ends; from then on answers are dropped, so a late one never writes into
// what the caller has moved on from.
template <typename T>
class SharedAnswer {
 public:
  void set(T value) {
    std::lock_guard lock(mu_);
    if (!abandoned_) value_ = std::move(value);
  }
  // Moves the value out, so each SharedAnswer is taken once; every caller here takes it exactly
  // once, after its wait.
  T take() {
    std::lock_guard lock(mu_);
    abandoned_ = true;
    return std::move(value_);
  }

 private:
  std::mutex mu_;
  bool abandoned_ = false;
  // Default-constructed, so a take after a time-out gives an empty answer: no filter, empty error
  // text, empty lists.
  T value_{};
};

// A point value of the platform, truncated toward zero into 32 bits.
int32_t Truncate(double value) {
  // NaN is the only value unequal to itself and maps to 0. Other values are clamped to the int32
  // range before truncation, so infinities become the limits: 1919.7 gives 1919 and -0.5 gives 0.
  if (!(value == value)) return 0;
  return static_cast<int32_t>(std::trunc(std::clamp(value, static_cast<double>(std::numeric_limits<int32_t>::min()),
                                                    static_cast<double>(std::numeric_limits<int32_t>::max()))));
}

// With neither content nor error this text keeps the failure non-empty, so callers still treat it
// as an error.
std::string ErrorText(const NSErrorPtr& error) { return error ? error->localizedDescription : "nil content"; }

struct ShareableContentData {
  std::vector<CaptureSource> windows;
  std::vector<CaptureSource> monitors;
  SCShareableContentPtr content;
};

struct ContentAnswer {
  ShareableContentData data;
  std::string error;
};

struct FilterAnswer {
  SCContentFilterPtr filter;
  std::string error;
};

ShareableContentData ReadContent(const SCShareableContent& content) {
  ShareableContentData data;
  for (const SCWindowPtr& window : content.windows) {
    const std::string appName = window->owningApplication ? window->owningApplication->applicationName : "";
    const int32_t width = Truncate(window->frame.size.width);
    const int32_t height = Truncate(window->frame.size.height);
    // The size is truncated before the test, so a window 0.6 points wide is dropped along with
    // those off layer 0 and those with neither a title nor an application name.
    if (window->windowLayer != 0 || (window->title.empty() && appName.empty()) || width < 1 || height < 1) continue;
    CaptureSource source;
    source.id = window->windowID;
    source.type = SourceType::Window;
    source.name = window->title;
    source.appName = appName;
    source.x = Truncate(window->frame.origin.x);
    source.y = Truncate(window->frame.origin.y);
    source.width = width;
    source.height = height;
    source.isOnScreen = window->onScreen;
    data.windows.push_back(std::move(source));
  }
  for (const SCDisplayPtr& display : content.displays) {
    CaptureSource source;
    source.id = display->displayID;
    source.type = SourceType::Monitor;
    // Other displays are numbered by their place in the list so far: with the main display first,
    // the rest are Display 2, Display 3 and so on.
    source.name = CGDisplayIsMain(display->displayID) ? std::string("Main Display")
                                                      : "Display " + std::to_string(data.monitors.size() + 1);
    source.x = Truncate(display->frame.origin.x);
    source.y = Truncate(display->frame.origin.y);
    source.width = Truncate(display->frame.size.width);
    source.height = Truncate(display->frame.size.height);
    source.isOnScreen = true;
    data.monitors.push_back(std::move(source));
  }
  return data;
}

// Runs one shareable-content request on the private thread and waits for its item to finish; the
// handler's result goes through `onAnswer`. A thread that cannot take the request leaves it
// unanswered.
void RequestContent(SCKRunLoopThread& thread, SCShareableContent::CompletionHandler onAnswer) {
  // done covers the posted item and answered covers the completion handler; the item holds the
  // thread until the handler answers or 10 seconds pass.
  dispatch_semaphore_t done = dispatch_semaphore_create(0);
  // onAnswer is moved into the item and then into the handler, so a handler running after both
  // waits refers to nothing on this stack.
  const bool posted = thread.post([onAnswer = std::move(onAnswer), done]() mutable {
    SignalOnExit finished{done};
    dispatch_semaphore_t answered = dispatch_semaphore_create(0);
    SCShareableContent::getShareableContentExcludingDesktopWindows(
        true, false, [onAnswer = std::move(onAnswer), answered](SCShareableContentPtr content, NSErrorPtr error) {
          SignalOnExit signal{answered};
          onAnswer(std::move(content), std::move(error));
        });
    WaitSeconds(answered, kContentAnswerWaitSeconds);
  });
  // When post fails nothing runs, and the caller's SharedAnswer is taken empty.
  if (posted) WaitSeconds(done, kContentWaitSeconds);
}

// After a time-out without an answer both lists are empty.
ShareableContentData FetchShareableContent(SCKRunLoopThread& thread) {
  // Shared with the handler, so the answer stays alive if the handler runs after this call has
  // returned.
  auto answer = std::make_shared<SharedAnswer<ContentAnswer>>();
  RequestContent(thread, [answer](SCShareableContentPtr content, NSErrorPtr error) {
    ContentAnswer result;
    if (!content || error) {
      result.error = ErrorText(error);
    } else {
      result.data = ReadContent(*content);
      result.data.content = std::move(content);
    }
    answer->set(std::move(result));
  });
  // Taken whether or not an answer came. After a time-out the error text is empty, so the empty
  // lists are returned without a throw.
  ContentAnswer result = answer->take();
  if (!result.error.empty()) throw std::runtime_error("FetchShareableContent failed: " + result.error);
  return std::move(result.data);
}

FilterAnswer MakeFilter(const SCShareableContent& content, const CaptureConfig& config) {
  // Only the low 32 bits of sourceId are compared: 4294967301 (2^32 + 5) matches window or display
  // 5.
  const auto wanted = static_cast<uint32_t>(config.sourceId & 0xFFFFFFFFu);
  if (config.sourceType == SourceType::Monitor) {
    // For a monitor, sourceId 0 means the main display; a window id of 0 is compared as it is.
    const uint32_t displayId = config.sourceId == 0 ? CGMainDisplayID() : wanted;
    for (const SCDisplayPtr& display : content.displays)
      if (display->displayID == displayId) return {SCContentFilter::initWithDisplay(display, {}), ""};
    return {nullptr, "display not found in shareable content"};
  }
  for (const SCWindowPtr& window : content.windows)
    if (window->windowID == wanted) return {SCContentFilter::initWithDesktopIndependentWindow(window), ""};
  return {nullptr, "window not found in shareable content"};
}

SCContentFilterPtr CreateCaptureFilter(SCKRunLoopThread& thread, const CaptureConfig& config) {
  auto answer = std::make_shared<SharedAnswer<FilterAnswer>>();
  // config is captured by value, so a handler that runs after Capture has returned still reads
  // valid settings.
  RequestContent(thread, [answer, config](SCShareableContentPtr content, NSErrorPtr error) {
    answer->set(!content || error ? FilterAnswer{nullptr, ErrorText(error)} : MakeFilter(*content, config));
  });
  FilterAnswer result = answer->take();
  // No filter and no error text means the wait ran out or post failed; both are reported as "timed
  // out".
  if (!result.filter) throw std::runtime_error("Capture: " + (result.error.empty() ? "timed out" : result.error));
  return result.filter;
}

// Takes the first screen frame of a stream. A frame that arrives after the caller has taken (or
// given up on) one is dropped; the stream's sample keeps and releases its own buffer.
class NorvaFrameReceiver : public SCStreamOutput {
 public:
  // Releases a frame that arrived but was never taken.
  ~NorvaFrameReceiver() override {
    if (pixelBuffer_) CVPixelBufferRelease(pixelBuffer_);
  }

  void didOutputSampleBuffer(SCStream&, CMSampleBufferRef sample, SCStreamOutputType type) override {
    if (type != SCStreamOutputTypeScreen) return;
    CVImageBufferRef image = CMSampleBufferGetImageBuffer(sample);
    if (!image) return;
    {
      std::lock_guard lock(mu_);
      // Only the first frame is retained, and none after TakeFrame, so the buffer held is never
      // replaced or leaked.
      if (received_ || abandoned_) return;
      pixelBuffer_ = CVPixelBufferRetain(image);
      received_ = true;
    }
    // Signalled outside the lock, and at most once, because received_ stops later frames before
    // they get here.
    dispatch_semaphore_signal(frameSemaphore_);
  }

  void WaitForFrame() { WaitSeconds(frameSemaphore_, kFrameWaitSeconds); }

  // Ends the wait for good: the frame taken (one reference, now the caller's) or null.
  CVPixelBufferRef TakeFrame() {
    std::lock_guard lock(mu_);
    // Set under the same lock as delivery: a frame either lands before this and is returned, or it
    // is dropped.
    abandoned_ = true;
    CVPixelBufferRef frame = pixelBuffer_;
    pixelBuffer_ = nullptr;
    return frame;
  }

 private:
  std::mutex mu_;
  bool received_ = false;
  bool abandoned_ = false;
  CVPixelBufferRef pixelBuffer_ = nullptr;
  dispatch_semaphore_t frameSemaphore_ = dispatch_semaphore_create(0);
};

// Runs start or stop on the private thread and waits for its completion handler; the handler's
// error text, or empty.
std::string RunStreamCall(SCKRunLoopThread& thread, const SCStreamPtr& stream, bool start, int64_t waitSeconds) {
  auto answer = std::make_shared<SharedAnswer<std::string>>();
  dispatch_semaphore_t answered = dispatch_semaphore_create(0);
  // Only an error sets the answer. Success and a time-out both leave the empty string, so a start
  // that has not answered in time is not reported as failing here.
  SCStream::CompletionHandler handler = [answer, answered](NSErrorPtr error) {
    if (error) answer->set(error->localizedDescription);
    dispatch_semaphore_signal(answered);
  };
  // Start and stop are issued on the private thread, while the handler holds the answer's shared
  // pointer and may run after this call has returned.
  const bool posted = thread.post([stream, start, handler = std::move(handler)]() mutable {
    if (start)
      stream->startCaptureWithCompletionHandler(std::move(handler));
    else
      stream->stopCaptureWithCompletionHandler(std::move(handler));
  });
  if (posted) WaitSeconds(answered, waitSeconds);
  return answer->take();
}

// A one-frame stream of the filter's source; the first frame's pixel buffer, retained.
CVPixelBufferRef CaptureOneFrame(SCKRunLoopThread& thread, const SCContentFilterPtr& filter, int32_t width,
                                 int32_t height) {
  // The stream is asked for the content rect's truncated size; the frame's actual width, height
  // and row stride are read back from the buffer afterwards.
  SCStreamConfiguration configuration;
  configuration.width = static_cast<size_t>(width);
  configuration.height = static_cast<size_t>(height);
  configuration.pixelFormat = kCVPixelFormatType_32BGRA;
  configuration.minimumFrameInterval = CMTimeMake(1, 1);
  configuration.showsCursor = false;
  configuration.queueDepth = 1;
  // A serial queue delivers samples to the receiver one at a time.
  dispatch_queue_t queue = dispatch_queue_create("com.norva.screenshot.frames", DISPATCH_QUEUE_SERIAL);
  auto receiver = std::make_shared<NorvaFrameReceiver>();
  SCStreamPtr stream = SCStream::initWithFilter(filter, configuration);

  NSErrorPtr error;
  stream->addStreamOutput(receiver, SCStreamOutputTypeScreen, queue, &error);
  if (error) throw std::runtime_error("addStreamOutput failed: " + error->localizedDescription);

  const std::string startError = RunStreamCall(thread, stream, true, kStartWaitSeconds);
  if (!startError.empty()) throw std::runtime_error("startCapture failed: " + startError);
  // Waits up to 5 seconds for the first frame, then stops the stream whether or not one came.
  receiver->WaitForFrame();
  RunStreamCall(thread, stream, false, kStopWaitSeconds);  // its error changes nothing

  // Taken only after stop. A frame that arrives between the time-out and this call is still
  // returned.
  CVPixelBufferRef frame = receiver->TakeFrame();
  if (!frame)
    throw std::runtime_error(
        "Capture timed out waiting for frame. This usually means screen recording permission is not granted.");
  return frame;
}

// One list of a fresh fetch; a failure is a Warning line and an empty list.
std::vector<CaptureSource> ListSources(SCKRunLoopThread& thread, const char* operation, const char* noun,
                                       std::vector<CaptureSource> ShareableContentData::*list) {
  // The member pointer picks windows or monitors out of one fetch, so both lists share the
  // filtering in ReadContent.
  try {
    ShareableContentData data = FetchShareableContent(thread);
    LOG(INFO) << operation << ": found " << (data.*list).size() << " " << noun;
    return std::move(data.*list);
  } catch (const std::exception& e) {
    LOG(WARNING) << operation << ": " << e.what();
    return {};
  }
}

struct ReleasePixelBuffer {
  void operator()(__CVBuffer* buffer) const { CVPixelBufferRelease(buffer); }
};
using ScopedPixelBuffer = std::unique_ptr<__CVBuffer, ReleasePixelBuffer>;

int64_t WallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::unique_ptr<IScreenCapture> CreateScreenCapture() { return std::make_unique<MacScreenCapture>(); }

MacScreenCapture::MacScreenCapture(SCKRunLoopThread& thread) : thread_(&thread) {}

// A null thread_ falls back to the process-wide SharedSCKThread().
SCKRunLoopThread& MacScreenCapture::Thread() { return thread_ ? *thread_ : SharedSCKThread(); }

std::vector<CaptureSource> MacScreenCapture::ListWindows() {
  return ListSources(Thread(), "ListWindows", "windows", &ShareableContentData::windows);
}

std::vector<CaptureSource> MacScreenCapture::ListMonitors() {
  return ListSources(Thread(), "ListMonitors", "monitors", &ShareableContentData::monitors);
}

CaptureResult MacScreenCapture::Capture(const CaptureConfig& config) {
  // Settings are checked before any platform work, so a bad maximum or quality throws
  // std::invalid_argument without a capture.
  config.validate();
  // Refused before anything is captured or written.
  if (!config.outputFile.empty()) CheckOutputFile(config.outputFile);
  // A steady clock times the work for the log line; the wall-clock timestamp is taken separately
  // at the end.
  const auto started = std::chrono::steady_clock::now();

  SCKRunLoopThread& thread = Thread();
  const SCContentFilterPtr filter = CreateCaptureFilter(thread, config);
  const CGRect content = filter->contentRect();
  const int32_t width = Truncate(content.size.width);
  const int32_t height = Truncate(content.size.height);
  // A content rect that truncates to 0, such as one 0.5 points wide, is refused before any stream
  // is made.
  if (width < 1 || height < 1) throw std::runtime_error("Capture: source has zero size");

  CaptureResult result;
  ScopedCGImage image;
  {
    // The frame lives only in this block: its pixels are copied and hashed, then it is unlocked
    // and released, so only the copy is scaled and encoded.
    ScopedPixelBuffer frame(CaptureOneFrame(thread, filter, width, height));
    // Locked read-only so that the base address stays valid while the rows are copied.
    CVPixelBufferLockBaseAddress(frame.get(), kCVPixelBufferLock_ReadOnly);
    void* base = CVPixelBufferGetBaseAddress(frame.get());
    const size_t frameWidth = CVPixelBufferGetWidth(frame.get());
    const size_t frameHeight = CVPixelBufferGetHeight(frame.get());
    const size_t bytesPerRow = CVPixelBufferGetBytesPerRow(frame.get());
    // The hash of the full frame rides along the copy, reading each row while it is in the cache:
    // one pass over the frame's memory instead of two.
    DHashBuilder hash(static_cast<int>(frameWidth), static_cast<int>(frameHeight));
    image = CGImageFromPixelBuffer(base, frameWidth, frameHeight, bytesPerRow, frames_,
                                   [&hash](const uint8_t* row) { hash.AddRow(row); });
    // Formatted even when the copy failed part-way; the throw below then discards the whole
    // result.
    result.pixelHash = FormatDHash(hash.Hash());
    CVPixelBufferUnlockBaseAddress(frame.get(), kCVPixelBufferLock_ReadOnly);
  }
  if (!image) throw std::runtime_error("Capture: CGImageFromPixelBuffer failed");

  const ScopedCGImage scaled = ScaleImageIfNeeded(image.get(), config);
  // The size reported is the scaled image's, which FitWithin may have shrunk: a 5120 x 2880 frame
  // under 3000 x 3000 maxima gives 3000 x 1687.
  result.width = static_cast<int32_t>(CGImageGetWidth(scaled.get()));
  result.height = static_cast<int32_t>(CGImageGetHeight(scaled.get()));
  // Empty when outputFile is set, because the JPEG then sits on disk.
  result.jpegData = EncodeToJpeg(scaled.get(), config);

  const auto elapsedMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  LOG(INFO) << "Capture completed: " << result.width << "x" << result.height << " quality=" << config.jpegQuality
            << " jpeg=" << result.jpegData.size() << " bytes"
            << " hash=" << result.pixelHash << " time=" << elapsedMs << "ms";
  // Taken after encoding, so it marks when the result was ready rather than when the frame
  // arrived.
  result.captureTimestampMs = WallClockMs();
  return result;
}

// Answers without prompting the user; RequestPermission below may bring up the system prompt.
bool MacScreenCapture::HasPermission() { return CGPreflightScreenCaptureAccess(); }

void MacScreenCapture::RequestPermission() { CGRequestScreenCaptureAccess(); }

}  // namespace norva_screenshot
