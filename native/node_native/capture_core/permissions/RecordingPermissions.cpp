#include "RecordingPermissions.h"

#include <AVFoundation/AVCaptureDevice.h>

#include <exception>

#include "AudioSourceCaptureAuthorizer.h"
#include "ModuleResidency.h"
#include "easylogging++.h"

namespace norva_capture {

const char* MicPermissionText(long status) {
  switch (status) {
    case AVAuthorizationStatusNotDetermined:
      return "not-determined";
    case AVAuthorizationStatusRestricted:
      return "restricted";
    case AVAuthorizationStatusDenied:
      return "denied";
    case AVAuthorizationStatusAuthorized:
      return "granted";
    default:
      return "unknown";
  }
}

const char* CurrentMicPermission() {
  return MicPermissionText(AVCaptureDevice::authorizationStatusForMediaType(AVMediaTypeAudio));
}

void RequestMicAccess(std::function<void(const char* answer)> answer) {
  // The system answers on a thread of its own, whenever the user does: the code it then runs is this
  // module's, which must still be loaded although every environment that asked may be gone.
  norva_meetings::KeepModuleLoaded();
  AVCaptureDevice::requestAccessForMediaType(
      AVMediaTypeAudio, [answer = std::move(answer)](bool granted) { answer(granted ? "granted" : "denied"); });
}

std::string RunSystemAudioPermissionProbe(norva_meetings::GlobalObjects& globalObjects) {
  try {
    return norva_meetings::AudioSourceCaptureAuthorizer::probeSystemAudioPermission(globalObjects) ? "granted"
                                                                                                   : "denied";
  } catch (const std::exception& e) {
    LOG(ERROR) << "[SystemAudioPermission] probe threw: " << e.what();
  } catch (...) {
    LOG(ERROR) << "[SystemAudioPermission] probe threw (unknown exception)";
  }
  return "unknown";
}

}  // namespace norva_capture
