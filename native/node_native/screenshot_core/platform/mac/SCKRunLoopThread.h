// The private thread on which every ScreenCaptureKit request is issued: a plain thread with a
// work queue that serves one item at a time.
#pragma once

#include <functional>
#include <memory>

namespace norva_screenshot {

class SCKRunLoopThread {
 public:
  // Starts the thread. `beforeReady` runs on it before it takes work (tests hold the start there).
  explicit SCKRunLoopThread(std::function<void()> beforeReady = nullptr);
  // Lets the thread end after its current item; never waits for it.
  ~SCKRunLoopThread();
  SCKRunLoopThread(const SCKRunLoopThread&) = delete;
  SCKRunLoopThread& operator=(const SCKRunLoopThread&) = delete;

  // Queues `work`, once the thread is ready: a thread still starting gets the start wait (5 s) to
  // become ready. False, with nothing queued, when it did not: the caller fails its request.
  bool post(std::function<void()> work);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The process's private thread: started on first use, never joined or destroyed, so neither exit
// nor an uninitializer waits for it or destroys it under a running item.
SCKRunLoopThread& SharedSCKThread();

}  // namespace norva_screenshot
