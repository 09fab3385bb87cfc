// The signals of a recorder that a caller starts, stops and reads. SIGINT, SIGTERM and SIGHUP (a
// terminal or session that went away) are stop requests, taken as events by a watching thread;
// SIGHUP only when the recorder was not started with it ignored (as under nohup), which keeps that
// choice. SIGPIPE is ignored: a reader that goes away costs the lines written after it, never the
// recording.
#pragma once

#include <functional>

#include "SignalWatcher.h"

namespace norva_tools {

class RecorderSignals {
 public:
  // Blocks the stop signals: construct it in main before any other thread starts.
  RecorderSignals();
  // Starts watching (once); `handler` gets each stop request's signal number.
  void start(std::function<void(int signal)> handler);

 private:
  SignalWatcher watcher_;
};

}  // namespace norva_tools
