// Creating Apple I/O audio units, setting a linear-PCM stream format, switching their I/O sides.
#pragma once

#include <AudioToolbox/AudioUnit.h>

#include <cstdint>

namespace norva_meetings {

class AudioUnitUtils {
 public:
  // The first component {type, subType, 'appl'}; the condition check fails with "Failed to find
  // Audio Unit component" when there is none. Returns AudioComponentInstanceNew's status.
  static OSStatus createAudioUnit(AudioUnit& unit, OSType type, OSType subType);
  // Sets kAudioUnitProperty_StreamFormat on (scope, element) to interleaved linear PCM; unchecked.
  static OSStatus configureAudioFormat(AudioUnit unit, double sampleRate, uint32_t channels, uint32_t bitsPerChannel,
                                       uint32_t formatFlags, AudioUnitScope scope, AudioUnitElement element);
  // Input side (input scope, element 1), then output side (output scope, element 0). With
  // tolerateErrors failures are logged and the input's status (else the output's) is returned;
  // without it they throw through the status check.
  static OSStatus configureIO(AudioUnit unit, bool enableInput, bool enableOutput, bool tolerateErrors);
};

}  // namespace norva_meetings
