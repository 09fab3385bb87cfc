/*
 * Lets one thread claim the exit under a mutex. That thread runs its last work, writes out the
 * output and ends the process, while every later caller sleeps until that end.
 */
#include "ExitGate.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "OutputLines.h"

namespace norva_tools {

void ExitGate::exit(int status, const std::function<void()>& lastWork) {
  bool first = false;
  {
    std::lock_guard lock(mu_);
    first = !claimed_;
    claimed_ = true;
  }
  if (!first) {
    // Sleeping for ever keeps the noreturn promise while the first caller finishes.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  if (lastWork) {
    try {
      lastWork();
    } catch (const std::exception& e) {
      logError(std::string("Stopping failed: ") + e.what());
    } catch (...) {
      logError("Stopping failed");
    }
  }
  finishOutput();
  std::fflush(nullptr);
  // Other threads are still running: no static destructor may run under them.
  std::_Exit(status);
}

bool ExitGate::closing() const {
  std::lock_guard lock(mu_);
  return claimed_;
}

}  // namespace norva_tools
