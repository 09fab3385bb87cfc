/*
 * Finds speech segments in 8000 Hz mono 16-bit audio with libfvad. processAudioData cuts the byte
 * stream into fixed frames and carries a partial frame in pendingBytes to the next call.
 * processFrame opens a segment on the first speech frame and closes it on the first non-speech
 * frame. start resets this state, and stop closes any open segment and logs the file name and
 * every segment.
 */
#include "media_pipeline/vad_segment_sink_base.h"

#include <easylogging++.h>
#include <fvad.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "string_utils.h"

namespace norva_meetings {

// Keeps a file name on one log line: backslash, newline, carriage return and tab become C-style
// escapes, and other control bytes become \x plus two hex digits, so no name can start a new log
// line.
std::string escapeVadFileName(const std::wstring& fileName) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : wstringToString(fileName)) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

VadSegmentSinkBase::VadSegmentSinkBase(const std::wstring& fileName, MediaTypeDescription& description)
    : description(description), fileName(fileName) {
  LOG(INFO) << "Creating VadSegmentSink";
  const AudioDescription& a = description.audioDesc;
  if (a.sampleRate != 8000 || a.channels != 1 || a.bitsPerSample != 16) {
    throw std::runtime_error("Media format is not supported for VAD processing");
  }
  vad = fvad_new();
  if (vad == nullptr) throw std::runtime_error("Failed to create VAD instance");
  // With frameMs 20 this is 160 samples, or 320 bytes per frame.
  frameSamples = a.sampleRate * frameMs / 1000;
}

VadSegmentSinkBase::~VadSegmentSinkBase() { fvad_free(vad); }

AudioDescription VadSegmentSinkBase::getBestSupportedAudioDesc() { return AudioDescription{8000, 1, 16, 1, 0, 0}; }

void VadSegmentSinkBase::start() {
  LOG(INFO) << "Starting VAD processing in VadSegmentSink";
  if (fvad_set_sample_rate(vad, description.audioDesc.sampleRate) == -1) {
    throw std::runtime_error("Failed to set sample rate for VAD instance");
  }
  // Mode 3 is libfvad's most aggressive setting, the one least willing to report speech.
  if (fvad_set_mode(vad, 3) == -1) throw std::runtime_error("Failed to set aggressiveness mode for VAD instance");
  segments.clear();
  pendingBytes.clear();
  inSpeech = false;
  segmentStart = 0;
  frameIndex = 0;
}

void VadSegmentSinkBase::stop() {
  LOG(INFO) << "Stopping VAD processing in VadSegmentSink";
  // A segment still open at the end closes at the end of the last full frame; bytes left in
  // pendingBytes are never analysed.
  if (inSpeech) segments.push_back({segmentStart, frameIndex * static_cast<uint64_t>(frameMs) * 1000});
  LOG(INFO) << "### VAD filename: " << escapeVadFileName(fileName);
  for (const VadSegment& s : segments) LOG(INFO) << "##### VAD Segment: " << s.start << " - " << s.end;
}

void VadSegmentSinkBase::processAudioData(const uint8_t* data, uint64_t size) {
  const uint64_t frameBytes = static_cast<uint64_t>(frameSamples) * 2;
  uint64_t offset = 0;
  if (!pendingBytes.empty()) {
    // Example with 320-byte frames: 100 pending bytes and a 600-byte packet take 220 bytes to
    // finish one frame, then one whole frame, leaving 60 bytes pending.
    const uint64_t take = std::min<uint64_t>(size, frameBytes - pendingBytes.size());
    pendingBytes.insert(pendingBytes.end(), data, data + take);
    offset = take;
    if (pendingBytes.size() == frameBytes) {
      processFrame(reinterpret_cast<const int16_t*>(pendingBytes.data()), frameIndex++);
      pendingBytes.clear();
    }
  }
  std::vector<int16_t> aligned;
  while (size - offset >= frameBytes) {
    const uint8_t* frame = data + offset;
    // Analysed in place; only a frame at an odd address (a packet cut mid-sample) is copied.
    if (reinterpret_cast<uintptr_t>(frame) % alignof(int16_t) == 0) {
      processFrame(reinterpret_cast<const int16_t*>(frame), frameIndex++);
    } else {
      aligned.resize(static_cast<size_t>(frameSamples));
      std::memcpy(aligned.data(), frame, frameBytes);
      processFrame(aligned.data(), frameIndex++);
    }
    offset += frameBytes;
  }
  if (offset < size) pendingBytes.assign(data + offset, data + size);
}

void VadSegmentSinkBase::processFrame(const int16_t* frame, uint64_t index) {
  const int result = fvad_process(vad, frame, static_cast<size_t>(frameSamples));
  // Times are frame index × frameMs × 1000, so with millisecond frames they count microseconds
  // from start.
  const uint64_t t = index * static_cast<uint64_t>(frameMs) * 1000;
  // Any result other than 1, including libfvad's -1 error, ends an open segment.
  if (result == 1) {
    if (!inSpeech) {
      inSpeech = true;
      segmentStart = t;
    }
  } else if (inSpeech) {
    inSpeech = false;
    segments.push_back({segmentStart, t});
  }
}

}  // namespace norva_meetings
