// Keeps the default logger off the terminal and out of files; tests read its lines through
// LogCapture instead.
#pragma once

#include <easylogging++.h>

namespace test_support {

struct QuietLogs {
  QuietLogs() {
    el::Configurations conf;
    conf.setToDefault();
    conf.set(el::Level::Global, el::ConfigurationType::ToStandardOutput, "false");
    conf.set(el::Level::Global, el::ConfigurationType::ToFile, "false");
    el::Loggers::reconfigureLogger("default", conf);
  }
};

}  // namespace test_support
