// The engine's start-up: logging under the data path (echoed to standard output), then the error
// reporter, unless "--no-sentry" turns it off.
#pragma once

#include "ReporterSentry.h"
#include "engine/command_line_parser.h"

namespace norva_meetings {

class AppInitializer {
 public:
  AppInitializer() = delete;
  // Without "--data-path" the current folder is the data path.
  static void initialize(const CommandLineParser& parser, ReporterSentry& reporter);
};

}  // namespace norva_meetings
