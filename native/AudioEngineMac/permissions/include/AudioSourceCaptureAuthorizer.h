// Whether system audio can be recorded, found out by trying: a short, quiet 22 kHz tone plays on the
// default output while a process tap captures the system output, and the capture is cut into 10-ms
// frames. Any frame with a non-zero sample means the tap hears the computer ("### AUDIO PERMISSION:
// OK TO RECORD"); no frame, or only frames of zeros, means it does not ("### AUDIO PERMISSION:
// CANNOT RECORD").
#pragma once

#include <memory>

#include "GlobalObjects.h"
#include "engine/command_line_parser.h"
#include "media_pipeline/media_types.h"
#include "steady_time_source.h"

namespace norva_meetings {

class AudioSourceCaptureAuthorizer {
 public:
  AudioSourceCaptureAuthorizer(GlobalObjects& globalObjects, CommandLineParser& parser);

  // The engine's permission check: probes for a "--recording-source" of system audio and returns 0
  // (the verdict is the log line), 22 for any other source, 2 when the check failed (an unknown
  // source value among the failures).
  MediaFilterError authorizeSource();

  // True for "OK TO RECORD". Probes run one at a time in a process. Throws when the check itself
  // fails (the tap cannot be set up or started, the capture ends with a failure, or the tone fails
  // and nothing was heard); an aggregate device that does not answer is tried three times in all.
  // In a build without the process-tap source nothing runs and the verdict is "CANNOT RECORD".
  static bool probeSystemAudioPermission(GlobalObjects& globalObjects);
  // The same, with the waits and sleeps of clock.
  static bool probeSystemAudioPermission(GlobalObjects& globalObjects, SteadyTimeSource& clock);
  // For a caller whose objects may be torn down while the probe runs (a module's uninitialize):
  // the probe holds both until it returns. reporter must be the one globalObjects names; throws
  // std::invalid_argument otherwise or when globalObjects is empty.
  static bool probeSystemAudioPermission(std::shared_ptr<GlobalObjects> globalObjects,
                                         std::shared_ptr<ReporterSentry> reporter,
                                         SteadyTimeSource& clock = *SteadyTimeSource::real());

 private:
  GlobalObjects& globalObjects;
  CommandLineParser& parser;
};

}  // namespace norva_meetings
