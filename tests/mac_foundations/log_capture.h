// Records what the process logs through easylogging++, for tests that check log lines.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "easylogging++.h"

class LogCapture : public el::LogDispatchCallback {
 public:
  struct Line {
    el::Level level;
    std::string message;
  };

  // Installs a fresh capture for the life of the returned guard.
  class Scope {
   public:
    Scope() {
      el::Helpers::installLogDispatchCallback<LogCapture>("test-capture");
      capture_ = el::Helpers::logDispatchCallback<LogCapture>("test-capture");
      capture_->clear();
    }
    ~Scope() { el::Helpers::uninstallLogDispatchCallback<LogCapture>("test-capture"); }
    LogCapture& operator*() { return *capture_; }
    LogCapture* operator->() { return capture_; }

   private:
    LogCapture* capture_;
  };

  std::vector<Line> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }
  // Messages at `level` that start with `prefix`.
  std::vector<std::string> find(el::Level level, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& l : lines())
      if (l.level == level && l.message.rfind(prefix, 0) == 0) out.push_back(l.message);
    return out;
  }

 protected:
  void handle(const el::LogDispatchData* data) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back({data->logMessage()->level(), data->logMessage()->message()});
  }

 private:
  std::mutex mutex_;
  std::vector<Line> lines_;
};
