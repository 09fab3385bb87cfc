#include "BufferTime.h"

#include "UnixTime.h"

namespace norva_system_audio {

std::optional<BufferClocks> PlatformClockSource::read(SCStream& stream) const {
  CMClockRef clock = stream.synchronizationClock();
  if (!clock) return std::nullopt;
  BufferClocks clocks;
  clocks.unixNow = norva_tools::unixNow();
  const CMClockRef host = CMClockGetHostTimeClock();
  clocks.hostNow = CMTimeGetSeconds(CMClockGetTime(host));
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
