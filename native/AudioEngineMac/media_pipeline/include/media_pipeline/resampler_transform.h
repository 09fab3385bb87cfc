// Converts interleaved PCM from one format to another (rate, channels, encoding) in blocks of one
// second of input and passes the result on, stamped with a continuous time line of its own that
// starts at the first input packet after start.
#pragma once

#include <AudioConverter/AudioConverter.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "media_pipeline/media_filter.h"

namespace norva_meetings {

class ResamplerTransform : public IMediaSink {
 public:
  explicit ResamplerTransform(const std::shared_ptr<IMediaSink>& sink);
  ~ResamplerTransform() override;
  ResamplerTransform(const ResamplerTransform&) = delete;
  ResamplerTransform& operator=(const ResamplerTransform&) = delete;

  void config(const MediaTypeDescription& input, const MediaTypeDescription& output);
  void start() override;
  // Converts what is left of the input (less than a block) and the converter's tail and pushes
  // them on, so the end of a recording is not lost; the sink behind stops after this.
  void stop() override;
  void push(int streamId, const std::shared_ptr<MediaPacketSample>& packet) override;

 private:
  struct ConversionInput {
    ResamplerTransform* self;
    const uint8_t* data;
    UInt32 bytes;
  };

  static OSStatus conversionCallback(AudioConverterRef converter, UInt32* ioNumberDataPackets, AudioBufferList* ioData,
                                     AudioStreamPacketDescription** outPacketDescriptions, void* userData);
  // Converts bytes (none: the converter's tail) into outputBuffer; the result waits in
  // pendingOutputBytes until the sink has taken it.
  void convert(const uint8_t* data, UInt32 bytes, const char* what);
  void pushPendingOutput(int streamId);

  AudioStreamBasicDescription inputFormat{};
  AudioStreamBasicDescription outputFormat{};
  std::shared_ptr<IMediaSink> sink;
  AudioConverterRef converter = nullptr;
  bool inputPending = false;
  std::vector<uint8_t> outputBuffer;
  AudioBufferList outputBufferList{};
  UInt32 outputBufferSize = 0;
  std::vector<uint8_t> inputBuffer;
  std::mutex mutex;
  int64_t nextOutputTimestamp = 0;
  bool firstPacket = true;
  // Converted audio whose push threw: pushed again, with the same timestamp, before anything
  // newer, so a failing sink neither loses nor duplicates audio.
  uint64_t pendingOutputBytes = 0;
  int lastStreamId = 0;
};

}  // namespace norva_meetings
