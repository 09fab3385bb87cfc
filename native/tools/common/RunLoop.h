// The main thread's event loop: repeating timers whose ticks run on the thread that runs the loop.
// Timers may be added and cancelled from any thread; the loop must outlive their handles.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "Cancellable.h"

namespace norva_tools {

class RunLoop {
 public:
  using Clock = std::chrono::steady_clock;

  // Ticks every `interval`, the first one interval from now; a tick that comes late is not made up.
  Cancellable addTimer(Clock::duration interval, std::function<void()> tick);
  // Runs ticks on the calling thread until stop().
  void run();
  void stop();

 private:
  struct Timer {
    Clock::duration interval;
    Clock::time_point next;
    std::function<void()> tick;
    bool cancelled = false;
  };

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<Timer>> timers_;
  bool stopped_ = false;
};

}  // namespace norva_tools
