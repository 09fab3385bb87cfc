#pragma once
// Agglomerative hierarchical clustering of n points from their condensed distance matrix, with
// the dendrogram in R's merge-matrix convention and flat cuts by count or by height.
// Plain computation on caller-owned arrays: no Node-API, no logging, no threads.

#include <cstdint>
#include <memory>
#include <vector>

namespace hclust {

using Index = int64_t;
using Float = double;

// Thrown when a distance is, or becomes, NaN. Deliberately not a std::exception.
class nan_error {};
// Floating-point environment failure; never thrown here, callers still catch it.
class fenv_error {};

enum : int { kMethodSingle = 0, kMethodComplete = 1, kMethodAverage = 2, kMethodMedian = 3 };

// One merge step as a linkage core produces it.
struct node {
  Index first;
  Index second;
  Float distance;
};

inline bool operator<(const node& a, const node& b) { return a.distance < b.distance; }

class cluster_result {
 public:
  explicit cluster_result(Index size);
  void add_step(Index first, Index second, Float distance);
  node& operator[](Index i) { return steps_[i]; }
  node* begin() { return steps_.get(); }
  node* end() { return steps_.get() + count_; }
  Index count() const { return count_; }

 private:
  std::unique_ptr<node[]> steps_;
  Index count_ = 0;
};

// The still-active row indices 0 ... n-1 in increasing order.
class doubly_linked_list {
 public:
  explicit doubly_linked_list(Index size);
  void remove(Index i);
  bool isInactive(Index i) const { return next[i] == 0; }

  Index first_active = 0;
  std::unique_ptr<Index[]> next;
  std::unique_ptr<Index[]> prev;
};

// Position of the distance of points r < c in the condensed matrix of n points.
inline Index condensedIndex(Index n, Index r, Index c) { return (((2 * n - 3 - r) * r) >> 1) + c - 1; }

// Update of one stored distance after a merge; both throw nan_error on a NaN result.
void f_average(Float* stored, Float other, Float s, Float u);
void f_median(Float* stored, Float other, Float quarterMergeDistance);

// Euclidean distance of two points, summed in index order in double precision; -1 for points of
// different lengths.
Float euclideanDistance(const std::vector<Float>& a, const std::vector<Float>& b);
// The condensed matrix of the Euclidean distances of all pairs i < j, row by row; empty for fewer than
// two points. Each distance is exactly euclideanDistance's.
std::vector<Float> condensedDistances(const std::vector<std::vector<Float>>& points);

// Clusters n points. `distances` (n(n-1)/2 values) is used as working storage and overwritten.
// method: 0 single, 1 complete, 2 average, 3 median. merge: 2(n-1) ints, height: n-1 doubles.
// Returns 0, or 1 for an unknown method (outputs untouched). n = 1 returns 0 and writes nothing;
// n < 1 throws std::bad_array_new_length. Throws nan_error and std::bad_alloc.
int hclust_fast(int n, Float* distances, int method, int* merge, Float* height);

// Flat labels for k clusters; every label is 0 when k < 2 or k > n.
void cutree_k(int n, const int* merge, int k, int* labels);
// Flat labels for the clusters formed by the merges below `threshold`.
void cutree_cdist(int n, const int* merge, const Float* height, Float threshold, int* labels);

template <bool sorted>
void generate_R_dendrogram(int* merge, Float* height, int* order, cluster_result& steps, int n);
void order_nodes(int n, const int* merge, const Index* step_sizes, int* order);

}  // namespace hclust
