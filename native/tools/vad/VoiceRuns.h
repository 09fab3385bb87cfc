// The voiced stretches of one file: reading it, merging frame decisions into runs, and the line
// the program prints for it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "VoiceActivityDetector.h"

namespace norva_vad {

// Start and end of each run, alternating, in time order; a run ends at the start of its last
// voiced frame.
std::vector<int64_t> mergeRuns(const std::vector<VoiceActivityDetector::VoiceActivityInfo>& frames);

// The path, ": ", then each start followed by "-" and each end followed by a blank.
std::string runLine(const std::string& path, const std::vector<int64_t>& runs);

// The runs of the file's first channel in 30 ms frames at 16 kHz. A 16 kHz mono 16-bit file is read
// whole in one read; any other is read block by block and resampled to 16 kHz 16-bit first. A file
// at a rate outside 1 kHz to 768 kHz is refused as one that cannot be opened. Empty on every
// failure, after printing it.
std::vector<int64_t> processWavFile(const std::string& filePath, VoiceActivityDetector& vad);

}  // namespace norva_vad
