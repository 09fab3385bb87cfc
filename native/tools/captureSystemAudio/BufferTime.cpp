#include "BufferTime.h"

#include <limits>

#include "UnixTime.h"

namespace norva_system_audio {

std::optional<BufferClocks> PlatformClockSource::read(SCStream& stream) const {
  CMClockRef clock = stream.synchronizationClock();
  if (!clock) return std::nullopt;
  BufferClocks clocks;
  const CMClockRef host = CMClockGetHostTimeClock();
  // The wall clock and the host clock are read as one pair: a thread stopped between the two
  // readings would move the buffer's time by as long as it was stopped. The host clock is read on
  // both sides of the wall clock, and the tightest of a few pairs is kept.
  double spread = std::numeric_limits<double>::infinity();
  for (int attempt = 0; attempt < 5 && spread > 50e-6; ++attempt) {
    const double before = CMTimeGetSeconds(CMClockGetTime(host));
    const double unix = norva_tools::unixNow();
    const double after = CMTimeGetSeconds(CMClockGetTime(host));
    if (after - before < spread) {
      spread = after - before;
      clocks.unixNow = unix;
      clocks.hostNow = (before + after) / 2;
    }
  }
  clocks.streamToHostSeconds = [clock = std::move(clock), host](CMTime t) {
    return CMTimeGetSeconds(CMSyncConvertTime(t, clock, host));
  };
  return clocks;
}

double bufferEndUnixTime(CMTime presentationTime, CMTime duration, const BufferClocks& clocks) {
  const CMTime end = duration.value != 0 ? CMTimeAdd(presentationTime, duration) : presentationTime;
  return (clocks.unixNow - clocks.hostNow) + clocks.streamToHostSeconds(end);
}

std::string describeTime(CMTime time) {
  return "CMTime(value: " + std::to_string(time.value) + ", timescale: " + std::to_string(time.timescale) +
         ", flags: " + std::to_string(time.flags) + ", epoch: " + std::to_string(time.epoch) + ")";
}

}  // namespace norva_system_audio
