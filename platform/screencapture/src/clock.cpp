// Time arithmetic and clocks: the host time clock (nanoseconds of the monotonic clock) and stream
// clocks that run at its rate from origins of their own.
#include <time.h>

#include <cmath>
#include <limits>
#include <numeric>

#include "internal.h"

namespace {

// Host and stream clock times are all expressed at this timescale.
constexpr int32_t kNanosecondTimescale = 1000000000;

// value * to / from, exact while the result fits in 64 bits; rounds to nearest.
bool rescale(int64_t value, int32_t from, int32_t to, int64_t& out) {
  // The 128-bit product cannot overflow. `from` must not be 0.
  const __int128 scaled = static_cast<__int128>(value) * to;
  __int128 q = scaled / from;
  const __int128 r = scaled % from;
  // Rounds half away from zero, e.g. value 1 from 3 to 2: scaled 2, q 0, r 2, and 2*2 >= 3 so the
  // result is 1.
  if (2 * (r < 0 ? -r : r) >= from) q += scaled < 0 ? -1 : 1;
  if (q > std::numeric_limits<int64_t>::max() || q < std::numeric_limits<int64_t>::min()) return false;
  out = static_cast<int64_t>(q);
  return true;
}

}  // namespace

// Both operands go to a common timescale, e.g. 1/2 + 1/3 at lcm 6 gives 3/6 + 2/6 = 5/6. An lcm
// above INT32_MAX falls back to the larger timescale, rounding the other operand. Invalid input or
// overflow gives kCMTimeInvalid.
CMTime CMTimeAdd(CMTime lhs, CMTime rhs) {
  if (!CMTimeIsValid(lhs) || !CMTimeIsValid(rhs)) return kCMTimeInvalid;
  int32_t timescale = lhs.timescale;
  if (lhs.timescale != rhs.timescale) {
    const int64_t common = std::lcm(static_cast<int64_t>(lhs.timescale), static_cast<int64_t>(rhs.timescale));
    timescale = common <= std::numeric_limits<int32_t>::max() ? static_cast<int32_t>(common)
                                                              : std::max(lhs.timescale, rhs.timescale);
  }
  int64_t a = 0;
  int64_t b = 0;
  int64_t sum = 0;
  if (!rescale(lhs.value, lhs.timescale, timescale, a) || !rescale(rhs.value, rhs.timescale, timescale, b) ||
      __builtin_add_overflow(a, b, &sum))
    return kCMTimeInvalid;
  return CMTimeMake(sum, timescale);
}

namespace screencapture_sim::detail {

int64_t hostNowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * NSEC_PER_SEC + ts.tv_nsec;
}

// The origin is the host time at creation, so a new stream clock reads about 0 and then advances
// with the host.
CMClockRef makeStreamClock() {
  auto clock = std::make_shared<OpaqueCMClock>();
  clock->originNs = hostNowNs();
  return clock;
}

}  // namespace screencapture_sim::detail

CMClockRef CMClockGetHostTimeClock() {
  // One shared instance, made on first use.
  static const CMClockRef host = std::make_shared<const OpaqueCMClock>();
  return host;
}

CMTime CMClockGetTime(const CMClockRef& clock) {
  if (!clock) return kCMTimeInvalid;
  return CMTimeMake(screencapture_sim::detail::hostNowNs() - clock->originNs, kNanosecondTimescale);
}

// A time t on fromClock is host time originFrom + t, which is originFrom + t - originTo on
// toClock. E.g. 2 s on a clock with origin 5 s, converted to a clock with origin 3 s, gives 4 s.
CMTime CMSyncConvertTime(CMTime time, const CMClockRef& fromClock, const CMClockRef& toClock) {
  int64_t ns = 0;
  int64_t converted = 0;
  if (!fromClock || !toClock || !CMTimeIsValid(time) ||
      !rescale(time.value, time.timescale, kNanosecondTimescale, ns) ||
      __builtin_add_overflow(ns, fromClock->originNs - toClock->originNs, &converted))
    return kCMTimeInvalid;
  return CMTimeMake(converted, kNanosecondTimescale);
}
