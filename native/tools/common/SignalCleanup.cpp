/*
 * Turns the first SIGINT or SIGTERM into a gate exit that runs the registered steps from the
 * latest back and then ends the process by that signal.
 */
#include "SignalCleanup.h"

#include <csignal>
#include <utility>

namespace norva_tools {

SignalCleanup::SignalCleanup() : watcher_{SIGINT, SIGTERM} {}

void SignalCleanup::start(ExitGate& gate) {
  watcher_.start([this, &gate](int signal) {
    gate.exit(128 + signal, [this, signal] {
      std::vector<Step> steps;
      {
        std::lock_guard lock(mu_);
        signalled_ = true;
        // The steps are moved out under the lock and run outside it; signalled_ makes every later
        // guard refuse.
        steps = std::move(steps_);
      }
      for (auto step = steps.rbegin(); step != steps.rend(); ++step) (*step)();
      SignalWatcher::endBy(signal);
    });
  });
}

bool SignalCleanup::guard(const std::function<Step()>& make) {
  std::lock_guard lock(mu_);
  if (signalled_) return false;
  if (Step step = make()) steps_.push_back(std::move(step));
  return true;
}

}  // namespace norva_tools
