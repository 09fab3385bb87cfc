// Euclidean distances of all pairs of points, the input of the clustering.
#include <cmath>
#include <vector>

#include "hclust_core.h"

namespace hclust {

namespace {

using Point = std::vector<Float>;

// Eight columns of the matrix at once: the eight points of a column block are interleaved
// (coordinate d of point l at [d][l]) so that one row point meets all eight in vector
// registers. Each lane is still its own sum in index order, so every distance is exactly
// the one euclideanDistance gives.
using Lanes = double __attribute__((vector_size(16)));
constexpr size_t kBlockPoints = 8;
constexpr size_t kVectorsPerCoordinate = kBlockPoints / 2;

void blockDistances(const double* row, const Lanes* block, size_t dimensions, double* out) {
  Lanes s0 = {0, 0}, s1 = s0, s2 = s0, s3 = s0;
  for (size_t d = 0; d < dimensions; ++d) {
    const Lanes x = {row[d], row[d]};
    const Lanes* b = block + d * kVectorsPerCoordinate;
    const Lanes q0 = x - b[0], q1 = x - b[1], q2 = x - b[2], q3 = x - b[3];
    s0 += q0 * q0;
    s1 += q1 * q1;
    s2 += q2 * q2;
    s3 += q3 * q3;
  }
  const Lanes sums[] = {s0, s1, s2, s3};
  for (size_t l = 0; l < kBlockPoints; ++l) out[l] = std::sqrt(sums[l / 2][l % 2]);
}

bool sameLength(const std::vector<Point>& points, size_t first, size_t count, size_t length) {
  for (size_t j = first; j < first + count; ++j) {
    if (points[j].size() != length) return false;
  }
  return true;
}

}  // namespace

Float euclideanDistance(const Point& a, const Point& b) {
  if (a.size() != b.size()) return -1.0;
  double sum = 0.0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double diff = a[i] - b[i];
    sum += diff * diff;
  }
  return std::sqrt(sum);
}

std::vector<Float> condensedDistances(const std::vector<Point>& points) {
  const size_t n = points.size();
  if (n <= 1) return {};
  const auto at = [n](size_t i, size_t j) { return static_cast<size_t>(condensedIndex(n, i, j)); };
  std::vector<Float> distances(n * (n - 1) / 2);
  std::vector<Lanes> block;
  size_t first = 1;  // first column of the current block
  for (; first + kBlockPoints <= n; first += kBlockPoints) {
    const size_t dimensions = points[first].size();
    const bool uniform = sameLength(points, first, kBlockPoints, dimensions);
    if (uniform) {
      block.resize(dimensions * kVectorsPerCoordinate);
      for (size_t d = 0; d < dimensions; ++d) {
        for (size_t l = 0; l < kBlockPoints; ++l) {
          block[d * kVectorsPerCoordinate + l / 2][l % 2] = points[first + l][d];
        }
      }
    }
    for (size_t i = 0; i < first; ++i) {
      Float* out = &distances[at(i, first)];
      if (uniform && points[i].size() == dimensions) {
        blockDistances(points[i].data(), block.data(), dimensions, out);
      } else {
        for (size_t l = 0; l < kBlockPoints; ++l) out[l] = euclideanDistance(points[i], points[first + l]);
      }
    }
    // Pairs within the block.
    for (size_t j = first + 1; j < first + kBlockPoints; ++j) {
      for (size_t i = first; i < j; ++i) distances[at(i, j)] = euclideanDistance(points[i], points[j]);
    }
  }
  for (size_t j = first; j < n; ++j) {
    for (size_t i = 0; i < j; ++i) distances[at(i, j)] = euclideanDistance(points[i], points[j]);
  }
  return distances;
}

}  // namespace hclust
