// The chunked WAV sink of the recording pipelines: one WavFileSink per chunk.
#pragma once

#include <string>

#include "media_pipeline/chunked_wav_file_sink_base.h"

namespace norva_meetings {

class ChunkedWavFileSinkMac : public ChunkedWavFileSinkBase {
 public:
  // outputDirectory is taken byte for byte as the path.
  ChunkedWavFileSinkMac(const std::string& outputDirectory, double chunkSeconds,
                        const app_defs::RecordingSource& source);

 protected:
  std::unique_ptr<IWavFileSink> createWavFileSink(const std::filesystem::path& path) override;
  uint64_t getPacketTimestamp(const std::shared_ptr<MediaPacketSample>& packet) const override;
  uint64_t getPacketSize(const std::shared_ptr<MediaPacketSample>& packet) const override;
};

}  // namespace norva_meetings
