#include "RecorderSignals.h"

#include <pthread.h>

#include <csignal>
#include <utility>

namespace norva_tools {

namespace {

bool startedIgnoring(int signal) {
  struct sigaction current {};
  return ::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

SignalWatcher watchStopSignals() {
  if (!startedIgnoring(SIGHUP)) return SignalWatcher{SIGINT, SIGTERM, SIGHUP};
  // The first stage blocked it: unblocked, one that came meanwhile is dropped as its caller asked.
  sigset_t hangup;
  sigemptyset(&hangup);
  sigaddset(&hangup, SIGHUP);
  pthread_sigmask(SIG_UNBLOCK, &hangup, nullptr);
  return SignalWatcher{SIGINT, SIGTERM};
}

}  // namespace

RecorderSignals::RecorderSignals() : watcher_(watchStopSignals()) { std::signal(SIGPIPE, SIG_IGN); }

void RecorderSignals::start(std::function<void(int signal)> handler) { watcher_.start(std::move(handler)); }

}  // namespace norva_tools
