// Records what the process logs through easylogging++ while it lives, for tests that check log
// lines. One capture at a time.
#pragma once

#include <easylogging++.h>

#include <cstddef>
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
  // Under the library's dispatch lock: threads of the code under test may be logging meanwhile.
  LogCapture() {
    el::base::threading::ScopedLock lock(ELPP->lock());
    el::Helpers::installLogDispatchCallback<Recorder>(kName);
    recorder_ = el::Helpers::logDispatchCallback<Recorder>(kName);
    recorder_->clear();
  }
  ~LogCapture() {
    el::base::threading::ScopedLock lock(ELPP->lock());
    el::Helpers::uninstallLogDispatchCallback<Recorder>(kName);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const { return recorder_->lines(); }

  // Messages at `level` that start with `prefix`.
  std::vector<std::string> find(el::Level level, const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& line : lines())
      if (line.level == level && line.message.rfind(prefix, 0) == 0) out.push_back(line.message);
    return out;
  }

  // Lines at `level` that contain `text` anywhere.
  std::size_t count(el::Level level, const std::string& text) const {
    std::size_t n = 0;
    for (const auto& line : lines())
      if (line.level == level && line.message.find(text) != std::string::npos) ++n;
    return n;
  }
  bool contains(el::Level level, const std::string& text) const { return count(level, text) > 0; }

 private:
  static constexpr const char* kName = "test-capture";

  class Recorder : public el::LogDispatchCallback {
   public:
    std::vector<LogLine> lines() {
      std::lock_guard<std::mutex> lock(mutex_);
      return lines_;
    }
    void clear() {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.clear();
    }

   protected:
    void handle(const el::LogDispatchData* data) override {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back({data->logMessage()->level(), data->logMessage()->message()});
    }

   private:
    std::mutex mutex_;
    std::vector<LogLine> lines_;
  };

  Recorder* recorder_;
};

}  // namespace test_support
