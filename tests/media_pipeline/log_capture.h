// Collects the log lines written while a test runs.
#pragma once

#include <easylogging++.h>

#include <mutex>
#include <string>
#include <vector>

namespace test_support {

struct LogLine {
  el::Level level;
  std::string message;
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<LogLine> lines() const;
  // True when some line at the level contains the text.
  bool contains(el::Level level, const std::string& text) const;
  size_t count(el::Level level, const std::string& text) const;
};

}  // namespace test_support
