// The default input device's input volume, kept between 0.5 and 0.95 at every start.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace norva_mic {

inline constexpr float kMinimumVolume = 0.5f;
inline constexpr float kMaximumVolume = 0.95f;

// A refused volume change, with its code (99 for a value outside 0..1, else the OSStatus).
class VolumeError : public std::runtime_error {
 public:
  VolumeError(const std::string& message, long code) : std::runtime_error(message), code_(code) {}
  long code() const { return code_; }

 private:
  long code_;
};

// The default input device's volume scalar (input scope); none when it cannot be read.
std::optional<float> getInputVolume();
// Throws "setVolume must be 0.0..1.0" or "Set volume failed with " + status.
void setInputVolume(float volume);

struct VolumeChange {
  float to;
  std::string line;  // "User's volume was 0.3. Setting to 0.5"
};
// What the clamp does to `current`: nothing when it is within the bounds or unknown.
std::optional<VolumeChange> volumeClamp(std::optional<float> current);

// Reads the volume, prints the change line and sets the clamped value when it differs; a failed
// set is ignored.
void normalizeVolume();

}  // namespace norva_mic
