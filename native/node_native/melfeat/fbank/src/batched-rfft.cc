#include "knf/batched-rfft.h"

#include <cmath>
#include <stdexcept>

#include "knf/simd-clones.h"

namespace knf {
namespace {

constexpr int32_t L = BatchedPowerSpectrum::kLanes;

// One radix-2 butterfly on every lane: a, b <- a + w b, a - w b with w = c - i s.
// Restrict-qualified parameters tell the compiler the four rows never overlap, which
// is what lets it turn the lane loop into vector instructions.
inline void Butterfly(float* __restrict ar, float* __restrict ai, float* __restrict br, float* __restrict bi, float c,
                      float s) {
  for (int32_t l = 0; l < L; ++l) {
    const float tr = br[l] * c + bi[l] * s;
    const float ti = bi[l] * c - br[l] * s;
    br[l] = ar[l] - tr;
    bi[l] = ai[l] - ti;
    ar[l] += tr;
    ai[l] += ti;
  }
}

// |X[k]|^2 from Z[k] = a and Z[half - k] = b, with e^{-2 pi i k / n} = c - i s.
inline void UntangledPower(const float* __restrict ar, const float* __restrict ai, const float* __restrict br,
                           const float* __restrict bi, float c, float s, float* __restrict power) {
  for (int32_t l = 0; l < L; ++l) {
    const float er = 0.5f * (ar[l] + br[l]);
    const float ei = 0.5f * (ai[l] - bi[l]);
    const float orr = 0.5f * (ai[l] + bi[l]);
    const float oi = 0.5f * (br[l] - ar[l]);
    const float xr = er + c * orr + s * oi;
    const float xi = ei + c * oi - s * orr;
    power[l] = xr * xr + xi * xi;
  }
}

}  // namespace

BatchedPowerSpectrum::BatchedPowerSpectrum(int32_t n) : n_(n), half_(n / 2) {
  if (n < 4 || (n & (n - 1)) != 0) {
    throw std::invalid_argument("knf::BatchedPowerSpectrum: length must be a power of two >= 4");
  }
  int32_t bits = 0;
  while ((1 << bits) < half_) ++bits;
  bitrev_.resize(half_);
  for (int32_t i = 0; i < half_; ++i) {
    int32_t r = 0;
    for (int32_t b = 0; b < bits; ++b) r |= ((i >> b) & 1) << (bits - 1 - b);
    bitrev_[i] = r;
  }
  for (int32_t j = 0; j < half_ / 2; ++j) {
    const double angle = 2.0 * M_PI * j / half_;
    cos_.push_back(static_cast<float>(std::cos(angle)));
    sin_.push_back(static_cast<float>(std::sin(angle)));
  }
  for (int32_t k = 0; k <= half_; ++k) {
    const double angle = 2.0 * M_PI * k / n_;
    ucos_.push_back(static_cast<float>(std::cos(angle)));
    usin_.push_back(static_cast<float>(std::sin(angle)));
  }
  re_.assign(static_cast<size_t>(half_) * kLanes, 0.0f);
  im_.assign(static_cast<size_t>(half_) * kLanes, 0.0f);
  power_.assign(static_cast<size_t>(half_ + 1) * kLanes, 0.0f);
}

void BatchedPowerSpectrum::Compute(int32_t count, const float* const* frames) {
  LoadPacked(count, frames);
  ComplexFft();
  Untangle();
}

// A real sequence of length n is transformed as n/2 complex values z[m] = x[2m] + i x[2m+1];
// they are stored in bit-reversed order so the butterflies can run in place.
KNF_VECTOR_CLONES void BatchedPowerSpectrum::LoadPacked(int32_t count, const float* const* frames) {
  for (int32_t lane = 0; lane < L; ++lane) {
    if (lane < count) {
      const float* x = frames[lane];
      for (int32_t m = 0; m < half_; ++m) {
        const int32_t r = bitrev_[m] * L + lane;
        re_[r] = x[2 * m];
        im_[r] = x[2 * m + 1];
      }
    } else {
      for (int32_t m = 0; m < half_; ++m) {
        re_[m * L + lane] = 0.0f;
        im_[m * L + lane] = 0.0f;
      }
    }
  }
}

KNF_VECTOR_CLONES void BatchedPowerSpectrum::ComplexFft() {
  float* re = re_.data();
  float* im = im_.data();
  for (int32_t size = 2; size <= half_; size <<= 1) {
    const int32_t h = size / 2;
    const int32_t step = half_ / size;
    for (int32_t start = 0; start < half_; start += size) {
      for (int32_t j = 0; j < h; ++j) {
        float* a_re = re + (start + j) * L;
        float* a_im = im + (start + j) * L;
        Butterfly(a_re, a_im, a_re + h * L, a_im + h * L, cos_[j * step], sin_[j * step]);
      }
    }
  }
}

// Splits Z into the transforms of the even and odd samples and combines them:
// X[k] = E[k] + e^{-2 pi i k / n} O[k], keeping only |X[k]|^2.
KNF_VECTOR_CLONES void BatchedPowerSpectrum::Untangle() {
  const float* re = re_.data();
  const float* im = im_.data();
  float* p = power_.data();
  for (int32_t l = 0; l < L; ++l) {
    const float dc = re[l] + im[l];
    const float nyquist = re[l] - im[l];
    p[l] = dc * dc;
    p[half_ * L + l] = nyquist * nyquist;
  }
  for (int32_t k = 1; k < half_; ++k) {
    UntangledPower(re + k * L, im + k * L, re + (half_ - k) * L, im + (half_ - k) * L, ucos_[k], usin_[k], p + k * L);
  }
}

}  // namespace knf
