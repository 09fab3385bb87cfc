// Collects what the process logs, for tests that check log lines; quiet on standard output.
#pragma once

#include <easylogging++.h>

#include <mutex>
#include <string>
#include <vector>

class LogLines : public el::LogDispatchCallback {
 public:
  struct Line {
    el::Level level;
    std::string message;
  };
  // Installs a fresh collector for the life of the guard.
  class Scope {
   public:
    Scope() {
      el::Configurations conf;
      conf.setToDefault();
      conf.set(el::Level::Global, el::ConfigurationType::ToStandardOutput, "false");
      el::Loggers::reconfigureLogger("default", conf);
      el::Helpers::installLogDispatchCallback<LogLines>("coreaudio-test");
      lines_ = el::Helpers::logDispatchCallback<LogLines>("coreaudio-test");
      lines_->clear();
    }
    ~Scope() { el::Helpers::uninstallLogDispatchCallback<LogLines>("coreaudio-test"); }
    LogLines* operator->() { return lines_; }

   private:
    LogLines* lines_;
  };

  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }
  // Messages at the level that begin with the prefix.
  std::vector<std::string> find(el::Level level, const std::string& prefix) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (auto& l : lines_)
      if (l.level == level && l.message.rfind(prefix, 0) == 0) out.push_back(l.message);
    return out;
  }

 protected:
  void handle(const el::LogDispatchData* data) override {
    std::lock_guard lock(mu_);
    lines_.push_back({data->logMessage()->level(), data->logMessage()->message()});
  }

 private:
  std::mutex mu_;
  std::vector<Line> lines_;
};
