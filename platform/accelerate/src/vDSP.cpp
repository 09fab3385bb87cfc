/*
 * Implements the declared vDSP routines as plain loops. Element n is taken at n times the stride,
 * so a negative stride walks backwards from the given pointer.
 */
#include <Accelerate/Accelerate.h>

#include <cmath>

void vDSP_maxv(const float* A, vDSP_Stride IA, float* C, vDSP_Length N) {
  // Starting at -INFINITY gives that result for N = 0. The first NaN ends the scan, so {1, NaN, 5}
  // gives NaN.
  float m = -INFINITY;
  for (vDSP_Length n = 0; n < N; ++n) {
    const float v = A[static_cast<long>(n) * IA];
    if (std::isnan(v)) {
      m = v;
      break;
    }
    if (v > m) m = v;
  }
  *C = m;
}

void vDSP_rmsqv(const float* A, vDSP_Stride IA, float* C, vDSP_Length N) {
  if (N == 0) {
    *C = 0.0f;
    return;
  }
  // Sums in double to limit rounding over long buffers. For example, {3, 4} gives sqrt(25 / 2) ≈
  // 3.54.
  double sum = 0.0;
  for (vDSP_Length n = 0; n < N; ++n) {
    const double v = A[static_cast<long>(n) * IA];
    sum += v * v;
  }
  *C = static_cast<float>(std::sqrt(sum / static_cast<double>(N)));
}

void vDSP_vflt16(const short* A, vDSP_Stride IA, float* C, vDSP_Stride IC, vDSP_Length N) {
  for (vDSP_Length n = 0; n < N; ++n) C[static_cast<long>(n) * IC] = A[static_cast<long>(n) * IA];
}

void vDSP_vflt32(const int* A, vDSP_Stride IA, float* C, vDSP_Stride IC, vDSP_Length N) {
  for (vDSP_Length n = 0; n < N; ++n) C[static_cast<long>(n) * IC] = static_cast<float>(A[static_cast<long>(n) * IA]);
}

void vDSP_vsdiv(const float* A, vDSP_Stride IA, const float* B, float* C, vDSP_Stride IC, vDSP_Length N) {
  // The divisor is read once. Under IEEE rules, zero gives infinities, or NaN for zero elements.
  const float divisor = *B;
  for (vDSP_Length n = 0; n < N; ++n) C[static_cast<long>(n) * IC] = A[static_cast<long>(n) * IA] / divisor;
}

void vDSP_vsmul(const float* A, vDSP_Stride IA, const float* B, float* C, vDSP_Stride IC, vDSP_Length N) {
  const float factor = *B;
  for (vDSP_Length n = 0; n < N; ++n) C[static_cast<long>(n) * IC] = A[static_cast<long>(n) * IA] * factor;
}
