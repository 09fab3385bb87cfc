// Sits behind a live source and keeps the stream's time line continuous: a gap of four frames or
// more is filled with silence, a packet that starts four frames or more too early is moved to
// where the stream had reached. Samples pass unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "media_pipeline/media_filter.h"

namespace norva_meetings {

class DiscontinuityMediaFilter : public IMediaSink {
 public:
  DiscontinuityMediaFilter(const AudioDescription& description, std::shared_ptr<IMediaSink> sink);

  void start() override {}
  void stop() override {}
  void setFilterFinishStatusCallback(FilterFinishStatusCallback) override {}
  void push(int streamId, const std::shared_ptr<MediaPacketSample>& packet) override;

 private:
  int64_t calculatePacketDuration(uint64_t bytes) const;
  void logDiscontinuity(int64_t last, int64_t expected, int64_t actual) const;
  void generateSilence(int streamId, int64_t from, int64_t to);

  AudioDescription description;
  int64_t lastTimestamp = -1;
  std::shared_ptr<IMediaSink> sink;
  int64_t lastDuration = 0;
  // One piece of silence (at most a second), pushed as often as a gap needs: a wall-clock step
  // must not allocate the whole gap on the real-time thread.
  std::vector<uint8_t> silence;
  uint64_t framesPerPiece = 0;
};

}  // namespace norva_meetings
