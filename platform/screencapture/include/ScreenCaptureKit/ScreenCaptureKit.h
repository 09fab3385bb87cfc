// ScreenCaptureKit as the screen code uses it, over the simulated screen: what can be captured
// (windows, displays, applications), content filters, stream configurations, and streams that hand
// samples to outputs on the callers' serial queues.
//
// Objects are shared pointers, as strong references are on the platform. Completion handlers run
// on a queue of the simulated screen, never on the caller's thread. A stream takes outputs of every
// type; it produces samples for the screen type only.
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
};

class SCStream;

class SCStreamOutput {
 public:
  virtual ~SCStreamOutput() = default;
  // stream:didOutputSampleBuffer:ofType:, on the queue given with the output.
  virtual void didOutputSampleBuffer(SCStream& stream, CMSampleBufferRef sampleBuffer, SCStreamOutputType type) = 0;
};
using SCStreamOutputPtr = std::shared_ptr<SCStreamOutput>;

class SCStream {
 public:
  using CompletionHandler = std::function<void(NSErrorPtr error)>;

  // The configuration is copied. A stream still running when its last reference goes stops.
  SCSIM_API static std::shared_ptr<SCStream> initWithFilter(SCContentFilterPtr filter,
                                                            const SCStreamConfiguration& configuration);
  SCSIM_API ~SCStream();
  SCStream(const SCStream&) = delete;
  SCStream& operator=(const SCStream&) = delete;

  // The stream keeps the output until it is removed or the stream goes. False (and `error`, when
  // given, set) when the output cannot be added.
  SCSIM_API bool addStreamOutput(SCStreamOutputPtr output, SCStreamOutputType type, dispatch_queue_t sampleHandlerQueue,
                                 NSErrorPtr* error);
  SCSIM_API bool removeStreamOutput(const SCStreamOutputPtr& output, SCStreamOutputType type, NSErrorPtr* error);

  SCSIM_API void startCaptureWithCompletionHandler(CompletionHandler completionHandler);
  SCSIM_API void stopCaptureWithCompletionHandler(CompletionHandler completionHandler);

 private:
  explicit SCStream(std::shared_ptr<screencapture_sim::detail::StreamState> state);
  std::shared_ptr<screencapture_sim::detail::StreamState> state_;
};
using SCStreamPtr = std::shared_ptr<SCStream>;
