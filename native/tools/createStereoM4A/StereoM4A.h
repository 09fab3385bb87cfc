// Two recordings, each peak-normalised, as the two channels of one M4A file.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace norva_stereo {

struct StereoArguments {
  std::string left;
  std::string right;
  std::string output;
};

// Exactly: left, right, "-o", output (after the program name).
std::optional<StereoArguments> readArguments(const std::vector<std::string>& args);

// Normalises both inputs into a private temporary folder (removed on every path), composes them as
// two audio tracks from time zero and exports them to a hidden file beside the output, which then
// replaces the output. Prints its progress and status lines; throws std::runtime_error on failure,
// leaving an existing output as it was.
void createStereoM4A(const StereoArguments& files);

}  // namespace norva_stereo
