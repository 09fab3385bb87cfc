/*
 * Helpers that set up Apple Audio Units. They create an instance from a type and subtype, give it
 * a linear PCM stream format, and switch its input and output buses on or off. Failures come back
 * as OSStatus; a missing component and non-tolerated EnableIO failures go to the NORVA check
 * macros instead.
 */
#include "AudioUnitUtils.h"

#include <easylogging++.h>

#include "media_pipeline/checks.h"

namespace norva_meetings {

// Only components made by Apple are searched, and the first match is used. unit is written only by
// AudioComponentInstanceNew, whose status is returned.
OSStatus AudioUnitUtils::createAudioUnit(AudioUnit& unit, OSType type, OSType subType) {
  AudioComponentDescription description{type, subType, kAudioUnitManufacturer_Apple, 0, 0};
  AudioComponent component = AudioComponentFindNext(nullptr, &description);
  NORVA_CONDITION_CHECK(component != nullptr, "Failed to find Audio Unit component");
  return AudioComponentInstanceNew(component, &unit);
}

OSStatus AudioUnitUtils::configureAudioFormat(AudioUnit unit, double sampleRate, uint32_t channels,
                                              uint32_t bitsPerChannel, uint32_t formatFlags, AudioUnitScope scope,
                                              AudioUnitElement element) {
  AudioStreamBasicDescription format{};
  format.mSampleRate = sampleRate;
  format.mFormatID = kAudioFormatLinearPCM;
  format.mFormatFlags = formatFlags;
  // The sizes assume packed, interleaved samples with one frame per packet. For example, 16 bits
  // and 2 channels give 4 bytes per packet and per frame.
  format.mBytesPerPacket = (bitsPerChannel / 8) * channels;
  format.mFramesPerPacket = 1;
  format.mBytesPerFrame = format.mBytesPerPacket;
  format.mChannelsPerFrame = channels;
  format.mBitsPerChannel = bitsPerChannel;
  format.mReserved = 0;
  return AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, scope, element, &format, sizeof(format));
}

// Sets EnableIO for input on element 1 and output on element 0. With tolerateErrors a failure is
// only logged; without it, the failing status goes to NORVA_STATUS_CHECK.
OSStatus AudioUnitUtils::configureIO(AudioUnit unit, bool enableInput, bool enableOutput, bool tolerateErrors) {
  const UInt32 input = enableInput ? 1 : 0;
  const OSStatus inputStatus =
      AudioUnitSetProperty(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1, &input, sizeof(input));
  if (inputStatus != noErr) {
    if (tolerateErrors)
      LOG(WARNING) << "Failed to configure input on Audio Unit, status: " << inputStatus;
    else
      NORVA_STATUS_CHECK(inputStatus, "Failed to configure input on Audio Unit");
  }
  const UInt32 output = enableOutput ? 1 : 0;
  const OSStatus outputStatus =
      AudioUnitSetProperty(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Output, 0, &output, sizeof(output));
  if (outputStatus != noErr) {
    if (tolerateErrors)
      LOG(ERROR) << "Failed to configure output on Audio Unit, status: " << outputStatus;
    else
      NORVA_STATUS_CHECK(outputStatus, "Failed to configure output on Audio Unit");
  }
  // In tolerant mode an input failure takes precedence over the output status. Otherwise only
  // outputStatus is returned, leaving an input failure to NORVA_STATUS_CHECK alone.
  if (tolerateErrors) return inputStatus != noErr ? inputStatus : outputStatus;
  return outputStatus;
}

}  // namespace norva_meetings
