// Cuts the recorded stream into WAV files of a fixed length. Each chunk is written under a
// temporary name and moved, once complete, to "<start>-<end><suffix>" (seconds since 1970 with 7
// decimals), so readers of the folder only ever see whole chunks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "media_pipeline/media_filter.h"

namespace norva_meetings {

class ChunkedWavFileSinkBase : public IMediaSink {
 public:
  ChunkedWavFileSinkBase(const std::filesystem::path& outputDirectory, double chunkSeconds,
                         const app_defs::RecordingSource& source);
  ~ChunkedWavFileSinkBase() override;

  void config(const MediaTypeDescription& description);
  void start() override;
  void stop() override;
  void push(int streamId, const std::shared_ptr<MediaPacketSample>& packet) override;
  // Closes the current chunk and starts a new one at anchor (100-ns units).
  void notifyDiscontinuity(uint64_t anchor) override;

  // "<start>-<end><suffix>" for timestamps in 100-ns units.
  static std::string chunkFileName(uint64_t start, uint64_t end, app_defs::RecordingSource source);

 protected:
  virtual std::unique_ptr<IWavFileSink> createWavFileSink(const std::filesystem::path& path) = 0;
  virtual uint64_t getPacketTimestamp(const std::shared_ptr<MediaPacketSample>& packet) const = 0;
  virtual uint64_t getPacketSize(const std::shared_ptr<MediaPacketSample>& packet) const = 0;

 private:
  void createNewSink();
  // Stops the writer and gives the chunk its final name (or removes an empty one). A writer that
  // fails to stop is let go: its chunk is named from the audio its file really holds.
  void finalizeCurrentChunk();
  void moveToFinalName();
  void keepWhatReachedTheDisk() noexcept;
  // 100-ns units of `bytes` of audio in the configured format.
  uint64_t durationOf(uint64_t bytes) const;

  std::filesystem::path outputDirectory;
  double chunkSeconds;
  uint64_t chunkBytes = 0;
  uint64_t bytesInChunk = 0;
  uint64_t chunkStart = 0;
  uint64_t chunkEnd = 0;
  std::filesystem::path tempFilePath;
  MediaTypeDescription description{MediaType::undefined, {}};
  bool configured = false;
  std::unique_ptr<IWavFileSink> currentSink;
  app_defs::RecordingSource recordingSource;
};

}  // namespace norva_meetings
