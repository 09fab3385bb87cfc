/*
 * Watches packet timestamps, in ticks of 10000000 a second, and repairs gaps. When a packet starts
 * at least the threshold later than the previous packet's end, zero-filled silence covering the
 * gap is pushed first. When a packet starts that much earlier, its timestamp is rewritten to the
 * expected one. The last timestamp and duration carry this state from push to push. Empty or null
 * packets are dropped, not forwarded.
 */
#include "media_pipeline/discontinuity_media_filter.h"

#include <easylogging++.h>

#include <algorithm>
#include <limits>

namespace norva_meetings {

namespace {

constexpr int64_t kTicksPerSecond = 10000000;
// A silence piece is never larger than 4 MiB.
constexpr uint64_t kMaxPieceBytes = 4u << 20;

using Wide = __int128;

int64_t clampToInt64(Wide value) {
  if (value > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (value < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

uint64_t bytesPerFrameOf(const AudioDescription& d) {
  // Samples below 8 bits or no channels give 0, and silence generation is then disabled.
  if (d.channels <= 0 || d.bitsPerSample < 8) return 0;
  return static_cast<uint64_t>(d.channels) * static_cast<uint64_t>(d.bitsPerSample / 8);
}

}  // namespace

DiscontinuityMediaFilter::DiscontinuityMediaFilter(const AudioDescription& description,
                                                   std::shared_ptr<IMediaSink> sink)
    : description(description), sink(std::move(sink)) {
  const uint64_t bytesPerFrame = bytesPerFrameOf(description);
  if (bytesPerFrame != 0 && description.sampleRate > 0) {
    // Example: 48000 Hz 16-bit stereo is 4 bytes a frame, so a piece is min(48000, 1048576) =
    // 48000 frames, which is 192000 bytes of zeros.
    framesPerPiece = std::max<uint64_t>(1, std::min<uint64_t>(description.sampleRate, kMaxPieceBytes / bytesPerFrame));
    silence.assign(framesPerPiece * bytesPerFrame, 0);
  }
}

int64_t DiscontinuityMediaFilter::calculatePacketDuration(uint64_t bytes) const {
  const int64_t bytesPerFrame = static_cast<int64_t>(description.channels) * (description.bitsPerSample / 8);
  if (bytesPerFrame <= 0 || description.sampleRate <= 0) return 0;
  const uint64_t frames = bytes / static_cast<uint64_t>(bytesPerFrame);
  // Example: 1920 bytes of 16-bit stereo at 48000 Hz is 480 frames, or 100000 ticks (10 ms).
  return static_cast<int64_t>(static_cast<double>(frames * kTicksPerSecond) / description.sampleRate);
}

void DiscontinuityMediaFilter::logDiscontinuity(int64_t last, int64_t expected, int64_t actual) const {
  LOG(ERROR) << "Discontinuity detected: lastTimestamp=" << last << ", expectedTimestamp=" << expected
             << ", actualTimestamp=" << actual << std::endl;
}

void DiscontinuityMediaFilter::push(int streamId, const std::shared_ptr<MediaPacketSample>& packet) {
  if (!packet || packet->size == 0) return;  // end-of-stream markers stop here

  // No check runs until lastTimestamp holds a non-negative value.
  if (lastTimestamp >= 0) {
    const int64_t expected = clampToInt64(static_cast<Wide>(lastTimestamp) + lastDuration);
    const int64_t actual = packet->timestamp;
    // The threshold is four sample periods: at 48000 Hz, 40000000 / 48000 = 833 ticks. Smaller
    // jitter passes unchanged.
    const Wide threshold = description.sampleRate != 0 ? 40000000 / description.sampleRate : 0;
    const Wide late = static_cast<Wide>(actual) - expected;
    if (late > 0 && late >= threshold) {
      logDiscontinuity(lastTimestamp, expected, actual);
      generateSilence(streamId, expected, actual);
    } else if (-late > 0 && -late >= threshold) {
      logDiscontinuity(lastTimestamp, expected, actual);
      // The shared packet itself is changed, so every holder sees the corrected time.
      packet->timestamp = expected;
      LOG(INFO) << "Corrected packet timestamp to " << expected << std::endl;
    }
  }

  // The next expected time is built from the possibly corrected timestamp.
  lastTimestamp = packet->timestamp;
  lastDuration = calculatePacketDuration(packet->size);
  if (sink) sink->push(streamId, packet);
}

void DiscontinuityMediaFilter::generateSilence(int streamId, int64_t from, int64_t to) {
  const uint64_t bytesPerFrame = bytesPerFrameOf(description);
  if (sink && framesPerPiece != 0) {
    // 128-bit: a jump of years times the sample rate does not fit 64 bits.
    const Wide frames = (static_cast<Wide>(to) - from) * description.sampleRate / kTicksPerSecond;
    // Every piece reuses the same zero buffer and is timestamped by how many frames came before
    // it.
    for (Wide done = 0; done < frames;) {
      const uint64_t n = static_cast<uint64_t>(std::min<Wide>(frames - done, framesPerPiece));
      auto piece = std::make_shared<MediaPacketSample>();
      piece->timestamp = clampToInt64(from + done * kTicksPerSecond / description.sampleRate);
      piece->data = silence.data();
      piece->size = n * bytesPerFrame;
      sink->push(streamId, piece);
      done += n;
    }
  }
  // This is logged even when no piece was pushed.
  LOG(INFO) << "Generated silence packet from " << from << " to " << to << std::endl;
}

}  // namespace norva_meetings
