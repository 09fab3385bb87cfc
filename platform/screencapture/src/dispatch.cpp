// Semaphores with scaled deadlines and serial queues, each queue with a thread of its own that
// ends once the queue is released and drained.
#include <dispatch/dispatch.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "internal.h"

using screencapture_sim::detail::Sim;

namespace {

// Same clock and epoch as the semaphore deadlines built in dispatch_semaphore_wait.
uint64_t steadyNowNs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// What the queue's thread works on; shared by the handle and the thread.
struct QueueCore {
  std::string label;
  // Whether the queue is in Sim's queues count; internal queues are not.
  bool counted = true;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<dispatch_block_t> items;
  // Set when the last handle is destroyed.
  bool released = false;
  // The thread starts with the first dispatch_async, so a queue that never gets a block has no
  // thread.
  bool threadStarted = false;
};

void runQueue(std::shared_ptr<QueueCore> core) {
  for (;;) {
    dispatch_block_t block;
    {
      std::unique_lock lock(core->mu);
      core->cv.wait(lock, [&] { return !core->items.empty() || core->released; });
      // Exits only when released and drained, so blocks queued before release still run.
      if (core->items.empty()) break;
      block = std::move(core->items.front());
      core->items.pop_front();
    }
    try {
      block();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "screencapture_sim: a block on queue %s threw: %s\n", core->label.c_str(), e.what());
    } catch (...) {
      std::fprintf(stderr, "screencapture_sim: a block on queue %s threw\n", core->label.c_str());
    }
    // Captured objects are destroyed before the next wait, so their counts drop without waiting
    // for another block.
    block = nullptr;  // what the block holds goes before the next wait
  }
  // The thread counts its queue out once, after the last block.
  if (core->counted) {
    Sim::get().queues--;
    Sim::get().changed();
  }
}

}  // namespace

struct dispatch_semaphore_s {
  std::mutex mu;
  std::condition_variable cv;
  long value = 0;
  long waiters = 0;
};

struct dispatch_queue_s {
  std::shared_ptr<QueueCore> core;
  // Release wakes the thread, which drains what is queued and then exits.
  ~dispatch_queue_s() {
    bool threadStarted = false;
    {
      std::lock_guard lock(core->mu);
      core->released = true;
      threadStarted = core->threadStarted;
    }
    core->cv.notify_all();
    // Without a thread nothing else will count the queue out.
    if (!threadStarted && core->counted) {
      Sim::get().queues--;
      Sim::get().changed();
    }
  }
};

dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta) {
  // FOREVER stays FOREVER whatever the delta. Otherwise the delta is scaled, e.g. 2 s at scale
  // 0.001 becomes 2 ms after `when`.
  if (when == DISPATCH_TIME_FOREVER) return DISPATCH_TIME_FOREVER;
  const double scaled = static_cast<double>(delta) * Sim::get().timeScale.load();
  const int64_t base = static_cast<int64_t>(when == DISPATCH_TIME_NOW ? steadyNowNs() : when);
  const double result = static_cast<double>(base) + scaled;
  // A finite result never becomes 0 (NOW) or FOREVER, so a past deadline stays a deadline that has
  // already passed.
  if (result <= 1.0) return 1;
  if (result >= static_cast<double>(DISPATCH_TIME_FOREVER - 1)) return DISPATCH_TIME_FOREVER - 1;
  return static_cast<dispatch_time_t>(std::llround(result));
}

dispatch_semaphore_t dispatch_semaphore_create(long value) {
  // A negative value gives null; signal on null returns 0 and wait on null returns 1 at once.
  if (value < 0) return nullptr;
  auto semaphore = std::make_shared<dispatch_semaphore_s>();
  semaphore->value = value;
  return semaphore;
}

long dispatch_semaphore_signal(const dispatch_semaphore_t& semaphore) {
  if (!semaphore) return 0;
  std::lock_guard lock(semaphore->mu);
  semaphore->value++;
  semaphore->cv.notify_one();
  return semaphore->waiters > 0 ? 1 : 0;
}

long dispatch_semaphore_wait(const dispatch_semaphore_t& semaphore, dispatch_time_t timeout) {
  if (!semaphore) return 1;
  std::unique_lock lock(semaphore->mu);
  const auto ready = [&] { return semaphore->value > 0; };
  semaphore->waiters++;
  if (timeout == DISPATCH_TIME_FOREVER) {
    semaphore->cv.wait(lock, ready);
  } else {
    // Deadlines are nanoseconds since the steady clock's epoch, so NOW (0) has always passed and
    // the wait returns at once unless a signal is pending.
    const auto deadline = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(timeout));
    semaphore->cv.wait_until(lock, deadline, ready);
  }
  semaphore->waiters--;
  if (!ready()) return 49;  // KERN_OPERATION_TIMED_OUT
  semaphore->value--;
  return 0;
}

namespace {

// A counted queue enters Sim's count here and leaves it in runQueue or in the destructor,
// whichever ends it.
dispatch_queue_t makeQueue(const char* label, bool counted) {
  auto queue = std::make_shared<dispatch_queue_s>();
  queue->core = std::make_shared<QueueCore>();
  queue->core->label = label ? label : "";
  queue->core->counted = counted;
  if (counted) Sim::get().queues++;
  return queue;
}

}  // namespace

// Internal queues stay out of the count that waitUntilIdle checks.
dispatch_queue_t screencapture_sim::detail::makeInternalQueue(const char* label) { return makeQueue(label, false); }

dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t) { return makeQueue(label, true); }

void dispatch_async(const dispatch_queue_t& queue, dispatch_block_t block) {
  if (!queue || !block) return;
  const std::shared_ptr<QueueCore>& core = queue->core;
  bool startThread = false;
  {
    std::lock_guard lock(core->mu);
    core->items.push_back(std::move(block));
    if (!core->threadStarted) core->threadStarted = startThread = true;
  }
  core->cv.notify_one();
  // The detached thread shares the core, so it outlives the handle and finishes the queued blocks.
  if (startThread) std::thread(runQueue, core).detach();
}

const char* dispatch_queue_get_label(const dispatch_queue_t& queue) { return queue ? queue->core->label.c_str() : ""; }
