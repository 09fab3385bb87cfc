/*
 * Tests ProgressReporter with a clock function that reads FakeClock, so time moves only when a
 * step adds to it. Each case configures a total and a byte step, then applies steps that advance
 * the clock and count bytes, checking how many values the callback has received after each step
 * and what they were at the end.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "media_pipeline/progress_reporter.h"

using namespace norva_meetings;
using namespace std::chrono_literals;

namespace {

struct FakeClock {
  std::chrono::steady_clock::time_point now{std::chrono::steady_clock::duration(1000s)};
};

struct Reporter {
  FakeClock clock;
  // Both lambdas capture this, so a Reporter must stay where it was built.
  ProgressReporter reporter{[this] { return clock.now; }};
  std::vector<float> values;
  Reporter(uint64_t total, uint64_t every) {
    reporter.configure([this](float v) { values.push_back(v); }, total, every);
  }
};

// Steps: advance the clock, then count bytes; expect the values reported so far.
TEST(ProgressReporter, ThrottlesByBytesAndTime) {
  struct Step {
    std::chrono::milliseconds wait;
    uint64_t bytes;
    size_t reportsSoFar;
  };
  struct Case {
    const char* name;
    uint64_t total, every;
    std::vector<Step> steps;
    std::vector<float> values;
  };
  // The time rule fires once 5000 ms have passed since configure or the last report, as in 4999 ms
  // + 1 ms. Counting 0 bytes never reports, and bytes past the total report 1.0.
  const Case cases[] = {
      {"first report is not held back",
       1000,
       100,
       {{0ms, 100, 1}, {100ms, 100, 1}, {200ms, 0, 1}, {0ms, 50, 2}},
       {0.19f, 0.325f}},
      {"bytes below the step wait for the 5 s rule",
       1000,
       100,
       {{0ms, 50, 0}, {4999ms, 10, 0}, {1ms, 10, 1}},
       {0.163f}},
      {"no byte step: only time", 0, 0, {{1000ms, 500, 0}, {4000ms, 1, 1}, {4999ms, 1, 1}, {1ms, 1, 2}}, {0.5f, 0.5f}},
      {"beyond the total reports 1.0", 100, 10, {{0ms, 500, 1}}, {1.0f}},
      {"advance(0) never reports", 100, 10, {{6000ms, 0, 0}}, {}},
  };
  for (const Case& c : cases) {
    Reporter r(c.total, c.every);
    for (const Step& s : c.steps) {
      r.clock.now += s.wait;
      r.reporter.advance(s.bytes);
      EXPECT_EQ(r.values.size(), s.reportsSoFar) << c.name;
    }
    ASSERT_EQ(r.values.size(), c.values.size()) << c.name;
    for (size_t i = 0; i < c.values.size(); ++i) EXPECT_NEAR(r.values[i], c.values[i], 1e-6) << c.name;
  }
}

TEST(ProgressReporter, InactiveWithoutCallback) {
  ProgressReporter reporter;
  // A default-built reporter has no callback, so it stays inactive until configure supplies one.
  EXPECT_FALSE(reporter.isActive());
  reporter.advance(100);  // no callback: nothing happens
  reporter.configure([](float) {}, 10, 1);
  EXPECT_TRUE(reporter.isActive());
}

}  // namespace
