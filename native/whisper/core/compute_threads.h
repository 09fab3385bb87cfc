#pragma once
// One process-wide budget of compute threads. Every recognition call takes its threads from it and
// gives them back when it returns, so transcriptions that run at once never use more threads than the
// budget allows: the speech library's workers spin while they wait for each other, and more of them than
// free cores make every run crawl. Calls that find too few threads free wait their turn, first come first
// served.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>

namespace norva_whisper {

class ComputeThreads {
 public:
  // Threads taken from the budget; they go back when the grant goes.
  class Grant {
   public:
    Grant(ComputeThreads& budget, int count) : budget_(&budget), count_(count) {}
    ~Grant() { release(); }
    Grant(Grant&& other) noexcept : budget_(other.budget_), count_(other.count_) { other.budget_ = nullptr; }
    Grant(const Grant&) = delete;
    Grant& operator=(const Grant&) = delete;
    Grant& operator=(Grant&&) = delete;
    int count() const { return count_; }
    // Gives the threads back and waits for them again behind the calls already waiting, so that a long
    // transcription lets the others have their turns between its slices.
    void requeue();

   private:
    void release() noexcept;
    ComputeThreads* budget_;
    int count_;
  };

  // The process's budget: half the machine's hardware threads, at least one run's default.
  static ComputeThreads& process();

  explicit ComputeThreads(unsigned capacity);

  // Waits until `wanted` threads (at most the capacity, at least one) are free and takes them.
  Grant acquire(int wanted);
  // The same, unless a stop is requested on `stop` first (or already was): then it takes nothing, leaves
  // its place in the line to the callers behind it and returns none.
  std::optional<Grant> acquire(int wanted, std::stop_token stop);

  // A smaller or larger budget; grants already made stay until they go.
  void setCapacity(unsigned capacity);
  unsigned capacity() const;
  unsigned inUse() const;
  unsigned waiting() const;

 private:
  void give(int count) noexcept;

  // With lock_ held: whether the call holding `ticket` is first in line and its threads are free.
  bool servable(uint64_t ticket, unsigned count) const;

  mutable std::mutex lock_;
  std::condition_variable_any changed_;
  unsigned capacity_;
  unsigned inUse_ = 0;
  uint64_t nextTicket_ = 0;
  std::set<uint64_t> waiting_;  // the tickets of the calls waiting, served lowest first
};

}  // namespace norva_whisper
