// The engine's file modes. Each job reads its options from the parser and asks the pipeline builder
// for its pipeline; "convert", "mix-m4a" and "wav-concat" hand one pipeline to main, which runs it,
// while "split-wav" and "vad" run theirs one after another. Every file a job writes goes under a
// temporary name first (StagedFile) and an output that names one of the inputs is refused.
// Argument errors throw std::runtime_error (std::invalid_argument for "--time-pairs").
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "GlobalObjects.h"
#include "engine/command_line_parser.h"
#include "engine/staged_file.h"
#include "media_pipeline/media_pipeline.h"
#include "media_pipeline/media_types.h"

namespace norva_meetings {

// "convert": MP3 or M4A to WAV, or WAV to M4A.
class AudioConverter {
 public:
  AudioConverter(CommandLineParser& parser, std::shared_ptr<std::condition_variable>& cv,
                 std::shared_ptr<std::mutex>& mutex, GlobalObjects& globals);
  std::shared_ptr<MediaPipeline> Convert();
  // The output the built pipeline writes; empty before Convert.
  std::shared_ptr<StagedFile> stagedOutput() const { return staged; }

 private:
  CommandLineParser& parser;
  std::shared_ptr<std::condition_variable> cv;
  std::shared_ptr<std::mutex> mutex;
  GlobalObjects& globals;
  InputMediaConfig input;
  MediaConfig output;
  std::shared_ptr<StagedFile> staged;
};

// "mix-m4a": several WAV or M4A files mixed into one 44.1 kHz stereo M4A file.
class M4aMixer {
 public:
  M4aMixer(CommandLineParser& parser, std::shared_ptr<std::condition_variable>& cv, std::shared_ptr<std::mutex>& mutex,
           GlobalObjects& globals);
  std::shared_ptr<MediaPipeline> Mix();
  void logInputFiles() const;
  std::shared_ptr<StagedFile> stagedOutput() const { return staged; }

 private:
  CommandLineParser& parser;
  std::vector<std::wstring> files;
  std::wstring outputFilePath;
  MediaTypeDescription outputFormat{MediaType::mp4, {}};
  std::shared_ptr<std::condition_variable> cv;
  std::shared_ptr<std::mutex> mutex;
  GlobalObjects& globals;
  std::shared_ptr<StagedFile> staged;
};

// "wav-concat": recorded chunks joined by the times in their names into one WAV file covering
// "--start-time" to "--end-time".
class WavConcatenator {
 public:
  WavConcatenator(CommandLineParser& parser, std::shared_ptr<std::condition_variable>& cv,
                  std::shared_ptr<std::mutex>& mutex, GlobalObjects& globals);
  std::shared_ptr<MediaPipeline> Concatenate();
  std::shared_ptr<MediaPipeline> ConcatenateWithTimestamps();
  // The files that overlap [rangeStart, rangeEnd) in order of their start, each ending after every
  // file kept before it; fileTimestamps gets every file.
  std::vector<std::pair<std::wstring, Timestamps>> sortFilesByTimestamps(
      const std::vector<std::pair<std::wstring, Timestamps>>& files, std::map<std::wstring, Timestamps>& fileTimestamps,
      int64_t rangeStart, int64_t rangeEnd);
  std::shared_ptr<StagedFile> stagedOutput() const { return staged; }

 private:
  CommandLineParser& parser;
  std::shared_ptr<std::condition_variable> cv;
  std::shared_ptr<std::mutex> mutex;
  GlobalObjects& globals;
  std::vector<std::wstring> files;
  std::wstring outputFilePath;
  ConcatMode concatMode;
  std::shared_ptr<StagedFile> staged;
};

// "split-wav": one WAV file per (start, end) pair of "--time-pairs", cut from "--input" into
// "--output-dir" as "<start>-<end>.wav".
class AudioFileSplitter {
 public:
  AudioFileSplitter(GlobalObjects& globals, CommandLineParser& parser);
  // 0, or the first failure status of a piece whose pipeline ran; a pair that cannot be cut (empty,
  // reversed or outside the input) is logged and reported and leaves the status alone.
  MediaFilterError splitAudioFile();

 private:
  GlobalObjects& globals;
  CommandLineParser& parser;
};

// "vad": the voiced stretches of each "--files" file, as marker lines.
class VadProcessor {
 public:
  VadProcessor(CommandLineParser& parser, std::shared_ptr<std::condition_variable>& cv,
               std::shared_ptr<std::mutex>& mutex, GlobalObjects& globals);
  // 0 when at least one file was scanned, else 2 (GenericFailure).
  MediaFilterError Process();

 private:
  CommandLineParser& parser;
  std::shared_ptr<std::condition_variable> cv;
  std::shared_ptr<std::mutex> mutex;
  std::vector<std::wstring> files;
  GlobalObjects& globals;
};

}  // namespace norva_meetings
