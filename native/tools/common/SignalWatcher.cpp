/*
 * Blocks a set of signals and takes them with sigwait on one detached thread, passing each to the
 * handler. endBy ends the process with a signal's default action.
 */
#include "SignalWatcher.h"

#include <pthread.h>

#include <cstdlib>
#include <exception>
#include <string>
#include <thread>

#include "OutputLines.h"

namespace norva_tools {

SignalWatcher::SignalWatcher(std::initializer_list<int> signals) {
  sigemptyset(&set_);
  for (const int s : signals) sigaddset(&set_, s);
  pthread_sigmask(SIG_BLOCK, &set_, nullptr);
}

void SignalWatcher::start(std::function<void(int)> handler) {
  if (started_) return;
  started_ = true;
  std::thread([set = set_, handler = std::move(handler)] {
    for (;;) {
      int signal = 0;
      if (sigwait(&set, &signal) != 0) continue;
      try {
        handler(signal);
      } catch (const std::exception& e) {
        logError(std::string("Signal handling failed: ") + e.what());
      } catch (...) {
        logError("Signal handling failed");
      }
    }
  }).detach();
}

void SignalWatcher::endBy(int signal) {
  finishOutput();
  // The default action is restored and the signal is unblocked in this thread before raising it;
  // otherwise it would stay pending or reach the watcher as another event.
  std::signal(signal, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  std::raise(signal);
  // A signal whose default action does not end the process.
  std::_Exit(128 + signal);
}

}  // namespace norva_tools
