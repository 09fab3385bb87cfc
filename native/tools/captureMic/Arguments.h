// The microphone recorder's command line: "--dir" folder (required), "--chunkLength" seconds,
// "--deviceName" name, "--permsCheck".
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace norva_mic {

inline constexpr int64_t DEFAULT_CHUNK_LENGTH = 10;
inline constexpr const char* kChunkSuffix = "-mic.wav";

struct Arguments {
  std::string path;
  std::optional<int64_t> chunkLength;
  std::optional<std::string> deviceName;
  bool permsCheck = false;
};

// A bad command line; what() is the text after "CANNOT RECORD - ".
class ArgumentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  static constexpr long code = 99;
};

// Throws "Must include --dir" when "--dir" is absent or last, norva_tools::kChunkFolderTooLong when
// the chunk files' paths in that folder would be longer than the system takes, "--chunkLength must
// be a number" when "--chunkLength" is last or its value is no signed 64-bit decimal integer, and
// "--chunkLength must be a positive number" for 0 and below. "--deviceName" without a value is
// ignored.
Arguments handleArgs(const std::vector<std::string>& args);

}  // namespace norva_mic
