/*
 * Microphone permission is answered by the simulated audio machine: the status is read from it
 * directly, and each request's outcome reaches the handler on a detached thread after the
 * machine's delay.
 */
#include <AVFoundation/AVCaptureDevice.h>
#include <CoreAudioSim/Control.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

AVAuthorizationStatus AVCaptureDevice::authorizationStatusForMediaType(AVMediaType mediaType) {
  // Media other than audio is always reported Restricted.
  if (mediaType != AVMediaTypeAudio) return AVAuthorizationStatusRestricted;
  return static_cast<AVAuthorizationStatus>(coreaudio_sim::micAuthorization());
}

void AVCaptureDevice::requestAccessForMediaType(AVMediaType mediaType, std::function<void(bool)> handler) {
  coreaudio_sim::MicRequestOutcome outcome;
  // Other media ask nothing of the machine; the handler gets a default-constructed outcome.
  if (mediaType == AVMediaTypeAudio) outcome = coreaudio_sim::requestMicAccess();
  // The platform answers on a queue of its own choosing, never on the asking thread.
  std::thread([outcome, handler = std::move(handler)] {
    if (outcome.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(outcome.delayMs));
    if (!handler) return;
    // Exceptions are caught because one leaving a thread's function ends the process.
    try {
      handler(outcome.granted);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "AVCaptureDevice: the access handler failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "AVCaptureDevice: the access handler failed\n");
    }
  }).detach();
}
