/*
 * Mixes the listed wav or mp4 files into one mp4 output at a fixed format. The output is written
 * to the temporary path of a StagedFile kept in `staged`. The constructor reads the files, output
 * path and a single input type, and rejects any other type. Mix then logs the inputs, refuses an
 * output that would replace one of them, and builds the pipeline.
 */
#include <easylogging++.h>

#include <stdexcept>

#include "engine/file_jobs.h"
#include "media_pipeline/media_pipeline_builder.h"
#include "string_utils.h"

namespace norva_meetings {

M4aMixer::M4aMixer(CommandLineParser& parser, std::shared_ptr<std::condition_variable>& cv,
                   std::shared_ptr<std::mutex>& mutex, GlobalObjects& globals)
    : parser(parser), cv(cv), mutex(mutex), globals(globals) {
  files = parser.getFiles();
  outputFilePath = parser.getOutputPath();
  const MediaType type = parser.getInputMediaType();
  // One type is checked for the whole list; nothing here checks each file against it.
  if (type != MediaType::wav && type != MediaType::mp4) {
    throw std::runtime_error("Unsupported input media type: " + std::to_string(static_cast<int32_t>(type)));
  }
  outputFormat = {MediaType::mp4, {44100, 2, 16, 1, 0, 0}};
  LOG(INFO) << "M4aMixer initialized with " << files.size() << " input files.";
}

void M4aMixer::logInputFiles() const {
  LOG(INFO) << "Input files for M4A mixing:";
  for (const auto& file : files) LOG(INFO) << "  " << wstringToString(file);
}

std::shared_ptr<MediaPipeline> M4aMixer::Mix() {
  LOG(INFO) << "Starting the M4A mixing process based on command-line arguments.";
  logInputFiles();
  // The check runs before `staged` is made, so a refused output leaves `staged` unset.
  refuseOutputOverInput(outputFilePath, files);
  staged = std::make_shared<StagedFile>(outputFilePath);
  return MediaPipelineBuilder::buildM4aMixPipeline(files, staged->temporaryPath(), outputFormat, cv, mutex, globals,
                                                   {});
}

}  // namespace norva_meetings
