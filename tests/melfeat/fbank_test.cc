/*
 * Tests the batched power spectrum and OnlineFbank from knf, configured by
 * melfeat::featureOptions(), plus melfeat::findNonFiniteSample. Inputs are seeded uniform noise,
 * so runs see the same samples. One test compares the batched transform with a direct DFT lane by
 * lane. Another feeds audio in arbitrary pieces and expects the same frames as one call, at
 * addresses that stay put. Others check that every option these features do not compute is refused
 * by name, that inert fields are accepted, that bad rates, counts and frame indices throw, and
 * that the first NaN or infinity is found at any position.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "knf/batched-rfft.h"
#include "knf/online-feature.h"
#include "log_mel.h"

namespace {

// A fixed seed gives the same values in [-0.5, 0.5) for the same n and seed on one build.
std::vector<float> Noise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
  std::vector<float> x(n);
  for (float& v : x) v = dist(rng);
  return x;
}

// Concatenates each ready frame's Dim() values in frame order, so two streams compare with one
// vector equality.
std::vector<float> AllFrames(const knf::OnlineFbank& fbank) {
  std::vector<float> out;
  for (int32_t f = 0; f < fbank.NumFramesReady(); ++f) {
    const float* frame = fbank.GetFrame(f);
    out.insert(out.end(), frame, frame + fbank.Dim());
  }
  return out;
}

TEST(BatchedPowerSpectrum, MatchesDirectTransform) {
  for (int32_t n : {4, 16, 512}) {
    knf::BatchedPowerSpectrum spectrum(n);
    // Fewer frames than lanes, so the unused lanes are exercised too.
    const int32_t count = knf::BatchedPowerSpectrum::kLanes - 3;
    std::vector<std::vector<float>> frames;
    std::vector<const float*> pointers;
    for (int32_t i = 0; i < count; ++i) frames.push_back(Noise(n, 100 + i));
    for (const auto& f : frames) pointers.push_back(f.data());
    // Compute takes count pointers, each to n samples.
    spectrum.Compute(count, pointers.data());

    // Power() holds bins 0..n/2 interleaved by lane: bin k of lane j sits at k × kLanes + j. Lanes
    // at or past count must read zero.
    for (int32_t lane = 0; lane < knf::BatchedPowerSpectrum::kLanes; ++lane) {
      for (int32_t k = 0; k <= n / 2; ++k) {
        double expected = 0.0;
        if (lane < count) {
          std::complex<double> sum = 0.0;
          for (int32_t t = 0; t < n; ++t) {
            // A direct DFT term; expected is |X[k]|² with no scaling.
            sum += static_cast<double>(frames[lane][t]) * std::polar(1.0, -2.0 * M_PI * k * t / n);
          }
          expected = std::norm(sum);
        }
        const double got = spectrum.Power()[k * knf::BatchedPowerSpectrum::kLanes + lane];
        // The tolerance grows with the power, so large bins are compared relatively and tiny ones
        // almost absolutely.
        EXPECT_NEAR(got, expected, 1e-4 * (1.0 + expected)) << "n " << n << " lane " << lane << " bin " << k;
      }
    }
  }
}

TEST(OnlineFbank, PiecewiseInputGivesTheSameFramesAsOneCall) {
  // Long enough to need several blocks of frame storage.
  const std::vector<float> x = Noise(200000, 1);
  knf::OnlineFbank whole(melfeat::featureOptions());
  whole.AcceptWaveform(16000, x.data(), static_cast<int32_t>(x.size()));

  knf::OnlineFbank pieces(melfeat::featureOptions());
  const float* firstFrame = nullptr;
  size_t at = 0;
  // The piece sizes straddle frame boundaries and include single samples and an empty piece.
  for (size_t piece : {1, 159, 399, 1, 240, 401, 0, 3000, 160, 7}) {
    pieces.AcceptWaveform(16000, x.data() + at, static_cast<int32_t>(piece));
    at += piece;
    // Remembers where frame 0 lives as soon as it exists, to compare after many more frames have
    // been stored.
    if (firstFrame == nullptr && pieces.NumFramesReady() > 0) firstFrame = pieces.GetFrame(0);
  }
  pieces.AcceptWaveform(16000, x.data() + at, static_cast<int32_t>(x.size() - at));

  // With 400-sample frames moved by 160 samples, floor((200 000 − 400) / 160) + 1 = 1248.
  ASSERT_EQ(whole.NumFramesReady(), 1248);
  EXPECT_EQ(AllFrames(pieces), AllFrames(whole));
  // Frames handed out earlier stay where they were while the stream grows.
  EXPECT_EQ(firstFrame, pieces.GetFrame(0));
}

// Each entry moves one field away from featureOptions(). The constructor must throw
// invalid_argument with the field's name in the message.
TEST(OnlineFbank, RefusesOptionsItDoesNotCompute) {
  using Change = std::function<void(knf::FbankOptions&)>;
  const std::vector<std::pair<std::string, Change>> refused = {
      {"samp_freq", [](auto& o) { o.frame_opts.samp_freq = 8000; }},
      {"frame_shift_ms", [](auto& o) { o.frame_opts.frame_shift_ms = 12.5f; }},
      {"frame_length_ms", [](auto& o) { o.frame_opts.frame_length_ms = 32; }},
      {"dither", [](auto& o) { o.frame_opts.dither = 1.0f; }},
      {"preemph_coeff", [](auto& o) { o.frame_opts.preemph_coeff = 0.0f; }},
      {"remove_dc_offset", [](auto& o) { o.frame_opts.remove_dc_offset = false; }},
      {"window_type", [](auto& o) { o.frame_opts.window_type = "povey"; }},
      {"round_to_power_of_two", [](auto& o) { o.frame_opts.round_to_power_of_two = false; }},
      {"snip_edges", [](auto& o) { o.frame_opts.snip_edges = false; }},
      {"num_bins", [](auto& o) { o.mel_opts.num_bins = 40; }},
      {"low_freq", [](auto& o) { o.mel_opts.low_freq = 0; }},
      {"high_freq", [](auto& o) { o.mel_opts.high_freq = -400; }},
      {"htk_mode", [](auto& o) { o.mel_opts.htk_mode = true; }},
      {"is_librosa", [](auto& o) { o.mel_opts.is_librosa = true; }},
      {"use_energy", [](auto& o) { o.use_energy = true; }},
      {"htk_compat", [](auto& o) { o.htk_compat = true; }},
      {"use_log_fbank", [](auto& o) { o.use_log_fbank = false; }},
      {"use_power", [](auto& o) { o.use_power = false; }},
  };
  for (const auto& [field, change] : refused) {
    knf::FbankOptions opts = melfeat::featureOptions();
    change(opts);
    try {
      knf::OnlineFbank fbank(opts);
      ADD_FAILURE() << field << " was accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(field), std::string::npos) << e.what();
    }
  }

  // Fields with no effect on these features are accepted with any value.
  knf::FbankOptions inert = melfeat::featureOptions();
  inert.frame_opts.blackman_coeff = 0.5f;
  inert.mel_opts.vtln_low = 50;
  inert.mel_opts.debug_mel = true;
  inert.mel_opts.norm = "";
  inert.energy_floor = 1.0f;
  inert.raw_energy = false;
  EXPECT_NO_THROW(knf::OnlineFbank{inert});
}

// The rate must be 16 000 and the count must not be negative. Frame indices are checked against
// NumFramesReady() on both sides.
TEST(OnlineFbank, RefusesBadCalls) {
  knf::OnlineFbank fbank(melfeat::featureOptions());
  const std::vector<float> x(400, 0.1f);
  EXPECT_THROW(fbank.AcceptWaveform(8000, x.data(), 400), std::invalid_argument);
  EXPECT_THROW(fbank.AcceptWaveform(16000, x.data(), -1), std::invalid_argument);
  EXPECT_THROW(fbank.GetFrame(0), std::out_of_range);
  // 400 samples give exactly one frame.
  fbank.AcceptWaveform(16000, x.data(), 400);
  EXPECT_NO_THROW(fbank.GetFrame(0));
  EXPECT_THROW(fbank.GetFrame(1), std::out_of_range);
  EXPECT_THROW(fbank.GetFrame(-1), std::out_of_range);
}

// The result is the index of the first NaN or ±infinity, or -1 when there is none. 1e30f fills the
// rest as a large but finite value.
TEST(findNonFiniteSample, FindsTheFirstBadSample) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    size_t count;
    std::vector<std::pair<size_t, float>> bad;
    int64_t expected;
  };
  const std::vector<Case> cases = {
      {0, {}, -1},
      {10007, {}, -1},
      {10007, {{0, nan}}, 0},
      {10007, {{4095, inf}}, 4095},
      {10007, {{4096, -inf}}, 4096},
      {10007, {{10006, nan}}, 10006},  // in the tail that is not a whole lane group
      {10007, {{9000, inf}, {5000, nan}}, 5000},
      {5, {{3, -inf}}, 3},
  };
  for (const Case& c : cases) {
    std::vector<float> x(c.count, 1e30f);
    for (const auto& [index, value] : c.bad) x[index] = value;
    EXPECT_EQ(melfeat::findNonFiniteSample(x.data(), x.size()), c.expected) << "count " << c.count;
  }
}

}  // namespace
