// The plain configuration records of the capture addon.
#pragma once

#include <cstdint>
#include <string>

namespace norva_capture {

// What initializeCaptureCore was given; held for the engine's lifetime.
struct GlobalConfig {
  std::string filesPath;
  std::string dataPath;
  std::string environment;
  std::string appVersion;
};

// One system-audio recording. deviceId is accepted but never read: the system output is recorded.
struct SystemAudioCaptureConfig {
  std::string outputDirectory;  // UTF-8 path of the chunk files
  int32_t chunkLengthMs = 2000;
  std::string deviceId;
};

// One microphone recording; an empty deviceId records from the default input.
struct MicrophoneCaptureConfig {
  std::string outputDirectory;
  int32_t chunkLengthMs = 2000;
  std::string deviceId;
};

}  // namespace norva_capture
