/*
 * Reads and sets the default input device's volume scalar at input scope and keeps it within
 * kMinimumVolume to kMaximumVolume. normalizeVolume chains the steps: it reads, decides with
 * volumeClamp, prints, then sets. An unreadable volume or a refused set leaves the device as it
 * was.
 */
#include "InputVolume.h"

#include <CoreAudio/CoreAudio.h>

#include <algorithm>
#include <cmath>

#include "InputDevices.h"
#include "NumberText.h"
#include "OutputLines.h"

namespace norva_mic {

namespace {

constexpr AudioObjectPropertyAddress kVolume{kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeInput,
                                             kAudioObjectPropertyElementMain};

}  // namespace

std::optional<float> getInputVolume() {
  const std::optional<AudioObjectID> device = defaultInputDeviceId();
  if (!device) return std::nullopt;
  Float32 volume = 0;
  UInt32 size = sizeof volume;
  // A device without the property must not read as silence: the clamp would then raise it.
  if (AudioObjectGetPropertyData(*device, &kVolume, 0, nullptr, &size, &volume) != noErr || size != sizeof volume)
    return std::nullopt;
  return volume;
}

void setInputVolume(float volume) {
  const AudioObjectID device = defaultInputDeviceId().value_or(kAudioObjectUnknown);
  // NaN fails both comparisons and throws with code 99. Without a default device the set goes to
  // kAudioObjectUnknown, and a non-zero status is thrown as a VolumeError.
  if (!(volume >= 0.0f && volume <= 1.0f)) throw VolumeError("setVolume must be 0.0..1.0", 99);
  const OSStatus status = AudioObjectSetPropertyData(device, &kVolume, 0, nullptr, sizeof volume, &volume);
  if (status != noErr) throw VolumeError("Set volume failed with " + std::to_string(status), status);
}

std::optional<VolumeChange> volumeClamp(std::optional<float> current) {
  // A NaN volume gives no change.
  if (!current || std::isnan(*current)) return std::nullopt;
  // Example: 0.3 gives 0.5 and 0.98 gives 0.95. For 0.7 the clamp leaves it equal, so no change is
  // returned.
  const float clamped = std::min(std::max(*current, kMinimumVolume), kMaximumVolume);
  if (clamped == *current) return std::nullopt;
  return VolumeChange{clamped, "User's volume was " + norva_tools::shortestText(*current) + ". Setting to " +
                                   norva_tools::shortestText(clamped)};
}

void normalizeVolume() {
  const std::optional<VolumeChange> change = volumeClamp(getInputVolume());
  if (!change) return;
  // The line is printed before the set, so it appears even when the set then fails.
  norva_tools::printLine(change->line);
  try {
    setInputVolume(change->to);
  } catch (const VolumeError&) {
    // The recording goes on at the user's volume.
  }
}

}  // namespace norva_mic
