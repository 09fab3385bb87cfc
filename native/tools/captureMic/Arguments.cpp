#include "Arguments.h"

#include "ChunkNames.h"
#include "CommandLine.h"

namespace norva_mic {

Arguments handleArgs(const std::vector<std::string>& args) {
  Arguments a;
  const std::optional<std::string> path = norva_tools::optionValue(args, "--dir");
  if (!path) throw ArgumentError("Must include --dir");
  a.path = *path;
  // Refused now rather than after recording into files that could never take their names.
  if (!norva_tools::chunkNamesFit(a.path, kChunkSuffix)) throw ArgumentError(norva_tools::kChunkFolderTooLong);
  if (norva_tools::hasOption(args, "--chunkLength")) {
    const std::optional<std::string> text = norva_tools::optionValue(args, "--chunkLength");
    const std::optional<int64_t> seconds = text ? norva_tools::parseSignedInteger(*text) : std::nullopt;
    if (!seconds) throw ArgumentError("--chunkLength must be a number");
    // 0 or below would finish a chunk at every buffer.
    if (*seconds <= 0) throw ArgumentError("--chunkLength must be a positive number");
    a.chunkLength = *seconds;
  }
  a.deviceName = norva_tools::optionValue(args, "--deviceName");
  a.permsCheck = norva_tools::hasOption(args, "--permsCheck");
  return a;
}

}  // namespace norva_mic
