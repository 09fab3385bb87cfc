// Signals as plain events: the signals are blocked in the constructing thread and in every thread
// it starts afterwards, and one watching thread takes them and calls the handler with each
// signal's number, outside any signal handler. Construct it in main before any other thread.
#pragma once

#include <csignal>
#include <functional>
#include <initializer_list>

namespace norva_tools {

class SignalWatcher {
 public:
  explicit SignalWatcher(std::initializer_list<int> signals);
  // Starts the watching thread (once); it lives until the process ends.
  void start(std::function<void(int signal)> handler);
  // Ends the process by `signal` with that signal's default action, from any thread: what the
  // caller sees is the end the signal would have made without handling.
  [[noreturn]] static void endBy(int signal);

 private:
  sigset_t set_{};
  bool started_ = false;
};

}  // namespace norva_tools
