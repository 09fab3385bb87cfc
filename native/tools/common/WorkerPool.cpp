/*
 * Fixed threads take jobs from one shared queue; running_ counts jobs that are taken but
 * unfinished, which lets waitIdle tell queued work from done work.
 */
#include "WorkerPool.h"

#include <exception>
#include <string>

#include "OutputLines.h"

namespace norva_tools {

WorkerPool::WorkerPool(size_t threads) {
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void WorkerPool::submit(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void WorkerPool::waitIdle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return jobs_.empty() && running_ == 0; });
}

void WorkerPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    // The queue is empty here only when stopping, so the destructor's join first lets every queued
    // job run.
    if (jobs_.empty()) return;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    ++running_;
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      logError(std::string("A background job failed: ") + e.what());
    } catch (...) {
      logError("A background job failed");
    }
    // The job is destroyed before the lock is taken again and before idle is signalled, so what it
    // captured is released by the time waitIdle returns.
    job = nullptr;
    lock.lock();
    --running_;
    if (jobs_.empty() && running_ == 0) idle_.notify_all();
  }
}

}  // namespace norva_tools
