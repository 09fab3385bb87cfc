/*
 * The simulated operating-system version sits in one atomic word. It is filled on first use from
 * NORVA_SIM_OS_VERSION or the default, and tests can replace it. Reads go through loadOnce, so the
 * environment is parsed once. The test setter calls loadOnce before it stores, so the lazy load
 * cannot later overwrite a value a test set.
 */
#include "Foundation/NSProcessInfo.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <tuple>

namespace {

constexpr NSOperatingSystemVersion kDefaultVersion{14, 2, 0};

// Packed into one word so readers on any thread see a consistent version without a lock.
std::atomic<uint64_t> gPacked{0};
std::once_flag gLoadOnce;

// Each part keeps only its low 16 bits, in bits 32–47, 16–31 and 0–15: 14.2.0 packs to
// 0xE00020000.
uint64_t pack(NSOperatingSystemVersion v) {
  return (static_cast<uint64_t>(v.majorVersion & 0xFFFF) << 32) |
         (static_cast<uint64_t>(v.minorVersion & 0xFFFF) << 16) | static_cast<uint64_t>(v.patchVersion & 0xFFFF);
}

NSOperatingSystemVersion unpack(uint64_t p) {
  return {static_cast<NSInteger>((p >> 32) & 0xFFFF), static_cast<NSInteger>((p >> 16) & 0xFFFF),
          static_cast<NSInteger>(p & 0xFFFF)};
}

NSOperatingSystemVersion fromEnvironment() {
  NSOperatingSystemVersion v = kDefaultVersion;
  if (const char* text = std::getenv("NORVA_SIM_OS_VERSION")) {
    // A malformed value leaves v untouched, so the default stays.
    foundation_sim::parseOperatingSystemVersion(text, v);
  }
  return v;
}

void loadOnce() {
  std::call_once(gLoadOnce, [] { gPacked.store(pack(fromEnvironment()), std::memory_order_release); });
}

NSOperatingSystemVersion current() {
  loadOnce();
  return unpack(gPacked.load(std::memory_order_acquire));
}

// A digit must come first, so the signs and spaces that strtol would accept are refused; values
// above 65535 fail, which keeps every part within pack's 16 bits.
bool parseComponent(const char*& p, NSInteger& out) {
  if (*p < '0' || *p > '9') return false;
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(p, &end, 10);
  if (errno != 0 || value > 0xFFFF) return false;
  out = value;
  p = end;
  return true;
}

}  // namespace

NSProcessInfo& NSProcessInfo::processInfo() {
  static NSProcessInfo info;
  return info;
}

NSOperatingSystemVersion NSProcessInfo::operatingSystemVersion() const { return current(); }

// The comparison is lexicographic: 14.2.0 is at least 14.1.9 and 13.9.9, but not 14.3.0.
bool NSProcessInfo::isOperatingSystemAtLeastVersion(NSOperatingSystemVersion version) const {
  const NSOperatingSystemVersion running = current();
  return std::tie(running.majorVersion, running.minorVersion, running.patchVersion) >=
         std::tie(version.majorVersion, version.minorVersion, version.patchVersion);
}

namespace foundation_sim {

void setOperatingSystemVersion(NSOperatingSystemVersion version) {
  loadOnce();  // so a later first read cannot overwrite the test's setting
  gPacked.store(pack(version), std::memory_order_release);
}

void resetOperatingSystemVersion() { setOperatingSystemVersion(fromEnvironment()); }

bool parseOperatingSystemVersion(const char* text, NSOperatingSystemVersion& out) {
  if (text == nullptr) return false;
  NSOperatingSystemVersion v{0, 0, 0};
  NSInteger* parts[] = {&v.majorVersion, &v.minorVersion, &v.patchVersion};
  const char* p = text;
  for (int i = 0; i < 3; ++i) {
    if (!parseComponent(p, *parts[i])) return false;
    if (*p == '\0') {
      out = v;
      return true;
    }
    if (*p != '.' || i == 2) return false;
    ++p;
  }
  return false;
}

}  // namespace foundation_sim
