// The engine's mode dispatch: one job per run, chosen by "--mode", built, run to its end and
// turned into a status for main.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "GlobalObjects.h"
#include "engine/command_line_parser.h"
#include "engine/pipeline_execution.h"

namespace norva_meetings {

// The pipeline (and its output, or its recorder) of the job of `mode`: "convert", "wav-concat",
// "mix-m4a" or "audio-capture". Throws "Unsupported mode for pipeline building." for the others.
std::shared_ptr<AudioRecorderWrapper> buildPipeline(app_defs::AppOperatingMode mode, CommandLineParser& parser,
                                                    std::shared_ptr<std::condition_variable> cv,
                                                    std::shared_ptr<std::mutex> mutex, GlobalObjects& globals,
                                                    bool restart);

// Builds and runs the job; a recording whose pipeline reports a device switch (50) is built and run
// again, and a rebuild that finds no device is retried once per run after a second.
MediaFilterError runPipelineWithRetry(app_defs::AppOperatingMode mode, CommandLineParser& parser,
                                      std::shared_ptr<std::condition_variable> cv, std::shared_ptr<std::mutex> mutex,
                                      GlobalObjects& globals);

// Runs the job of the parser's mode and returns its status. Throws "Unsupported mode specified."
// without a mode or for "resample-wav", and whatever the job throws.
MediaFilterError runMode(CommandLineParser& parser, std::shared_ptr<std::condition_variable> cv,
                         std::shared_ptr<std::mutex> mutex, GlobalObjects& globals);

}  // namespace norva_meetings
