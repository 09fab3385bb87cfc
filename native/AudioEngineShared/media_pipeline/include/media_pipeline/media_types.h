// The records that travel through and describe a media pipeline.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace norva_meetings {

// One block of interleaved samples. `data` is borrowed from the producer and valid only until the
// push that carries the packet returns; a receiver that needs the bytes later copies them.
// A packet with size 0 and no data marks the end of its sender's stream.
struct MediaPacketSample {
  int64_t timestamp = 0;  // first sample, 100-ns units
  uint8_t* data = nullptr;
  uint64_t size = 0;
};

struct AudioDescription {
  int32_t sampleRate = 0;
  int32_t channels = 0;
  int32_t bitsPerSample = 0;
  int32_t sampleFormat = 1;    // 0 float, 1 signed integer, 2 integer for the WAV header only
  int32_t blockAlign = 0;      // informational
  int32_t avgBytesPerSec = 0;  // informational; the WAV sink's progress granularity
};

enum class MediaType : int32_t { mp3 = 0, wav = 1, pcm = 2, mp4 = 3, undefined = 4 };

// "mp3", "wav", "pcm", "mp4", "undefined", or "unknown" for anything else.
const char* mediaTypeName(MediaType type);

struct MediaTypeDescription {
  MediaType mediaType;
  AudioDescription audioDesc;
};

// Conversion arguments of the engine's command line.
struct InputMediaConfig {
  MediaTypeDescription description;
  std::wstring path;
};

struct MediaConfig {
  MediaTypeDescription description;
  std::wstring path;
};

enum MediaFilterError : int32_t {
  Success = 0,
  HResult = 1,
  GenericFailure = 2,
  UnsupportedFormat = 8,
  UnsupportedSource = 22,
  PotentialDeviceContextSwitch = 50,
  InvalidTimestamp = 100,
  RetryAction = 296,
  DiskFull = 512,
  FileWriteIO = 513,
};

namespace app_defs {
enum class RecordingSource : int32_t { Microphone = 0, SystemAudio = 1, Unknown = 2 };
}  // namespace app_defs

// Microseconds from the start of the analysed stream.
struct VadSegment {
  uint64_t start = 0;
  uint64_t end = 0;
};

// Wall-clock range of a chunk file in microseconds.
struct Timestamps {
  int64_t start = 0;
  int64_t end = 0;
};

struct FrameAnalysisResult {
  uint64_t totalFrames = 0;
  uint64_t silentFrames = 0;
};

}  // namespace norva_meetings
