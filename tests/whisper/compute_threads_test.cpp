// The process's budget of compute threads: concurrent takers never hold more than the capacity
// together, and waiting takers are served in the order they came.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "compute_threads.h"

using norva_whisper::ComputeThreads;
using namespace std::chrono_literals;

namespace {

// Waits for a condition another thread brings about.
template <typename Condition>
void waitUntil(Condition condition) {
  while (!condition()) std::this_thread::sleep_for(1ms);
}

TEST(ComputeThreads, GrantsStayWithinTheCapacity) {
  ComputeThreads budget(6);
  std::atomic<int> held{0};
  std::atomic<int> most{0};
  std::vector<std::thread> takers;
  for (int t = 0; t < 12; ++t) {
    takers.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        const ComputeThreads::Grant grant = budget.acquire(4);
        EXPECT_EQ(grant.count(), 4);
        const int now = held += grant.count();
        for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        std::this_thread::yield();
        held -= grant.count();
      }
    });
  }
  for (auto& t : takers) t.join();
  EXPECT_LE(most.load(), 6);
  EXPECT_EQ(budget.inUse(), 0u);
}

TEST(ComputeThreads, AsksBeyondTheCapacityGetTheCapacityAndEveryCallGetsOne) {
  ComputeThreads budget(2);
  EXPECT_EQ(budget.acquire(4).count(), 2);
  EXPECT_EQ(budget.acquire(0).count(), 1);
  EXPECT_EQ(budget.acquire(-3).count(), 1);
  budget.setCapacity(0);
  EXPECT_EQ(budget.capacity(), 1u);
}

TEST(ComputeThreads, WaitingTakersAreServedInTheOrderTheyCame) {
  ComputeThreads budget(4);
  std::mutex mutex;
  std::vector<char> order;
  auto record = [&](char who) {
    std::lock_guard<std::mutex> lock(mutex);
    order.push_back(who);
  };
  std::optional<ComputeThreads::Grant> first(budget.acquire(4));
  std::atomic<bool> releaseSecond{false};
  std::thread second([&] {
    const ComputeThreads::Grant grant = budget.acquire(4);
    record('B');
    waitUntil([&] { return releaseSecond.load(); });
  });
  waitUntil([&] { return budget.waiting() == 1; });
  // One thread would fit once the first grant goes, but the four-thread taker came first.
  std::thread third([&] {
    const ComputeThreads::Grant grant = budget.acquire(1);
    record('C');
  });
  waitUntil([&] { return budget.waiting() == 2; });
  first.reset();
  waitUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return !order.empty();
  });
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(order, std::vector<char>{'B'});
  }
  EXPECT_EQ(budget.waiting(), 1u);
  releaseSecond = true;
  second.join();
  third.join();
  EXPECT_EQ(order, (std::vector<char>{'B', 'C'}));
  EXPECT_EQ(budget.inUse(), 0u);
}

}  // namespace
