// The format service over what the AAC writer takes (FFmpegAudio.h).
#include "ExtAudioFile/AudioFormat.h"

#include <cstring>
#include <vector>

#include "ExtAudioFile/FFmpegAudio.h"

namespace {

// The value of a property as bytes, or a status saying why there is none.
OSStatus propertyValue(AudioFormatPropertyID id, UInt32 specifierSize, const void* specifier,
                       std::vector<unsigned char>& value) {
  // The format comes from the specifier: a bare AudioFormatID for sample rates, or the mFormatID
  // of a whole description for channel counts.
  AudioFormatID format = 0;
  if (id == kAudioFormatProperty_AvailableEncodeSampleRates) {
    if (specifier == nullptr || specifierSize != sizeof(AudioFormatID)) return kAudioFormatBadSpecifierSizeError;
    std::memcpy(&format, specifier, sizeof format);
  } else if (id == kAudioFormatProperty_AvailableEncodeNumberChannels) {
    if (specifier == nullptr || specifierSize != sizeof(AudioStreamBasicDescription)) {
      return kAudioFormatBadSpecifierSizeError;
    }
    format = static_cast<const AudioStreamBasicDescription*>(specifier)->mFormatID;
  } else {
    return kAudioFormatUnsupportedPropertyError;
  }
  // The specifier is checked before the format, so a wrong size reports the size error. Any format
  // other than AAC, linear PCM included, has no encoder here.
  if (format != kAudioFormatMPEG4AAC) return kAudioFormatUnknownFormatError;

  value.clear();
  // Each entry is appended as its raw bytes in host order, so eight channel counts make 32 bytes.
  auto append = [&value](const auto& entry) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&entry);
    value.insert(value.end(), bytes, bytes + sizeof entry);
  };
  if (id == kAudioFormatProperty_AvailableEncodeSampleRates) {
    // Each rate becomes a range whose ends are equal.
    for (const int rate : ffaudio::aacSampleRates()) append(AudioValueRange{Float64(rate), Float64(rate)});
  } else {
    for (UInt32 channels = 1; channels <= static_cast<UInt32>(ffaudio::kMaxAacChannels); ++channels) append(channels);
  }
  return noErr;
}

}  // namespace

extern "C" {

OSStatus AudioFormatGetPropertyInfo(AudioFormatPropertyID inPropertyID, UInt32 inSpecifierSize, const void* inSpecifier,
                                    UInt32* outPropertyDataSize) {
  // The size is found by building the whole value and measuring it.
  if (outPropertyDataSize == nullptr) return kAudio_ParamError;
  std::vector<unsigned char> value;
  const OSStatus status = propertyValue(inPropertyID, inSpecifierSize, inSpecifier, value);
  if (status != noErr) return status;
  *outPropertyDataSize = static_cast<UInt32>(value.size());
  return noErr;
}

OSStatus AudioFormatGetProperty(AudioFormatPropertyID inPropertyID, UInt32 inSpecifierSize, const void* inSpecifier,
                                UInt32* ioPropertyDataSize, void* outPropertyData) {
  // A null output buffer is accepted only with zero room, and then nothing is written.
  if (ioPropertyDataSize == nullptr || (outPropertyData == nullptr && *ioPropertyDataSize > 0)) {
    return kAudio_ParamError;
  }
  std::vector<unsigned char> value;
  const OSStatus status = propertyValue(inPropertyID, inSpecifierSize, inSpecifier, value);
  if (status != noErr) return status;
  const size_t entry =
      inPropertyID == kAudioFormatProperty_AvailableEncodeSampleRates ? sizeof(AudioValueRange) : sizeof(UInt32);
  // Room is rounded down to whole entries, so no partial entry is copied. For example, 20 bytes of
  // room holds one 16-byte rate range (16 bytes written) but five 4-byte channel counts (20
  // bytes).
  const size_t room = *ioPropertyDataSize / entry * entry;
  const size_t written = value.size() < room ? value.size() : room;
  if (written > 0) std::memcpy(outPropertyData, value.data(), written);
  *ioPropertyDataSize = static_cast<UInt32>(written);
  return noErr;
}
}
