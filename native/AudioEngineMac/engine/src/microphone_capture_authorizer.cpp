#include "engine/microphone_capture_authorizer.h"

#include <AVFoundation/AVCaptureDevice.h>
#include <easylogging++.h>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace norva_meetings {

namespace {

// The answer to a request, shared with the handler, which runs on a thread of the platform's and
// may still be returning from its signal when the asking thread has already gone on.
struct PendingAnswer {
  std::mutex mutex;
  std::condition_variable answered;
  bool done = false;
  bool granted = false;
};

bool requestAccess() {
  auto answer = std::make_shared<PendingAnswer>();
  AVCaptureDevice::requestAccessForMediaType(AVMediaTypeAudio, [answer](bool granted) {
    std::lock_guard lock(answer->mutex);
    answer->granted = granted;
    answer->done = true;
    answer->answered.notify_all();
  });
  std::unique_lock lock(answer->mutex);
  answer->answered.wait(lock, [&] { return answer->done; });
  return answer->granted;
}

}  // namespace

MediaFilterError MicrophoneCaptureAuthorizer::authorizeMicrophone() {
  bool granted = false;
  switch (AVCaptureDevice::authorizationStatusForMediaType(AVMediaTypeAudio)) {
    case AVAuthorizationStatusAuthorized:
      granted = true;
      break;
    case AVAuthorizationStatusRestricted:
    case AVAuthorizationStatusDenied:
      granted = false;
      break;
    case AVAuthorizationStatusNotDetermined:
      // The platform asks the user; the answer comes when they have given it.
      granted = requestAccess();
      break;
    default:
      LOG(ERROR) << "### AUDIO PERMISSION: UNKNOWN ERROR";
      status = Unknown;
      return MediaFilterError::GenericFailure;
  }
  LOG(INFO) << (granted ? "### AUDIO PERMISSION: OK TO RECORD" : "### AUDIO PERMISSION: CANNOT RECORD");
  status = granted ? Granted : Denied;
  return MediaFilterError::Success;
}

}  // namespace norva_meetings
