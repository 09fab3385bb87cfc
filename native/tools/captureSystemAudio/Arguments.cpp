#include "Arguments.h"

#include "ChunkNames.h"
#include "CommandLine.h"

namespace norva_system_audio {

std::optional<Arguments> readArguments(const std::vector<std::string>& args) {
  const std::optional<std::string> folder = norva_tools::optionValue(args, "--dir");
  // An empty name is no folder: the chunks would go to the root ("/" + name).
  if (!folder || folder->empty()) return std::nullopt;
  Arguments a;
  a.folder = *folder;
  a.folderTooLong = !norva_tools::chunkNamesFit(a.folder, kChunkSuffix);
  a.permsCheck = norva_tools::hasOption(args, "--permsCheck");
  if (const std::optional<std::string> text = norva_tools::optionValue(args, "--chunkLength")) {
    const std::optional<int64_t> seconds = norva_tools::parseSignedInteger(*text);
    int64_t buffers = 0;
    // 0 or below would close a chunk at every buffer; a wrapped number of buffers would record
    // chunks of a length nobody asked for.
    if (seconds && *seconds <= 0) {
      a.chunkLengthRefused = true;
    } else if (seconds && !__builtin_mul_overflow(*seconds, kBuffersPerSecond, &buffers)) {
      a.chunkLength = *seconds;
      a.chunkLengthGiven = true;
    }
  }
  a.bufferFrameLimit = a.chunkLength * kBuffersPerSecond;
  return a;
}

}  // namespace norva_system_audio
