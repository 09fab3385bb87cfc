/*
 * Routes every easylogging++ message into a mutex-guarded global list that the tests can query,
 * while a static QuietLogs turns off console and file output for the default logger at startup. A
 * LogCapture clears the list and installs the Recorder callback on construction and removes it on
 * destruction, so a capture sees the lines logged during its lifetime.
 */
#include "log_capture.h"

INITIALIZE_EASYLOGGINGPP

namespace test_support {

namespace {

// The mutex guards g_lines because elements can log from their own threads while a test reads the
// list.
std::mutex g_mutex;
std::vector<LogLine> g_lines;

class Recorder : public el::LogDispatchCallback {
 protected:
  void handle(const el::LogDispatchData* data) override {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.push_back({data->logMessage()->level(), data->logMessage()->message()});
  }
};

struct QuietLogs {
  QuietLogs() {
    el::Configurations conf;
    conf.setToDefault();
    conf.set(el::Level::Global, el::ConfigurationType::ToStandardOutput, "false");
    conf.set(el::Level::Global, el::ConfigurationType::ToFile, "false");
    el::Loggers::reconfigureLogger("default", conf);
  }
} g_quiet;

}  // namespace

LogCapture::LogCapture() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.clear();
  }
  el::Helpers::installLogDispatchCallback<Recorder>("test-capture");
}

LogCapture::~LogCapture() { el::Helpers::uninstallLogDispatchCallback<Recorder>("test-capture"); }

std::vector<LogLine> LogCapture::lines() const {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_lines;
}

bool LogCapture::contains(el::Level level, const std::string& text) const { return count(level, text) > 0; }

// A line counts when it has exactly this level and contains the text anywhere.
size_t LogCapture::count(el::Level level, const std::string& text) const {
  std::lock_guard<std::mutex> lock(g_mutex);
  size_t n = 0;
  for (const auto& line : g_lines) {
    if (line.level == level && line.message.find(text) != std::string::npos) ++n;
  }
  return n;
}

}  // namespace test_support
