// Keeps the default logger off the terminal and out of files; tests read its lines through
// LogCapture instead. Or sends it to standard output for a while, as a program's set-up does.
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

// The default logger writing to standard output (`on`) or not, as the engine's or an addon's
// logToStdout leaves it, while this lives; the setting before comes back afterwards.
class LogsToStandardOutput {
 public:
  explicit LogsToStandardOutput(bool on) : before_(writes()) { set(on); }
  ~LogsToStandardOutput() { set(before_); }
  LogsToStandardOutput(const LogsToStandardOutput&) = delete;
  LogsToStandardOutput& operator=(const LogsToStandardOutput&) = delete;

 private:
  static bool writes() {
    return el::Loggers::getLogger("default")->typedConfigurations()->toStandardOutput(el::Level::Info);
  }
  static void set(bool on) {
    el::Logger* logger = el::Loggers::getLogger("default");
    logger->configurations()->set(el::Level::Global, el::ConfigurationType::ToStandardOutput, on ? "true" : "false");
    logger->reconfigure();
  }
  bool before_;
};

}  // namespace test_support
