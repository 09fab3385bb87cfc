// Reads the wall-clock span of a recorded chunk back from its file name: the first
// "<seconds>.<decimals>-<seconds>.<decimals>" in the name, as the recorders write it (7 decimals,
// 6 for the stand-alone recorders); whatever follows (the source suffix) is ignored.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "media_pipeline/media_types.h"

namespace norva_meetings {

class NorvaWavFilenamesParser {
 public:
  // Only the last path component is read, so a folder named like a time span supplies nothing.
  // Times in microseconds, rounded to the nearest with halves away from zero.
  static std::optional<Timestamps> parseTimestamps(const std::wstring& name);
  // Every name in order; a name without a span is kept with start and end 0 (and a Warning).
  static std::vector<std::pair<std::wstring, Timestamps>> parseFilenames(const std::vector<std::wstring>& names);
};

}  // namespace norva_meetings
