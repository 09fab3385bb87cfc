/*
 * Joins wav files into one output, either as listed (Simple) or by the times parsed from their
 * names (Timestamp). Timestamp mode sorts the files by start time and keeps only those that
 * overlap the requested range and reach past the end of what is already kept. It then writes
 * through a StagedFile's temporary path, while Simple mode builds straight to outputFilePath.
 */
#include <easylogging++.h>

#include <algorithm>
#include <stdexcept>

#include "engine/file_jobs.h"
#include "engine/wav_filenames_parser.h"
#include "media_pipeline/media_pipeline_builder.h"
#include "string_utils.h"

namespace norva_meetings {

WavConcatenator::WavConcatenator(CommandLineParser& parser, std::shared_ptr<std::condition_variable>& cv,
                                 std::shared_ptr<std::mutex>& mutex, GlobalObjects& globals)
    : parser(parser),
      cv(cv),
      mutex(mutex),
      globals(globals),
      files(parser.getFiles()),
      outputFilePath(parser.getOutputPath()),
      concatMode(parser.getConcatMode()) {}

std::shared_ptr<MediaPipeline> WavConcatenator::Concatenate() {
  LOG(INFO) << "Starting the WAV concatenation process based on command-line arguments.";
  switch (concatMode) {
    case ConcatMode::Timestamp:
      LOG(INFO) << "Using timestamp-based WAV concatenation mode.";
      return ConcatenateWithTimestamps();
    case ConcatMode::Simple:
      LOG(INFO) << "Using simple WAV concatenation mode.";
      // In this mode `staged` stays unset and the pipeline targets outputFilePath directly.
      return MediaPipelineBuilder::buildWavConcatenation(files, outputFilePath, cv, mutex, globals);
    default:
      throw std::runtime_error("Unsupported audio concatenation mode.");
  }
}

std::shared_ptr<MediaPipeline> WavConcatenator::ConcatenateWithTimestamps() {
  LOG(INFO) << "Parsing filenames for timestamp-based concatenation.";
  const auto parsed = NorvaWavFilenamesParser::parseFilenames(files);
  if (parsed.empty()) throw std::runtime_error("No valid files for timestamp-based concatenation.");
  const int64_t rangeStart = parser.getStartTime();
  const int64_t rangeEnd = parser.getEndTime();
  // Equal bounds are rejected as well, so the range always has a positive length.
  if (rangeStart >= rangeEnd) throw std::runtime_error("Invalid start and end timestamps provided.");

  std::map<std::wstring, Timestamps> fileTimestamps;
  const auto kept = sortFilesByTimestamps(parsed, fileTimestamps, rangeStart, rangeEnd);
  if (kept.empty()) throw std::runtime_error("No valid files after filtering for timestamp-based concatenation.");
  LOG(INFO) << "Filtered and sorted files based on timestamps:";
  for (const auto& [name, times] : kept) {
    LOG(INFO) << "File: " << wstringToString(name) << " Start: " << times.start << " End: " << times.end;
  }
  refuseOutputOverInput(outputFilePath, files);
  staged = std::make_shared<StagedFile>(outputFilePath);
  std::wstring target = staged->temporaryPath();
  return MediaPipelineBuilder::buildWavConcatenationWithTimestamps(kept, target, cv, mutex, rangeStart, rangeEnd,
                                                                   globals, fileTimestamps, {});
}

std::vector<std::pair<std::wstring, Timestamps>> WavConcatenator::sortFilesByTimestamps(
    const std::vector<std::pair<std::wstring, Timestamps>>& files, std::map<std::wstring, Timestamps>& fileTimestamps,
    int64_t rangeStart, int64_t rangeEnd) {
  auto sorted = files;
  // std::sort is not stable, so files with equal start times may come out in any order.
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second.start < b.second.start; });
  fileTimestamps.clear();
  // The map takes every parsed file, even ones filtered out below. If two entries share a name,
  // the later one in sorted order wins.
  for (const auto& [name, times] : sorted) fileTimestamps[name] = times;

  std::vector<std::pair<std::wstring, Timestamps>> kept;
  // Example with range [100,500]: A[50,200] is kept and lastEnd becomes 200. B[150,180] is skipped
  // because 180 does not pass 200. C[180,600] is kept and lastEnd becomes 600. Overlapping files
  // such as A and C are both kept.
  int64_t lastEnd = rangeStart;
  for (const auto& file : sorted) {
    const std::string name = wstringToString(file.first);
    const Timestamps& t = file.second;
    // Half-open test: a file that ends exactly at rangeStart, or starts exactly at rangeEnd,
    // counts as out of range.
    if (rangeStart < t.end && t.start < rangeEnd) {
      if (lastEnd < t.end) {
        kept.push_back(file);
        lastEnd = t.end;
      } else {
        LOG(INFO) << "Skipping file: " << name << " because its end timestamp (" << t.end
                  << ") is fully covered by the previous file's end timestamp (" << lastEnd << ").";
      }
    } else {
      LOG(INFO) << "Skipping file: " << name << " because it is out of the valid range. "
                << "Start: " << t.start << ", End: " << t.end << ", Range: [" << rangeStart << ", " << rangeEnd << "].";
    }
  }
  return kept;
}

}  // namespace norva_meetings
