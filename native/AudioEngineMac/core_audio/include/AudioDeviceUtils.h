// A device's delay (buffer, latency, safety offset and stream latency frames at its nominal rate)
// in 100-ns ticks, the unit of presentation times.
#pragma once

#include <CoreAudio/CoreAudio.h>

namespace norva_meetings {

class AudioDeviceUtils {
 public:
  // isInput: the input scope (logged as "Microphone"), else the output scope ("System Output").
  // Failed reads count as 0; a rate that cannot be read is 0 and gives a non-finite delay.
  static double getDeviceLatency(AudioDeviceID device, bool isInput);
};

}  // namespace norva_meetings
