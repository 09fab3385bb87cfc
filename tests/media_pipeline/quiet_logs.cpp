// The suite's one logging-library instance; the elements' log lines reach the tests through
// LogCapture, not the terminal.
#include <easylogging++.h>

INITIALIZE_EASYLOGGINGPP

namespace {

struct QuietLogs {
  QuietLogs() {
    el::Configurations conf;
    conf.setToDefault();
    conf.set(el::Level::Global, el::ConfigurationType::ToStandardOutput, "false");
    conf.set(el::Level::Global, el::ConfigurationType::ToFile, "false");
    el::Loggers::reconfigureLogger("default", conf);
  }
} quietLogs;

}  // namespace
