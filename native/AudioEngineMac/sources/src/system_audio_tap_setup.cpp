/*
 * Builds the pieces that precede creating the system-audio tap and its aggregate device: a unique
 * identity per device, the tap's description, the CoreFoundation dictionary describing an
 * aggregate device built around that tap, and a clamp on the capture latency. The identity's UID
 * goes into the tap's name, and the tap's UUID goes into the aggregate dictionary. So the identity
 * comes first and the aggregate description last, once the tap exists.
 */
#include "system_audio_tap_setup.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <random>

namespace norva_meetings {

namespace {

constexpr const char* kApplicationPrefix = "com.norva.meetings";
constexpr int32_t kDriftCompensationQuality = 127;  // the highest

constexpr double kMinLatency = 100000.0;             // 10 ms
constexpr double kMaxLatency = 1000000.0;            // 100 ms
constexpr double kMaxLatencyAtLowRates = 4000000.0;  // 400 ms at 8 kHz or less
constexpr int32_t kLowRate = 8000;

// A per-process random part keeps devices made by different processes apart even though each
// process's counter starts at 0.
std::string makeProcessSalt() {
  std::random_device device("/dev/urandom");
  const uint64_t a = device();
  const uint64_t b = device();
  char text[17];
  // Two draws form the high and low halves of one 64-bit value. It is printed as 16 zero-padded
  // hex digits, with the NUL filling the 17th byte.
  std::snprintf(text, sizeof text, "%016" PRIx64, (a << 32) | b);
  return text;
}

CFStringRef makeString(const std::string& text) {
  return CFStringCreateWithCString(kCFAllocatorDefault, text.c_str(), kCFStringEncodingUTF8);
}

}  // namespace

AggregateDeviceIdentity makeAggregateDeviceIdentity() {
  // The salt is made once per process and the counter is atomic, so concurrent callers still get
  // distinct numbers. For example, the third call gives both its UID and its name the ending
  // "<salt>.2".
  static const std::string processSalt = makeProcessSalt();
  static std::atomic<uint64_t> counter{0};
  const std::string n = std::to_string(counter.fetch_add(1));
  return {std::string(kApplicationPrefix) + ".AudioCaptureDevice." + processSalt + "." + n,
          "NorvaAudioCaptureDevice " + processSalt + "." + n};
}

CATapDescription makeProcessTapDescription(const std::string& aggregateUid) {
  CATapDescription description;
  // A global stereo tap that leaves out no process, so it takes all system output. Mute behaviour
  // 0 leaves that output audible.
  description.initStereoGlobalTapButExcludeProcesses({});
  description.setMuteBehavior(0);
  description.setName("NorvaAudioCaptureTap " + aggregateUid);
  description.setPrivate(true);
  // Exclusive makes the process list one of processes to leave out, so the empty list still means
  // every process.
  description.setExclusive(true);
  return description;
}

CFDictionaryHolder makeAggregateDeviceDescription(const AggregateDeviceIdentity& identity, const std::string& tapUuid) {
  // Every CF object here has an owner that releases it on return. The dictionaries and the array
  // are built with the CFType callbacks, so they retain what is set into them.
  std::unique_ptr<const __CFString, CFReleaser> tapUid(makeString(tapUuid));
  std::unique_ptr<const __CFNumber, CFReleaser> quality(
      CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &kDriftCompensationQuality));
  CFMutableDictionaryRef subTap = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                            &kCFTypeDictionaryValueCallBacks);
  CFDictionaryHolder subTapHolder(subTap);
  CFDictionarySetValue(subTap, CFSTR(kAudioSubTapUIDKey), tapUid.get());
  CFDictionarySetValue(subTap, CFSTR(kAudioSubTapDriftCompensationKey), kCFBooleanTrue);
  CFDictionarySetValue(subTap, CFSTR(kAudioSubTapDriftCompensationQualityKey), quality.get());

  // The sub-tap dictionary goes into a one-element array that retains it. subTapHolder can
  // therefore drop its own reference at scope end.
  const void* taps[] = {subTap};
  std::unique_ptr<const __CFArray, CFReleaser> tapList(
      CFArrayCreate(kCFAllocatorDefault, taps, 1, &kCFTypeArrayCallBacks));
  std::unique_ptr<const __CFString, CFReleaser> name(makeString(identity.name));
  std::unique_ptr<const __CFString, CFReleaser> uid(makeString(identity.uid));

  CFMutableDictionaryRef description = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                                 &kCFTypeDictionaryValueCallBacks);
  CFDictionaryHolder holder(description);
  CFDictionarySetValue(description, CFSTR(kAudioAggregateDeviceNameKey), name.get());
  CFDictionarySetValue(description, CFSTR(kAudioAggregateDeviceUIDKey), uid.get());
  CFDictionarySetValue(description, CFSTR(kAudioAggregateDeviceIsPrivateKey), kCFBooleanTrue);
  CFDictionarySetValue(description, CFSTR(kAudioAggregateDeviceTapAutoStartKey), kCFBooleanFalse);
  CFDictionarySetValue(description, CFSTR(kAudioAggregateDeviceTapListKey), tapList.get());
  // Returning the holder hands the caller the one reference this function created to the
  // description. The tap list, name and UID stay alive inside it.
  return holder;
}

// A NaN reading counts as 0, and the larger of the two readings is then kept between 10 ms and the
// ceiling. For example, NaN and 50000 at 48000 Hz gives 50000, raised to 100000. A reading of
// 5000000 falls to 4000000 at 8000 Hz (the low ceiling still applies at exactly 8000) and to
// 1000000 at 44100 Hz.
double clampCaptureLatency(double aggregateLatency, double outputLatency, int32_t sampleRate) {
  const auto usable = [](double latency) { return std::isnan(latency) ? 0.0 : latency; };
  const double larger = std::max(usable(aggregateLatency), usable(outputLatency));
  const double ceiling = sampleRate > kLowRate ? kMaxLatency : kMaxLatencyAtLowRates;
  return std::min(std::max(larger, kMinLatency), ceiling);
}

}  // namespace norva_meetings
