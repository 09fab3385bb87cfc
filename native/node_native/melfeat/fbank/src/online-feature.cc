/*
 * Turns a stream of samples into feature rows across any number of AcceptWaveform calls. Samples a
 * later frame still needs are kept in remainder_, whose first sample is stream index
 * remainder_offset_. Frames are windowed into scratch_ kBatch at a time and passed to the
 * computer, which writes each into a row taken by NewFrame from fixed-size blocks that GetFrame
 * reads by frame index.
 */
#include "knf/online-feature.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace knf {

template <class C>
OnlineGenericBaseFeature<C>::OnlineGenericBaseFeature(const typename C::Options& opts)
    : computer_(opts), window_(computer_.GetFrameOptions()) {
  scratch_.resize(static_cast<size_t>(C::kBatch) * computer_.GetFrameOptions().PaddedWindowSize());
}

template <class C>
void OnlineGenericBaseFeature<C>::AcceptWaveform(float sampling_rate, const float* waveform, int32_t n) {
  const FrameExtractionOptions& opts = computer_.GetFrameOptions();
  if (sampling_rate != opts.samp_freq) {
    throw std::invalid_argument("knf::AcceptWaveform: sampling rate " + std::to_string(sampling_rate) +
                                " differs from the options' " + std::to_string(opts.samp_freq));
  }
  if (n < 0) throw std::invalid_argument("knf::AcceptWaveform: negative sample count");
  if (n == 0) return;
  if (waveform == nullptr) throw std::invalid_argument("knf::AcceptWaveform: null samples");

  // The common single-call case reads the caller's samples in place.
  const bool in_place = remainder_.empty();
  // Later calls append to the kept tail, so buffer always starts at stream sample
  // remainder_offset_.
  if (!in_place) remainder_.insert(remainder_.end(), waveform, waveform + n);
  const float* buffer = in_place ? waveform : remainder_.data();
  const int64_t available = in_place ? n : static_cast<int64_t>(remainder_.size());

  // Computing starts at num_frames_, so finished frames are skipped. With 400-sample frames
  // shifted by 160, a first call of 1000 samples makes frames 0 to 3 and keeps samples 640 to 999;
  // a second call of 200 makes frames 4 and 5 from the 560 held samples and keeps from 960.
  const int32_t total = NumFrames(remainder_offset_ + available, opts);
  ComputeFrames(buffer, num_frames_, total);

  // Keep what the next frame starts with. The frame shift never exceeds the frame
  // length, so the next frame starts inside the buffer.
  const int64_t next = FirstSampleOfFrame(total, opts);
  const int64_t keep_from = std::min<int64_t>(next - remainder_offset_, available);
  if (in_place) {
    remainder_.assign(waveform + keep_from, waveform + available);
  } else {
    remainder_.erase(remainder_.begin(), remainder_.begin() + keep_from);
  }
  remainder_offset_ += keep_from;
}

template <class C>
const float* OnlineGenericBaseFeature<C>::GetFrame(int32_t frame) const {
  if (frame < 0 || frame >= num_frames_) {
    throw std::out_of_range("knf::GetFrame: frame " + std::to_string(frame) + " of " + std::to_string(num_frames_));
  }
  // Frame f is row f % kFramesPerBlock of block f / kFramesPerBlock, each row Dim() floats long.
  return blocks_[frame / kFramesPerBlock].get() + static_cast<size_t>(frame % kFramesPerBlock) * computer_.Dim();
}

template <class C>
void OnlineGenericBaseFeature<C>::ComputeFrames(const float* buffer, int32_t from, int32_t to) {
  const FrameExtractionOptions& opts = computer_.GetFrameOptions();
  const int32_t padded = opts.PaddedWindowSize();
  for (int32_t first = from; first < to; first += C::kBatch) {
    const int32_t count = std::min<int32_t>(C::kBatch, to - first);
    const float* windows[C::kBatch];
    float* features[C::kBatch];
    for (int32_t i = 0; i < count; ++i) {
      float* window = scratch_.data() + static_cast<size_t>(i) * padded;
      // Stream positions are shifted by remainder_offset_ to index into buffer.
      const int64_t at = FirstSampleOfFrame(first + i, opts) - remainder_offset_;
      ProcessWindow(opts, window_, buffer + at, window);
      windows[i] = window;
      // NewFrame advances num_frames_ for each row it hands out, so from must equal num_frames_
      // for rows to line up with frame numbers.
      features[i] = NewFrame();
    }
    computer_.Compute(count, windows, features);
  }
}

template <class C>
float* OnlineGenericBaseFeature<C>::NewFrame() {
  const size_t block = num_frames_ / kFramesPerBlock;
  if (block == blocks_.size()) {
    // make_unique_for_overwrite leaves the block uninitialised; its rows hold values only once the
    // computer has written them.
    blocks_.push_back(std::make_unique_for_overwrite<float[]>(static_cast<size_t>(kFramesPerBlock) * computer_.Dim()));
  }
  float* frame = blocks_[block].get() + static_cast<size_t>(num_frames_ % kFramesPerBlock) * computer_.Dim();
  ++num_frames_;
  return frame;
}

template class OnlineGenericBaseFeature<FbankComputer>;

}  // namespace knf
