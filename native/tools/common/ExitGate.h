// The one way out of a process whose threads may each want to end it (a signal, a timer, a failed
// start): the first request decides the status and runs its last work, then the lines still waiting
// are written out (finishOutput) and the process ends with that status; any later request waits for
// that end instead of running its own.
#pragma once

#include <functional>
#include <mutex>

namespace norva_tools {

class ExitGate {
 public:
  // Never returns. `lastWork` runs only for the first request, on the calling thread.
  [[noreturn]] void exit(int status, const std::function<void()>& lastWork = {});
  // Whether a request was made.
  bool closing() const;

 private:
  mutable std::mutex mu_;
  bool claimed_ = false;
};

}  // namespace norva_tools
