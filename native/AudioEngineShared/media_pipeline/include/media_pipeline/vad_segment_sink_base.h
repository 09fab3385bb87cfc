// The end of the voice-activity pipeline: cuts an 8 kHz mono 16-bit stream into 10-ms frames, asks
// the WebRTC detector (fvad) about each, joins consecutive speech frames into segments and, when it
// stops, logs them in microseconds from the start of the stream under the analysed file's name:
//   "### VAD filename: <name>" then "##### VAD Segment: <start> - <end>" per segment.
// Control characters in the name are escaped on that line, so a name cannot forge result lines.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "media_pipeline/media_filter.h"

struct Fvad;

namespace norva_meetings {

class VadSegmentSinkBase : public IMediaSink {
 public:
  // fileName: a byte-widened name. Throws std::runtime_error for any format but 8000 Hz mono 16-bit.
  VadSegmentSinkBase(const std::wstring& fileName, MediaTypeDescription& description);
  ~VadSegmentSinkBase() override;
  VadSegmentSinkBase(const VadSegmentSinkBase&) = delete;
  VadSegmentSinkBase& operator=(const VadSegmentSinkBase&) = delete;

  void start() override;
  void stop() override;

  // What the resampler in front must produce: 8000 Hz, mono, 16-bit signed.
  static AudioDescription getBestSupportedAudioDesc();

  const std::vector<VadSegment>& getSegments() const { return segments; }

 protected:
  // Cuts bytes into frames (whole frames analysed in place, a straddling one assembled).
  void processAudioData(const uint8_t* data, uint64_t size);

 private:
  void processFrame(const int16_t* frame, uint64_t index);

  Fvad* vad = nullptr;
  MediaTypeDescription description;
  int32_t frameSamples = 0;
  int32_t frameMs = 10;
  std::vector<VadSegment> segments;
  bool inSpeech = false;
  uint64_t segmentStart = 0;
  std::vector<uint8_t> pendingBytes;
  uint64_t frameIndex = 0;
  std::wstring fileName;
};

// The name as it goes on a result line: the bytes of the byte-widened name, with control
// characters written as \n, \r, \t or \xNN and backslashes doubled.
std::string escapeVadFileName(const std::wstring& fileName);

}  // namespace norva_meetings
