// The engine's command line: options as pairs of a key beginning with '-' and a value, plus the
// two list options "--files" and "--time-pairs". Values are kept as the byte-widened strings the
// engine's main made of argv. Parsing never fails (complaints go to standard error); the getters
// throw when a value a job needs is missing or wrong.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "media_pipeline/media_types.h"

namespace norva_meetings {

namespace app_defs {
enum class AppOperatingMode : int32_t {
  Convert = 0,
  WavConcat = 1,
  MixM4a = 2,
  Vad = 3,
  ResampleWav = 4,
  AudioCapture = 5,
  PermissionCheck = 6,
  SplitWav = 7,
  CleanupSentry = 8,
  Unspecified = 9,
};
}  // namespace app_defs

enum class ConcatMode : int32_t { Simple = 0, Timestamp = 1, Unspecified = 2 };

namespace cli {
extern const std::wstring kInput;
extern const std::wstring kOutput;
extern const std::wstring kInputType;
extern const std::wstring kOutputType;
extern const std::wstring kBits;
extern const std::wstring kChannels;
extern const std::wstring kRate;
extern const std::wstring kDataPath;
extern const std::wstring kMode;
extern const std::wstring kFiles;
extern const std::wstring kTimePairs;
extern const std::wstring kConcatMode;
extern const std::wstring kStartTime;
extern const std::wstring kEndTime;
extern const std::wstring kUserEmail;
extern const std::wstring kChunkSize;
extern const std::wstring kRecordingSource;
extern const std::wstring kOutputDir;
extern const std::wstring kEnv;
extern const std::wstring kDeviceId;
extern const std::wstring kTempDir;
extern const std::wstring kNoSentry;
extern const std::wstring kConcatSimple;
extern const std::wstring kConcatTimestamp;
}  // namespace cli

class CommandLineParser {
 public:
  // argv[0], the program name, is skipped.
  CommandLineParser(int argc, const wchar_t* const* argv);

  // Fills both records from the seven conversion options; only the output's AudioDescription is
  // filled. Throws for a wrong media type, a missing option or an output format that cannot be
  // written (rate outside 1 to 768000, channels outside 1 to 64, bits other than 16, 24 or 32).
  void parseMediaConfig(InputMediaConfig& input, MediaConfig& output) const;
  // Every argument at Info; never throws.
  void logArguments() const;

  app_defs::AppOperatingMode getMode() const;
  std::wstring getDataPath() const;
  const std::vector<std::wstring>& getFiles() const;
  std::wstring getOutputPath() const;
  ConcatMode getConcatMode() const;
  int64_t getStartTime() const;
  int64_t getEndTime() const;
  std::wstring getUserEmail() const;
  bool isSentryDisabled() const;
  int32_t getChunkSize() const;
  app_defs::RecordingSource getRecordingSource() const;
  std::wstring getOutputDir() const;
  int32_t getEnv() const;
  std::wstring getInputPath() const;
  std::wstring getDeviceId() const;
  // Throws std::invalid_argument for an odd count or a value that is not an integer.
  std::vector<std::pair<int64_t, int64_t>> getTimePairs() const;
  MediaType getInputMediaType() const;
  std::wstring getTemporaryDir() const;

 private:
  const std::wstring* find(const std::wstring& key) const;
  bool isListKey(const std::wstring& key) const;

  std::unordered_map<std::wstring, std::wstring> singleValues;
  std::unordered_map<std::wstring, std::vector<std::wstring>> multiValues;
  std::unordered_map<std::string, MediaType> mediaTypes;
};

// One wide string per argument (the program name included), widened byte by byte, as every path
// of the audio code is.
std::vector<std::wstring> widenArguments(size_t argc, char** argv);

}  // namespace norva_meetings
