// Asks the platform whether this process may record the microphone, and the user when nobody has
// answered yet; prints the answer as the marker line the caller reads.
#pragma once

#include <cstdint>

#include "media_pipeline/media_types.h"

namespace norva_meetings {

class MicrophoneCaptureAuthorizer {
 public:
  enum Status : int32_t { Granted = 0, Denied = 1, Unknown = 3 };

  // Logs "### AUDIO PERMISSION: OK TO RECORD" or "... CANNOT RECORD" and returns 0 when the platform
  // gave an answer (waiting, without a time limit, for the user's answer when it is not decided
  // yet); logs "... UNKNOWN ERROR" and returns 2 for a status it does not know.
  MediaFilterError authorizeMicrophone();
  int32_t getAuthorizationStatus() const { return status; }

 private:
  int32_t status = Unknown;
};

}  // namespace norva_meetings
