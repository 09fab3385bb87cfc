// ScreenCaptureKit as the screen code uses it, over the simulated screen: what can be captured
// (windows, displays, applications), content filters, stream configurations, and streams that hand
// samples to outputs on the callers' serial queues.
//
// Objects are shared pointers, as strong references are on the platform. Completion handlers run
// on a queue of the simulated screen, never on the caller's thread. A stream takes outputs of every
// type; it produces samples for the screen type and, when the configuration captures audio, for
// the audio type (never for the microphone type).
#pragma once

#include <CoreGraphics/CGDirectDisplay.h>
#include <CoreGraphics/CGGeometry.h>
#include <CoreGraphics/CGWindow.h>
#include <CoreMedia/CoreMedia.h>
#include <CoreVideo/CoreVideo.h>
#include <Foundation/NSError.h>
#include <ScreenCaptureSim/Export.h>
#include <dispatch/dispatch.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace screencapture_sim::detail {
struct StreamState;
}

inline constexpr const char* SCStreamErrorDomain = "com.apple.ScreenCaptureKit.SCStreamErrorDomain";

enum SCStreamErrorCode : long {
  SCStreamErrorUserDeclined = -3801,
  SCStreamErrorFailedToStart = -3802,
  SCStreamErrorMissingEntitlements = -3803,
  SCStreamErrorFailedApplicationConnectionInvalid = -3804,
  SCStreamErrorAttemptToStartStreamState = -3807,
  SCStreamErrorAttemptToStopStreamState = -3808,
  SCStreamErrorAttemptToUpdateFilterState = -3809,
  SCStreamErrorInternalError = -3811,
  SCStreamErrorInvalidParameter = -3812,
  SCStreamErrorNoWindowList = -3813,
  SCStreamErrorNoDisplayList = -3814,
};

enum SCStreamOutputType : long {
  SCStreamOutputTypeScreen = 0,
  SCStreamOutputTypeAudio = 1,
  SCStreamOutputTypeMicrophone = 2,
};

enum SCFrameStatus : long {
  SCFrameStatusComplete = 0,
  SCFrameStatusIdle = 1,
  SCFrameStatusBlank = 2,
  SCFrameStatusSuspended = 3,
  SCFrameStatusStarted = 4,
  SCFrameStatusStopped = 5,
};

// Keys of a screen sample's attachment dictionary: the frame status (an integer), the captured
// content's rectangle in points (a rectangle's dictionary), the content's scale to the output and
// the display's scale factor (floating-point numbers).
inline constexpr const char* SCStreamFrameInfoStatus = "SCStreamUpdateFrameStatus";
inline constexpr const char* SCStreamFrameInfoContentRect = "SCStreamUpdateFrameContentRect";
inline constexpr const char* SCStreamFrameInfoContentScale = "SCStreamUpdateFrameContentScale";
inline constexpr const char* SCStreamFrameInfoScaleFactor = "SCStreamUpdateFrameScaleFactor";

enum SCShareableContentStyle : long {
  SCShareableContentStyleNone = 0,
  SCShareableContentStyleWindow = 1,
  SCShareableContentStyleDisplay = 2,
  SCShareableContentStyleApplication = 3,
};

struct SCRunningApplication {
  std::string bundleIdentifier;
  std::string applicationName;
  pid_t processID = 0;
};
using SCRunningApplicationPtr = std::shared_ptr<const SCRunningApplication>;

struct SCWindow {
  CGWindowID windowID = 0;
  CGRect frame{};     // global display coordinates, in points
  std::string title;  // empty when the window has none
  long windowLayer = 0;
  SCRunningApplicationPtr owningApplication;  // null for windows without an owner
  bool onScreen = true;
  bool active = true;
};
using SCWindowPtr = std::shared_ptr<const SCWindow>;

struct SCDisplay {
  CGDirectDisplayID displayID = 0;
  CGRect frame{};
  long width = 0;
  long height = 0;
};
using SCDisplayPtr = std::shared_ptr<const SCDisplay>;

class SCShareableContent;
using SCShareableContentPtr = std::shared_ptr<const SCShareableContent>;

class SCShareableContent {
 public:
  using CompletionHandler = std::function<void(SCShareableContentPtr content, NSErrorPtr error)>;

  // A snapshot of what can be captured now. Without the screen-recording permission the handler
  // gets an error and no content.
  SCSIM_API static void getShareableContentExcludingDesktopWindows(bool excludeDesktopWindows, bool onScreenWindowsOnly,
                                                                   CompletionHandler completionHandler);
  // Every window, on screen or not, desktop elements included.
  SCSIM_API static void getShareableContentWithCompletionHandler(CompletionHandler completionHandler);

  std::vector<SCWindowPtr> windows;
  std::vector<SCDisplayPtr> displays;
  std::vector<SCRunningApplicationPtr> applications;
};

class SCContentFilter {
 public:
  SCSIM_API static std::shared_ptr<SCContentFilter> initWithDisplay(SCDisplayPtr display,
                                                                    std::vector<SCWindowPtr> excludingWindows);
  SCSIM_API static std::shared_ptr<SCContentFilter> initWithDesktopIndependentWindow(SCWindowPtr window);

  SCShareableContentStyle style() const {
    return display_ ? SCShareableContentStyleDisplay : SCShareableContentStyleWindow;
  }
  // The captured area in points, at the origin.
  SCSIM_API CGRect contentRect() const;

  // The source, one of the two.
  const SCDisplayPtr& display() const { return display_; }
  const SCWindowPtr& window() const { return window_; }
  const std::vector<SCWindowPtr>& excludedWindows() const { return excluded_; }

 private:
  SCContentFilter() = default;
  SCDisplayPtr display_;
  SCWindowPtr window_;
  std::vector<SCWindowPtr> excluded_;
};
using SCContentFilterPtr = std::shared_ptr<SCContentFilter>;

struct SCStreamConfiguration {
  size_t width = 0;  // 0: the filter's content size
  size_t height = 0;
  OSType pixelFormat = kCVPixelFormatType_32BGRA;
  CMTime minimumFrameInterval = CMTimeMake(0, 1);  // 0: as often as the screen changes (60 a second)
  bool showsCursor = true;
  long queueDepth = 3;
  bool capturesAudio = false;
  long sampleRate = 48000;  // audio frames per second
  long channelCount = 2;
  bool excludesCurrentProcessAudio = false;
};

class SCStream;

class SCStreamOutput {
 public:
  virtual ~SCStreamOutput() = default;
  // stream:didOutputSampleBuffer:ofType:, on the queue given with the output.
  virtual void didOutputSampleBuffer(SCStream& stream, CMSampleBufferRef sampleBuffer, SCStreamOutputType type) = 0;
};
using SCStreamOutputPtr = std::shared_ptr<SCStreamOutput>;

class SCStreamDelegate {
 public:
  virtual ~SCStreamDelegate() = default;
  // stream:didStopWithError:, on a queue of the simulated screen: the stream stopped by itself, or
  // a start without a completion handler failed.
  virtual void didStopWithError(SCStream& stream, NSErrorPtr error) = 0;
};
using SCStreamDelegatePtr = std::shared_ptr<SCStreamDelegate>;

class SCStream {
 public:
  using CompletionHandler = std::function<void(NSErrorPtr error)>;

  // The configuration is copied. The delegate is held weakly, as on the platform. A stream still
  // running when its last reference goes stops.
  SCSIM_API static std::shared_ptr<SCStream> initWithFilter(SCContentFilterPtr filter,
                                                            const SCStreamConfiguration& configuration,
                                                            const SCStreamDelegatePtr& delegate = nullptr);
  SCSIM_API ~SCStream();
  SCStream(const SCStream&) = delete;
  SCStream& operator=(const SCStream&) = delete;

  // The stream keeps the output until it is removed or the stream goes. False (and `error`, when
  // given, set) when the output cannot be added.
  SCSIM_API bool addStreamOutput(SCStreamOutputPtr output, SCStreamOutputType type, dispatch_queue_t sampleHandlerQueue,
                                 NSErrorPtr* error);
  SCSIM_API bool removeStreamOutput(const SCStreamOutputPtr& output, SCStreamOutputType type, NSErrorPtr* error);

  // A null handler leaves a failed start to the delegate.
  SCSIM_API void startCaptureWithCompletionHandler(CompletionHandler completionHandler);
  SCSIM_API void stopCaptureWithCompletionHandler(CompletionHandler completionHandler);
  // Kept for the stream's next start; a running stream goes on as it was started.
  SCSIM_API void updateConfiguration(const SCStreamConfiguration& configuration, CompletionHandler completionHandler);
  SCSIM_API void updateContentFilter(SCContentFilterPtr filter, CompletionHandler completionHandler);

  // The clock of the samples' presentation times; null when the screen gives streams none.
  SCSIM_API CMClockRef synchronizationClock() const;

 private:
  explicit SCStream(std::shared_ptr<screencapture_sim::detail::StreamState> state);
  std::shared_ptr<screencapture_sim::detail::StreamState> state_;
};
using SCStreamPtr = std::shared_ptr<SCStream>;
