// The part of Grand Central Dispatch that the screen code uses: counting semaphores with time-outs
// and serial queues. Handles are shared pointers, as strong references are on the platform.
//
// Every deadline made with dispatch_time runs through the simulated screen's time scale, so a test
// can shrink the fixed waits of the code under test to milliseconds.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <ScreenCaptureSim/Export.h>

struct dispatch_semaphore_s;
struct dispatch_queue_s;
struct dispatch_queue_attr_s;

using dispatch_semaphore_t = std::shared_ptr<dispatch_semaphore_s>;
using dispatch_queue_t = std::shared_ptr<dispatch_queue_s>;
using dispatch_queue_attr_t = const dispatch_queue_attr_s*;
using dispatch_block_t = std::function<void()>;
// Nanoseconds on the steady clock; 0 is now, all ones is never.
using dispatch_time_t = uint64_t;

constexpr dispatch_time_t DISPATCH_TIME_NOW = 0;
constexpr dispatch_time_t DISPATCH_TIME_FOREVER = ~dispatch_time_t(0);
constexpr int64_t NSEC_PER_SEC = 1000000000;
constexpr int64_t NSEC_PER_MSEC = 1000000;
constexpr dispatch_queue_attr_t DISPATCH_QUEUE_SERIAL = nullptr;

// `when` (or now) plus `delta` nanoseconds times the time scale.
SCSIM_API dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta);

SCSIM_API dispatch_semaphore_t dispatch_semaphore_create(long value);
// Returns non-zero when a waiter was woken.
SCSIM_API long dispatch_semaphore_signal(const dispatch_semaphore_t& semaphore);
// Returns 0 after a signal, non-zero when the deadline passed first.
SCSIM_API long dispatch_semaphore_wait(const dispatch_semaphore_t& semaphore, dispatch_time_t timeout);

// A serial queue runs its blocks one after the other, in order, on a thread of its own. Blocks
// already queued still run after the last handle is gone.
SCSIM_API dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t attr);
SCSIM_API void dispatch_async(const dispatch_queue_t& queue, dispatch_block_t block);
SCSIM_API const char* dispatch_queue_get_label(const dispatch_queue_t& queue);
