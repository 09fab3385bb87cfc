/*
 * Runs voice activity detection over each listed file in turn. Each file gets its own pipeline,
 * run to its end before the next is built, and all of them share one cv and mutex. A file's
 * failure, or any exception it throws, is reported and does not stop the files after it.
 */
#include <easylogging++.h>

#include <stdexcept>

#include "ReporterSentry.h"
#include "engine/file_jobs.h"
#include "engine/pipeline_execution.h"
#include "media_pipeline/media_pipeline_builder.h"
#include "string_utils.h"

namespace norva_meetings {

VadProcessor::VadProcessor(CommandLineParser& parser, std::shared_ptr<std::condition_variable>& cv,
                           std::shared_ptr<std::mutex>& mutex, GlobalObjects& globals)
    : parser(parser), cv(cv), mutex(mutex), files(parser.getFiles()), globals(globals) {}

MediaFilterError VadProcessor::Process() {
  LOG(INFO) << "Starting VAD processing for each file.";
  // An empty list is an error thrown here, not a GenericFailure result.
  if (files.empty()) throw std::runtime_error("VadProcessor: no files to process");
  bool anySucceeded = false;
  for (const std::wstring& file : files) {
    const std::string name = wstringToString(file);
    // Catching inside the loop lets a file whose build or run throws be reported and skipped.
    try {
      LOG(INFO) << "Building VAD pipeline for file: " << name;
      std::shared_ptr<MediaPipeline> pipeline = MediaPipelineBuilder::buildVadPipeline(file, cv, mutex, globals);
      // The sink logs the file's voiced stretches when the pipeline stops.
      const MediaFilterError status = runPipelineToEnd(*pipeline, cv, mutex, nullptr);
      LOG(INFO) << "Completed VAD processing for file: " << name << " with result: " << status;
      if (status == MediaFilterError::Success) {
        anySucceeded = true;
      } else {
        globals.reporter->captureException("One pipeline failed for file " + name + " with error " +
                                           std::to_string(status));
      }
    } catch (const std::exception& e) {
      LOG(ERROR) << "Exception caught in VadProcessor: " << e.what();
      globals.reporter->captureException(e);
    } catch (...) {
      LOG(ERROR) << "Unknown exception in VadProcessor";
      globals.reporter->captureException(std::string("Unknown exception in VadProcessor"));
    }
  }
  LOG(INFO) << "All VAD processing completed.";
  // Succeeds if at least one file succeeded. With three files of which two fail, the result is
  // still Success; GenericFailure comes only when every file fails.
  return anySucceeded ? MediaFilterError::Success : MediaFilterError::GenericFailure;
}

}  // namespace norva_meetings
