/*
 * Sets up frame-based silence counting. The constructor checks the sample format and works out the
 * number of samples per frame; start zeroes the counts in the shared FrameAnalysisResult, and stop
 * logs them.
 */
#include "media_pipeline/silent_frame_sink_base.h"

#include <easylogging++.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "console_line.h"

namespace norva_meetings {

namespace {

int32_t samplesPerFrame(int32_t sampleRate, int frameMs) {
  // In 64 bits: a device may claim any rate.
  const int64_t samples = static_cast<int64_t>(sampleRate) * frameMs / 1000;
  return static_cast<int32_t>(
      std::clamp<int64_t>(samples, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

bool supported(const AudioDescription& d) {
  // Only two pairings are accepted: 32 bits with format code 0, or 16 bits with format code 1,
  // which the message below calls float and signed int.
  return (d.bitsPerSample == 32 && d.sampleFormat == 0) || (d.bitsPerSample == 16 && d.sampleFormat == 1);
}

}  // namespace

SilentFrameSinkBase::SilentFrameSinkBase(const AudioDescription& description, int frameMs, float threshold,
                                         std::shared_ptr<FrameAnalysisResult> result)
    : audioDescription(description),
      frameSize(samplesPerFrame(description.sampleRate, frameMs)),
      frameMs(frameMs),
      threshold(threshold),
      result(std::move(result)) {
  // result is shared with the caller, who reads the counts after stop; a null result is refused
  // before any other check.
  if (!this->result) throw std::runtime_error("SilentFrameSinkBase requires a valid shared FrameAnalysisResult");
  if (!supported(description))
    throw std::runtime_error("SilentFrameSinkBase only supports 16-bit signed int or 32-bit float samples.");
  std::ostringstream line;
  line << "SilentFrameSinkBase initialized with frame size: " << frameSize << " samples for " << frameMs
       << " ms frames.";
  if (!printConsoleLine(line.str())) LOG(INFO) << line.str();  // no console: the log keeps it
}

void SilentFrameSinkBase::start() {
  result->totalFrames = 0;
  result->silentFrames = 0;
}

void SilentFrameSinkBase::stop() {
  LOG(INFO) << "SilentFrameSinkBase: Total frames processed: " << result->totalFrames << "\n";
  LOG(INFO) << "SilentFrameSinkBase: Silent frames detected: " << result->silentFrames << "\n";
}

}  // namespace norva_meetings
