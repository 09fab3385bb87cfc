// SIGINT and SIGTERM for a tool that keeps temporary files while it works: a signal still ends the
// process by that signal, as it would without handling, but only after the clean-up steps that
// were registered when it came (cancelling a writer or an export) have run.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "ExitGate.h"
#include "SignalWatcher.h"

namespace norva_tools {

class SignalCleanup {
 public:
  using Step = std::function<void()>;

  // Blocks both signals: construct it in main before any other thread starts.
  SignalCleanup();
  // Watches from now on. The first signal claims `gate` (a run already ending keeps its own end),
  // runs the steps, the latest first, and ends the process by that signal.
  void start(ExitGate& gate);
  // Runs `make`, which makes something that leaves files behind, and keeps the step it returns
  // (an empty one keeps nothing), both under the lock the clean-up takes, so that no signal falls
  // between the two. Once a signal came, runs nothing and returns false.
  bool guard(const std::function<Step()>& make);

 private:
  SignalWatcher watcher_;
  std::mutex mu_;
  std::vector<Step> steps_;
  bool signalled_ = false;
};

}  // namespace norva_tools
