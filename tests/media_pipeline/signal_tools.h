// Sine generation and measurement shared by the converter, resampler and chain tests.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace test_support {

// Interleaved float sine, the same on every channel.
inline std::vector<float> sine(double frequency, double rate, size_t frames, int channels, double amplitude = 0.5,
                               size_t firstFrame = 0) {
  std::vector<float> out(frames * channels);
  for (size_t i = 0; i < frames; ++i) {
    const float v = static_cast<float>(amplitude * std::sin(2 * M_PI * frequency * (i + firstFrame) / rate));
    for (int c = 0; c < channels; ++c) out[i * channels + c] = v;
  }
  return out;
}

// Little-endian 16-bit samples scaled to [-1, 1).
inline std::vector<double> samples16(const void* data, size_t bytes) {
  std::vector<double> out(bytes / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int16_t v;
    std::memcpy(&v, static_cast<const uint8_t*>(data) + 2 * i, 2);
    out[i] = v / 32768.0;
  }
  return out;
}

struct SineFit {
  double amplitude = 0;
  double snrDb = 0;
  double maxResidual = 0;
  std::vector<double> residual;
};

// Least-squares fit of a*sin + b*cos + c at the given frequency over x[from, to); the residual
// is what the fit does not explain (noise, distortion, steps).
inline SineFit fitSine(const std::vector<double>& x, double frequency, double rate, size_t from, size_t to) {
  double ss = 0, sc = 0, cc = 0, s1 = 0, c1 = 0, n = 0, xs = 0, xc = 0, x1 = 0;
  for (size_t i = from; i < to; ++i) {
    const double w = 2 * M_PI * frequency * i / rate;
    const double s = std::sin(w), c = std::cos(w);
    ss += s * s;
    sc += s * c;
    cc += c * c;
    s1 += s;
    c1 += c;
    n += 1;
    xs += x[i] * s;
    xc += x[i] * c;
    x1 += x[i];
  }
  // Solve the 3x3 normal equations by Cramer's rule.
  const double m[3][3] = {{ss, sc, s1}, {sc, cc, c1}, {s1, c1, n}};
  const double r[3] = {xs, xc, x1};
  auto det = [](const double a[3][3]) {
    return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
           a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
  };
  const double d = det(m);
  double coef[3];
  for (int k = 0; k < 3; ++k) {
    double mk[3][3];
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) mk[i][j] = j == k ? r[i] : m[i][j];
    coef[k] = det(mk) / d;
  }
  SineFit fit;
  fit.amplitude = std::hypot(coef[0], coef[1]);
  double signal = 0, noise = 0;
  fit.residual.assign(x.size(), 0.0);
  for (size_t i = from; i < to; ++i) {
    const double w = 2 * M_PI * frequency * i / rate;
    const double model = coef[0] * std::sin(w) + coef[1] * std::cos(w) + coef[2];
    const double e = x[i] - model;
    fit.residual[i] = e;
    signal += model * model;
    noise += e * e;
    fit.maxResidual = std::max(fit.maxResidual, std::fabs(e));
  }
  fit.snrDb = 10 * std::log10(signal / std::max(noise, 1e-30));
  return fit;
}

}  // namespace test_support
