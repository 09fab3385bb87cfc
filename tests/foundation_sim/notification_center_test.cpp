// The notification centre: observers by name and sender, called on the posting thread; removal
// waits for a call under way on another thread, and a block may remove its own observer.
#include <Foundation/NSNotificationCenter.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Trace of the four posts: A reaches only the observer with no sender (any:A); B reaches it and
// then onlyB (any:B, B); once "any" is removed, B reaches onlyB alone. The "other" observer never
// fires because nothing posts that name.
TEST(NotificationCenterTest, ObserversGetTheirNameFromTheirSenderOnThePostingThread) {
  NSNotificationCenter center;
  int senderA = 0;
  int senderB = 0;
  std::vector<std::string> calls;
  auto any = center.addObserverForName("changed", nullptr, [&](const NSNotification& n) {
    calls.push_back(std::string("any:") + (n.object == &senderA ? "A" : "B"));
    EXPECT_EQ(n.name, "changed");
  });
  auto onlyB = center.addObserverForName("changed", &senderB, [&](const NSNotification&) { calls.push_back("B"); });
  auto other = center.addObserverForName("other", nullptr, [&](const NSNotification&) { calls.push_back("other"); });
  center.postNotificationName("changed", &senderA);
  center.postNotificationName("changed", &senderB);
  center.removeObserver(any);
  center.postNotificationName("changed", &senderB);
  EXPECT_EQ(calls, (std::vector<std::string>{"any:A", "any:B", "B", "B"}));
  std::thread::id poster;
  auto where =
      center.addObserverForName("where", nullptr, [&](const NSNotification&) { poster = std::this_thread::get_id(); });
  // The block records the thread it ran on; that it was set, and differs from the test's own
  // thread, shows the call runs on the posting thread rather than on the one that registered.
  std::thread([&] { center.postNotificationName("where", nullptr); }).join();
  EXPECT_NE(poster, std::thread::id());
  EXPECT_NE(poster, std::this_thread::get_id());
}

TEST(NotificationCenterTest, RemovalWaitsForACallUnderWayElsewhereAndABlockMayRemoveItself) {
  NSNotificationCenter center;
  std::promise<void> entered;
  std::atomic<bool> finished{false};
  auto slow = center.addObserverForName("slow", nullptr, [&](const NSNotification&) {
    entered.set_value();
    std::this_thread::sleep_for(200ms);
    finished = true;
  });
  std::thread poster([&] { center.postNotificationName("slow", nullptr); });
  // Waiting here ensures the 200 ms block is already running on the other thread, so the removal
  // below overlaps it; finished being true as soon as removeObserver returns shows the removal
  // blocked until that call ended.
  entered.get_future().wait();
  center.removeObserver(slow);
  EXPECT_TRUE(finished);
  poster.join();

  int calls = 0;
  // Declared before the assignment so the block, which captures by reference, sees the token once
  // it is set; removing itself from inside its own call must not wait on itself, and the second
  // post finds no observer, so calls stays 1.
  NSNotificationCenter::ObserverToken self;
  self = center.addObserverForName("once", nullptr, [&](const NSNotification&) {
    ++calls;
    center.removeObserver(self);
  });
  center.postNotificationName("once", nullptr);
  center.postNotificationName("once", nullptr);
  EXPECT_EQ(calls, 1);
}

}  // namespace
