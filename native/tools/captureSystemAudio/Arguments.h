// The recorder's command line: "--dir" folder (required), "--chunkLength" seconds (35 by default),
// "--permsCheck".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace norva_system_audio {

// The capture delivers about 55 buffers a second; a chunk is a number of buffers.
inline constexpr int64_t kBuffersPerSecond = 55;
inline constexpr int64_t kDefaultChunkLength = 35;
inline constexpr const char* kChunkSuffix = "-system.wav";

struct Arguments {
  std::string folder;
  bool folderTooLong = false;  // chunk files in it could not take their names: a usage error
  bool permsCheck = false;
  int64_t chunkLength = kDefaultChunkLength;
  bool chunkLengthGiven = false;    // a valid "--chunkLength" value was read
  bool chunkLengthRefused = false;  // it read as 0 or below: a usage error
  int64_t bufferFrameLimit = kDefaultChunkLength * kBuffersPerSecond;
};

// None when "--dir" is missing, has no value or an empty one. A folder where the chunk files' paths
// would be longer than the system takes is refused. A chunk length that is not an integer, or whose
// number of buffers would not fit in 64 bits, keeps the default; one of 0 or below is refused (a chunk
// would close at every buffer).
std::optional<Arguments> readArguments(const std::vector<std::string>& args);

}  // namespace norva_system_audio
