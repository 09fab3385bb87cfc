/*
 * Runs queued work items one at a time on a detached thread. All shared state lives in a State
 * block that both the object and the thread's lambda hold through a shared_ptr, so the thread can
 * outlive its owner. The constructor starts the thread, which runs the optional start hook, marks
 * itself ready and signals the start semaphore, then pops items under the mutex until the queue is
 * empty and ending is set. post gives a thread still starting up to the start time-out to become
 * ready before queueing.
 */
#include "SCKRunLoopThread.h"

#include <dispatch/dispatch.h>
#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "boundary_guard.h"

namespace norva_screenshot {

namespace {

constexpr int64_t kStartWaitSeconds = 5;

}  // namespace

struct SCKRunLoopThread::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> work;
  bool ready = false;
  bool ending = false;
  dispatch_semaphore_t started = dispatch_semaphore_create(0);
};

SCKRunLoopThread::SCKRunLoopThread(std::function<void()> beforeReady) : state_(std::make_shared<State>()) {
  // Capturing the shared_ptr by value keeps the mutex, condition variable and queue alive after
  // the destructor returns, since the thread is never joined.
  auto body = [state = state_, beforeReady = std::move(beforeReady)] {
    pthread_setname_np(pthread_self(), "com.norva.sck");
    if (beforeReady) norva_napi::RunGuardedThread("SCKRunLoopThread", beforeReady);
    {
      std::lock_guard lock(state->mu);
      state->ready = true;
    }
    dispatch_semaphore_signal(state->started);
    for (;;) {
      std::function<void()> item;
      {
        std::unique_lock lock(state->mu);
        state->cv.wait(lock, [&] { return !state->work.empty() || state->ending; });
        // Items already queued still run after ending is set; the thread returns only once the
        // queue is empty.
        if (state->work.empty()) return;
        item = std::move(state->work.front());
        state->work.pop_front();
      }
      norva_napi::RunGuardedThread("SCKRunLoopThread", item);
    }
  };
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error&) {
    // No thread: it never becomes ready, and every request fails.
  }
}

SCKRunLoopThread::~SCKRunLoopThread() {
  {
    std::lock_guard lock(state_->mu);
    state_->ending = true;
  }
  state_->cv.notify_all();
}

bool SCKRunLoopThread::post(std::function<void()> work) {
  bool ready = false;
  {
    std::lock_guard lock(state_->mu);
    ready = state_->ready;
  }
  // The start is signalled once; whoever sees it passes it on, so every waiter gets through.
  if (!ready &&
      dispatch_semaphore_wait(state_->started, dispatch_time(DISPATCH_TIME_NOW, kStartWaitSeconds * NSEC_PER_SEC)) == 0)
    dispatch_semaphore_signal(state_->started);
  // Readiness is read again under the lock, because the wait above may have timed out or never
  // happened.
  std::lock_guard lock(state_->mu);
  if (!state_->ready) return false;
  state_->work.push_back(std::move(work));
  state_->cv.notify_one();
  return true;
}

SCKRunLoopThread& SharedSCKThread() {
  static SCKRunLoopThread* thread = new SCKRunLoopThread();
  return *thread;
}

}  // namespace norva_screenshot
