#include <easylogging++.h>

#include <cstdint>
#include <map>
#include <string>

#include "ReporterSentry.h"
#include "engine/file_jobs.h"
#include "engine/pipeline_execution.h"
#include "media_pipeline/failure_status.h"
#include "media_pipeline/media_pipeline_builder.h"
#include "string_utils.h"

namespace norva_meetings {

namespace {

// end - start for start < end, kept within 64 bits: no file is that long, so a piece asked for past
// the largest duration ends with the file all the same.
int64_t pieceDuration(int64_t start, int64_t end) {
  const __int128 duration = static_cast<__int128>(end) - start;
  return duration > INT64_MAX ? INT64_MAX : static_cast<int64_t>(duration);
}

std::wstring piecePath(const std::wstring& outputDir, int64_t start, int64_t end) {
  return outputDir + L"/" + stringToWstring(std::to_string(start) + "-" + std::to_string(end) + ".wav");
}

// Runs one piece's pipeline to its end; a failure that surfaces only as an exception (at stop, or
// in moving the file in place) becomes the status it stands for.
MediaFilterError runPiece(MediaPipeline& pipeline, StagedFile& output,
                          const std::shared_ptr<std::condition_variable>& cv,
                          const std::shared_ptr<std::mutex>& mutex) {
  MediaFilterError status = MediaFilterError::Success;
  try {
    status = runPipelineToEnd(pipeline, cv, mutex, nullptr);
    if (status == MediaFilterError::Success) output.commit();
  } catch (const std::exception& e) {
    LOG(ERROR) << "Writing " << stringFromPath(output.finalPath()) << " failed: " << e.what();
    if (status == MediaFilterError::Success) status = pipeline.getPipelineFinishStatus();
    if (status == MediaFilterError::Success) status = failureStatusOf(e);
  }
  return status;
}

}  // namespace

AudioFileSplitter::AudioFileSplitter(GlobalObjects& globals, CommandLineParser& parser)
    : globals(globals), parser(parser) {}

MediaFilterError AudioFileSplitter::splitAudioFile() {
  const std::wstring input = parser.getInputPath();
  const std::wstring outputDir = parser.getOutputDir();
  const auto pairs = parser.getTimePairs();
  // Before anything is cut: no piece may take the place of the input.
  for (const auto& [start, end] : pairs) {
    if (start < end) refuseOutputOverInput(piecePath(outputDir, start, end), {input});
  }

  MediaFilterError firstFailure = MediaFilterError::Success;
  for (size_t i = 0; i < pairs.size(); ++i) {
    const auto [start, end] = pairs[i];
    const std::map<std::string, std::string> pairContext = {{"pair_index", std::to_string(i)},
                                                            {"start_micros", std::to_string(start)},
                                                            {"end_micros", std::to_string(end)}};
    if (start >= end) {
      LOG(ERROR) << "Invalid duration for time pair"
                 << ": start=" << start << ", end=" << end;
      auto extra = pairContext;
      extra["reason"] = "duration <= 0";
      globals.reporter->captureExceptionWithContext("Invalid duration for time pair", extra, ReporterLevelError, {});
      continue;
    }
    // A condition variable and mutex of its own for every piece.
    auto cv = std::make_shared<std::condition_variable>();
    auto mutex = std::make_shared<std::mutex>();
    StagedFile output(piecePath(outputDir, start, end));
    std::wstring target = output.temporaryPath();
    MediaFilterError error = MediaFilterError::Success;
    std::shared_ptr<MediaPipeline> pipeline = MediaPipelineBuilder::buildAudioChunkingPipeline(
        input, target, start, pieceDuration(start, end), cv, mutex, globals, error, {});
    if (!pipeline) {
      LOG(ERROR) << "Failed to build pipeline"
                 << ": time pair " << i << ", error code " << error;
      auto extra = pairContext;
      extra["error_code"] = std::to_string(error);
      globals.reporter->captureExceptionWithContext("Failed to build pipeline", extra, ReporterLevelError, {});
      continue;
    }
    const MediaFilterError status = runPiece(*pipeline, output, cv, mutex);
    if (status != MediaFilterError::Success) {
      LOG(ERROR) << "Pipeline execution failed"
                 << ": time pair " << i << ", status " << status;
      globals.reporter->captureException(std::string("Pipeline execution failed"));
      if (firstFailure == MediaFilterError::Success) firstFailure = status;
    }
  }
  return firstFailure;
}

}  // namespace norva_meetings
