// Capture-device authorisation as AVFoundation gives it. On Linux the microphone's status and the
// answer to a request are settings of the simulated machine (platform/coreaudio).
#pragma once

#include <AVFoundation/AVMediaFormat.h>

#include <functional>

enum AVAuthorizationStatus : long {
  AVAuthorizationStatusNotDetermined = 0,
  AVAuthorizationStatusRestricted = 1,
  AVAuthorizationStatusDenied = 2,
  AVAuthorizationStatusAuthorized = 3,
};

class AVCaptureDevice {
 public:
  // The microphone's status for audio; other media types are restricted here.
  static AVAuthorizationStatus authorizationStatusForMediaType(AVMediaType mediaType);
  // Asks for access; the handler is called once, on a thread of its own, with the answer (for a
  // status that is not determined the answer is kept as the new status). Other media types are
  // refused.
  static void requestAccessForMediaType(AVMediaType mediaType, std::function<void(bool granted)> handler);
};
