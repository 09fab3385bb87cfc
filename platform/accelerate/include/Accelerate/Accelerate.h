// vDSP's single-precision vector routines, as the level meters use them. Strides count elements
// and may be negative; N elements are read (and written) at A, A + IA, A + 2 IA, ...
#pragma once

using vDSP_Length = unsigned long;
using vDSP_Stride = long;

extern "C" {
// *C = the largest element; -INFINITY for N = 0. A NaN element makes the result NaN.
void vDSP_maxv(const float* A, vDSP_Stride IA, float* C, vDSP_Length N);
// *C = sqrt(sum of squares / N); 0 for N = 0.
void vDSP_rmsqv(const float* A, vDSP_Stride IA, float* C, vDSP_Length N);
// C[n] = A[n] converted to float.
void vDSP_vflt16(const short* A, vDSP_Stride IA, float* C, vDSP_Stride IC, vDSP_Length N);
void vDSP_vflt32(const int* A, vDSP_Stride IA, float* C, vDSP_Stride IC, vDSP_Length N);
// C[n] = A[n] / *B.
void vDSP_vsdiv(const float* A, vDSP_Stride IA, const float* B, float* C, vDSP_Stride IC, vDSP_Length N);
// C[n] = A[n] * *B; A and C may be the same vector.
void vDSP_vsmul(const float* A, vDSP_Stride IA, const float* B, float* C, vDSP_Stride IC, vDSP_Length N);
}
