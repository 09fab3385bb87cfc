// Conversion between two PCM formats (rate, channels, sample type) through platform/audioconverter
// (libswresample). The converter keeps its filter state from one call to the next until the input
// block reports the end of the stream: then the filter's tail is let out and it starts afresh.
#pragma once

#include <AVFAudio/AVFAudio.h>
#include <Foundation/NSError.h>

#include <functional>
#include <memory>

using AVAudioPacketCount = uint32_t;

enum AVAudioConverterInputStatus : long {
  AVAudioConverterInputStatus_HaveData = 0,
  AVAudioConverterInputStatus_NoDataNow = 1,
  AVAudioConverterInputStatus_EndOfStream = 2,
};

enum AVAudioConverterOutputStatus : long {
  AVAudioConverterOutputStatus_HaveData = 0,     // the output buffer was filled, or a stream's tail came out
  AVAudioConverterOutputStatus_InputRanDry = 1,  // the input block had nothing more for now
  AVAudioConverterOutputStatus_EndOfStream = 2,  // the stream ended and nothing more came out
  AVAudioConverterOutputStatus_Error = 3,
};

// Asked for about `packets` frames: returns a buffer in the converter's input format with
// *outStatus HaveData, or sets NoDataNow or EndOfStream (the buffer is then ignored).
using AVAudioConverterInputBlock =
    std::function<AVAudioPCMBufferPtr(AVAudioPacketCount packets, AVAudioConverterInputStatus* outStatus)>;

class AVAudioConverter {
 public:
  // Null when the formats cannot be converted (see platform/audioconverter: linear PCM of 16, 24 or
  // 32-bit integers or 32-bit floats, channels changed only to or from mono).
  static std::shared_ptr<AVAudioConverter> initFromFormat(AVAudioFormatPtr from, AVAudioFormatPtr to);
  ~AVAudioConverter();
  AVAudioConverter(const AVAudioConverter&) = delete;
  AVAudioConverter& operator=(const AVAudioConverter&) = delete;

  const AVAudioFormatPtr& inputFormat() const { return from_; }
  const AVAudioFormatPtr& outputFormat() const { return to_; }

  // Fills `outputBuffer` (in the output format) up to its capacity and sets its frame length to
  // the frames written. A buffer handed over by the block is used whole. On Error, *outError (when
  // given) describes it.
  AVAudioConverterOutputStatus convertToBuffer(AVAudioPCMBuffer& outputBuffer, NSErrorPtr* outError,
                                               const AVAudioConverterInputBlock& inputBlock);
  // Drops the filter state and anything held back.
  void reset();

  struct Impl;

 private:
  AVAudioConverter(AVAudioFormatPtr from, AVAudioFormatPtr to, std::unique_ptr<Impl> impl);
  AVAudioFormatPtr from_;
  AVAudioFormatPtr to_;
  std::unique_ptr<Impl> impl_;
};
using AVAudioConverterPtr = std::shared_ptr<AVAudioConverter>;
