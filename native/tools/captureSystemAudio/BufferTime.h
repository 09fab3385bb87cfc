// When a captured buffer's last sample ends, in Unix seconds: its end on the stream's clock,
// converted to the host clock, moved onto the wall clock by the distance between the two clocks
// read a moment before.
#pragma once

#include <ScreenCaptureKit/ScreenCaptureKit.h>

#include <functional>
#include <optional>
#include <string>

namespace norva_system_audio {

// The clocks read for one buffer.
struct BufferClocks {
  double unixNow = 0;                                 // U, seconds since 1970
  double hostNow = 0;                                 // H, seconds on the host clock at the moment U was read
  std::function<double(CMTime)> streamToHostSeconds;  // E for a time on the stream clock
};

// Where buffers' clocks come from: the platform's clocks in the program, synthetic ones in tests.
class IClockSource {
 public:
  virtual ~IClockSource() = default;
  // None when the stream has no synchronization clock.
  virtual std::optional<BufferClocks> read(SCStream& stream) const = 0;
};

class PlatformClockSource : public IClockSource {
 public:
  std::optional<BufferClocks> read(SCStream& stream) const override;
};

// T = (U - H) + E, where E is the buffer's end (its presentation time plus its duration, or its
// presentation time when the duration's value is 0) on the host clock.
double bufferEndUnixTime(CMTime presentationTime, CMTime duration, const BufferClocks& clocks);

// A clock time with its four fields: "CMTime(value: 12, timescale: 1000, flags: 1, epoch: 0)".
std::string describeTime(CMTime time);

}  // namespace norva_system_audio
