/*
 * Builds the pipeline for a single-file conversion, either mp3 or mp4 to wav, or wav to mp4 audio.
 * The constructor has the parser fill the input and output configurations. Convert checks the
 * pair, then points the pipeline at the temporary path of a StagedFile it keeps in `staged`, so
 * Convert must run before that staged output is handed on.
 */
#include <easylogging++.h>

#include <stdexcept>

#include "engine/file_jobs.h"
#include "media_pipeline/media_pipeline_builder.h"

namespace norva_meetings {

namespace {

// What the records hold before the options fill them: signed integers, nothing else known.
constexpr AudioDescription kUnset{0, 0, 0, 1, 0, 0};

}  // namespace

AudioConverter::AudioConverter(CommandLineParser& parser, std::shared_ptr<std::condition_variable>& cv,
                               std::shared_ptr<std::mutex>& mutex, GlobalObjects& globals)
    : parser(parser),
      cv(cv),
      mutex(mutex),
      globals(globals),
      input{{MediaType::undefined, kUnset}, std::wstring()},
      output{{MediaType::undefined, kUnset}, std::wstring()} {
  parser.parseMediaConfig(input, output);
}

std::shared_ptr<MediaPipeline> AudioConverter::Convert() {
  LOG(INFO) << "Starting the conversion process based on command-line arguments.";
  const MediaType from = input.description.mediaType;
  const MediaType to = output.description.mediaType;
  const bool containerToWav = (from == MediaType::mp3 || from == MediaType::mp4) && to == MediaType::wav;
  const bool wavToM4a = from == MediaType::wav && to == MediaType::mp4;
  if (!containerToWav && !wavToM4a) throw std::runtime_error("Unsupported conversion type.");
  // Runs before any StagedFile exists, so a clash throws before an output is staged.
  refuseOutputOverInput(output.path, {input.path});

  staged = std::make_shared<StagedFile>(output.path);
  // Only the copy's path changes, so `output` keeps the final path that `staged` was made with.
  MediaConfig target = output;
  target.path = staged->temporaryPath();
  if (containerToWav) return MediaPipelineBuilder::buildContainerAudioToWav(input, target, cv, mutex, globals, {});
  return MediaPipelineBuilder::buildWavToM4a(input, target, cv, mutex, globals, {});
}

}  // namespace norva_meetings
