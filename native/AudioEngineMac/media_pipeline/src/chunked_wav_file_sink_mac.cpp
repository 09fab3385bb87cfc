/*
 * Supplies the platform parts of the chunked WAV writer. It turns the UTF-8 output directory into
 * a path and creates a `WavFileSink` for each chunk file. It also reads a packet's timestamp and
 * byte size for the base class.
 */
#include "media_pipeline/chunked_wav_file_sink_mac.h"

#include <easylogging++.h>

#include "media_pipeline/wav_file_sink.h"
#include "string_utils.h"

namespace norva_meetings {

ChunkedWavFileSinkMac::ChunkedWavFileSinkMac(const std::string& outputDirectory, double chunkSeconds,
                                             const app_defs::RecordingSource& source)
    : ChunkedWavFileSinkBase(pathFromUtf8(outputDirectory), chunkSeconds, source) {}

std::unique_ptr<IWavFileSink> ChunkedWavFileSinkMac::createWavFileSink(const std::filesystem::path& path) {
  LOG(INFO) << "Creating WavFileSinkMac for file: " << stringFromPath(path);
  // The path is handed to the sink as a string.
  return std::make_unique<WavFileSink>(stringFromPath(path));
}

uint64_t ChunkedWavFileSinkMac::getPacketTimestamp(const std::shared_ptr<MediaPacketSample>& packet) const {
  return static_cast<uint64_t>(packet->timestamp);
}

uint64_t ChunkedWavFileSinkMac::getPacketSize(const std::shared_ptr<MediaPacketSample>& packet) const {
  return packet->size;
}

}  // namespace norva_meetings
