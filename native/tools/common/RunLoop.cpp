/*
 * Runs repeating timers on one thread. run picks the earliest due timer and waits until its time,
 * or until a timer is added, a timer is cancelled or the loop is stopped. It then runs the tick
 * with the lock released.
 */
#include "RunLoop.h"

#include <algorithm>
#include <exception>
#include <string>

#include "OutputLines.h"

namespace norva_tools {

Cancellable RunLoop::addTimer(Clock::duration interval, std::function<void()> tick) {
  auto timer = std::make_shared<Timer>();
  // A zero or negative interval becomes one clock tick, so a timer cannot stay due and spin the
  // loop.
  timer->interval = std::max(interval, Clock::duration(1));
  timer->next = Clock::now() + timer->interval;
  timer->tick = std::move(tick);
  {
    std::lock_guard lock(mu_);
    timers_.push_back(timer);
  }
  changed_.notify_all();
  return Cancellable([this, weak = std::weak_ptr<Timer>(timer)] {
    std::lock_guard lock(mu_);
    if (auto t = weak.lock()) t->cancelled = true;
    std::erase_if(timers_, [](const std::shared_ptr<Timer>& t) { return t->cancelled; });
    changed_.notify_all();
  });
}

void RunLoop::run() {
  std::unique_lock lock(mu_);
  while (!stopped_) {
    std::shared_ptr<Timer> due;
    for (const std::shared_ptr<Timer>& t : timers_)
      if (!due || t->next < due->next) due = t;
    if (!due) {
      changed_.wait(lock);
      continue;
    }
    if (Clock::now() < due->next) {
      changed_.wait_until(lock, due->next);
      continue;
    }
    due->next += due->interval;
    const Clock::time_point now = Clock::now();
    // A late loop skips missed ticks. With a 1 s interval due at 10 s but reached at 13.5 s, next
    // becomes 14.5 s, not 11 s.
    if (due->next <= now) due->next = now + due->interval;
    lock.unlock();
    try {
      due->tick();
    } catch (const std::exception& e) {
      logError(std::string("A timer failed: ") + e.what());
    }
    lock.lock();
  }
}

void RunLoop::stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  changed_.notify_all();
}

}  // namespace norva_tools
