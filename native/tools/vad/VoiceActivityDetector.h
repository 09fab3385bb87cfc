// One libfvad instance and frame-by-frame voice decisions over 16-bit samples.
#pragma once

#include <AVFAudio/AVFAudio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

struct Fvad;

namespace norva_vad {

class VoiceActivityDetector {
 public:
  enum class DetectionAggressiveness : int32_t { quality = 0, lowBitRate = 1, aggressive = 2, veryAggressive = 3 };
  enum class VoiceActivity : int32_t { inActiveVoice = 0, activeVoice = 1 };
  enum class Duration : int64_t { msec10 = 10, msec20 = 20, msec30 = 30 };
  struct VoiceActivityInfo {
    int64_t timestamp;  // milliseconds from the start of the samples to the start of the frame
    VoiceActivity voiceActivity;
    bool operator==(const VoiceActivityInfo&) const = default;
  };

  // Null when libfvad has no instance to give. Starts in `quality` at 8000 Hz.
  static std::shared_ptr<VoiceActivityDetector> make();
  static std::shared_ptr<VoiceActivityDetector> make(DetectionAggressiveness agressiveness);
  static std::shared_ptr<VoiceActivityDetector> make(int64_t sampleRate, DetectionAggressiveness agressiveness);
  ~VoiceActivityDetector();
  VoiceActivityDetector(const VoiceActivityDetector&) = delete;
  VoiceActivityDetector& operator=(const VoiceActivityDetector&) = delete;

  DetectionAggressiveness agressiveness() const { return agressiveness_; }
  // A mode libfvad refuses is a programming error: the process ends with "Invalid value: " and it.
  void setAgressiveness(DetectionAggressiveness value);
  int64_t sampleRate() const { return sampleRate_; }
  // Kept only when libfvad takes it (8000, 16000, 32000 or 48000); otherwise nothing changes.
  void setSampleRate(int64_t value);
  void reset();

  VoiceActivity detect(const int16_t* frames, size_t count);
  VoiceActivity detect(const int16_t* frames, Duration lengthInMilliSec);
  // Frames of `byEachMilliSec` of the buffer's first channel, cut by the buffer's own rate from
  // `offset` ms on, for at most `duration` ms; a trailing part shorter than a frame is not
  // examined. None when the buffer holds no 16-bit integer samples.
  std::optional<std::vector<VoiceActivityInfo>> detect(const AVAudioPCMBuffer& buffer, Duration byEachMilliSec,
                                                       int64_t offset, std::optional<int64_t> duration);
  // The same over `length` mono samples at `rate`.
  std::vector<VoiceActivityInfo> detect(const int16_t* samples, int64_t length, int64_t rate, Duration byEachMilliSec,
                                        int64_t offset, std::optional<int64_t> duration);

 private:
  explicit VoiceActivityDetector(Fvad* inst) : inst_(inst) {}

  Fvad* inst_;
  DetectionAggressiveness agressiveness_ = DetectionAggressiveness::quality;
  int64_t sampleRate_ = 8000;
};

// Raw values back to cases; none for a value that names no case.
std::optional<VoiceActivityDetector::DetectionAggressiveness> detectionAggressivenessFromRaw(int32_t raw);
std::optional<VoiceActivityDetector::VoiceActivity> voiceActivityFromRaw(int32_t raw);
std::optional<VoiceActivityDetector::Duration> durationFromRaw(int64_t raw);

}  // namespace norva_vad
