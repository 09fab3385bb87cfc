// Waiting for the simulated screen's answers in tests: a stream's start, stop or update.
#pragma once

#include <ScreenCaptureKit/ScreenCaptureKit.h>

#include <functional>
#include <memory>

// The error a call's completion handler got (null for success), or "no answer" after `wait`.
inline NSErrorPtr AwaitCompletion(const std::function<void(SCStream::CompletionHandler)>& call,
                                  int64_t wait = 20 * NSEC_PER_SEC) {
  auto error = std::make_shared<NSErrorPtr>();
  auto done = dispatch_semaphore_create(0);
  call([error, done](NSErrorPtr e) {
    *error = std::move(e);
    dispatch_semaphore_signal(done);
  });
  if (dispatch_semaphore_wait(done, dispatch_time(DISPATCH_TIME_NOW, wait)) != 0)
    return std::make_shared<const NSError>(NSError{"test", 0, "no answer"});
  return *error;
}

// Starts or stops the stream and waits for the answer.
inline NSErrorPtr RunAndWait(const SCStreamPtr& stream, bool start, int64_t wait = 20 * NSEC_PER_SEC) {
  return AwaitCompletion(
      [&](SCStream::CompletionHandler handler) {
        if (start)
          stream->startCaptureWithCompletionHandler(std::move(handler));
        else
          stream->stopCaptureWithCompletionHandler(std::move(handler));
      },
      wait);
}
