// The process's budget of compute threads: concurrent takers never hold more than the capacity
// together, and waiting takers are served in the order they came, a requeued grant behind them. A run's default thread
// count follows the CPUs the process may run on, not the machine's.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "compute_threads.h"
#include "whisper_params.h"

using norva_whisper::ComputeThreads;
using norva_whisper::defaultThreadCount;
using norva_whisper::usableCpuCount;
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

TEST(ComputeThreads, AGrantRequeuedGoesBehindTheTakersWaiting) {
  ComputeThreads budget(4);
  ComputeThreads::Grant running = budget.acquire(4);
  std::atomic<bool> served{false};
  std::thread waiting([&] {
    const ComputeThreads::Grant grant = budget.acquire(4);
    served = true;
  });
  waitUntil([&] { return budget.waiting() == 1; });
  // Between two slices: the waiting taker has its turn before the requeued grant has its threads back.
  running.requeue();
  EXPECT_TRUE(served.load());
  EXPECT_EQ(running.count(), 4);
  EXPECT_EQ(budget.inUse(), 4u);
  waiting.join();
}

TEST(ComputeThreads, ATakerStoppedWhileWaitingTakesNothingAndTheNextInLineIsServed) {
  ComputeThreads budget(4);
  std::optional<ComputeThreads::Grant> running(budget.acquire(4));
  std::stop_source stop;
  std::atomic<bool> gaveUp{false};
  std::thread stopped([&] {
    const std::optional<ComputeThreads::Grant> grant = budget.acquire(1, stop.get_token());
    gaveUp = !grant.has_value();
  });
  waitUntil([&] { return budget.waiting() == 1; });
  std::atomic<bool> served{false};
  std::thread behind([&] {
    const ComputeThreads::Grant grant = budget.acquire(2);
    served = true;
  });
  waitUntil([&] { return budget.waiting() == 2; });
  stop.request_stop();
  stopped.join();
  EXPECT_TRUE(gaveUp.load());
  EXPECT_EQ(budget.waiting(), 1u);
  // The one behind it is first in line now, and is served as soon as threads are free.
  running.reset();
  behind.join();
  EXPECT_TRUE(served.load());
  EXPECT_EQ(budget.inUse(), 0u);
  // A stop that came before the call: nothing is taken, even with every thread free.
  EXPECT_FALSE(budget.acquire(1, stop.get_token()).has_value());
  EXPECT_EQ(budget.inUse(), 0u);
  EXPECT_EQ(budget.waiting(), 0u);
  // A token that is never stopped waits for its turn as a plain call does.
  std::stop_source unused;
  EXPECT_EQ(budget.acquire(3, unused.get_token())->count(), 3);
}

// The calling thread's affinity is what the count reads; the test holds its own thread to the first
// k of its CPUs and gives the whole mask back afterwards.
TEST(ComputeThreads, TheDefaultCountFollowsTheCpusThisThreadMayRunOn) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) cpus.push_back(cpu);
  }
  EXPECT_EQ(usableCpuCount(), cpus.size());
  struct Restore {
    cpu_set_t mask;
    ~Restore() { sched_setaffinity(0, sizeof mask, &mask); }
  } restore{all};
  for (const size_t k : {1u, 2u, 3u, 6u}) {
    if (k > cpus.size()) break;
    SCOPED_TRACE("held to " + std::to_string(k) + " of " + std::to_string(cpus.size()) + " CPUs");
    cpu_set_t some;
    CPU_ZERO(&some);
    for (size_t i = 0; i < k; ++i) CPU_SET(cpus[i], &some);
    ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
    EXPECT_EQ(usableCpuCount(), k);
    EXPECT_EQ(defaultThreadCount(), static_cast<int32_t>(std::min<size_t>(4, k)));
  }
}

}  // namespace
