#pragma once
// Agglomerative hierarchical clustering of n points from their condensed distance matrix, with
// the dendrogram in R's merge-matrix convention and flat cuts by count or by height.
// Plain computation on caller-owned arrays: no Node-API, no logging, no threads.

#include <cstdint>
#include <memory>
#include <vector>

namespace hclust {

using t_index = int64_t;
using t_float = double;

// Thrown when a distance is, or becomes, NaN. Deliberately not a std::exception.
class nan_error {};
// Floating-point environment failure; never thrown here, callers still catch it.
class fenv_error {};

enum : int {
  HCLUST_METHOD_SINGLE = 0,
  HCLUST_METHOD_COMPLETE = 1,
  HCLUST_METHOD_AVERAGE = 2,
  HCLUST_METHOD_MEDIAN = 3
};

// One merge step as a linkage core produces it.
struct node {
  t_index first;
  t_index second;
  t_float distance;
};

inline bool operator<(const node& a, const node& b) { return a.distance < b.distance; }

class cluster_result {
 public:
  explicit cluster_result(t_index size);
  void add_step(t_index first, t_index second, t_float distance);
  node& operator[](t_index i) { return steps_[i]; }
  node* begin() { return steps_.get(); }
  node* end() { return steps_.get() + count_; }
  t_index count() const { return count_; }

 private:
  std::unique_ptr<node[]> steps_;
  t_index count_ = 0;
};

// The still-active row indices 0 ... n-1 in increasing order.
class doubly_linked_list {
 public:
  explicit doubly_linked_list(t_index size);
  void remove(t_index i);
  bool is_inactive(t_index i) const { return next[i] == 0; }

  t_index first_active = 0;
  std::unique_ptr<t_index[]> next;
  std::unique_ptr<t_index[]> prev;
};

// Position of the distance of points r < c in the condensed matrix of n points.
inline t_index condensed_index(t_index n, t_index r, t_index c) { return (((2 * n - 3 - r) * r) >> 1) + c - 1; }

// Update of one stored distance after a merge; both throw nan_error on a NaN result.
void f_average(t_float* stored, t_float other, t_float s, t_float u);
void f_median(t_float* stored, t_float other, t_float quarter_merge_distance);

// Euclidean distance of two points, summed in index order in double precision; -1 for points of
// different lengths.
t_float euclideanDistance(const std::vector<t_float>& a, const std::vector<t_float>& b);
// The condensed matrix of the Euclidean distances of all pairs i < j, row by row; empty for fewer than
// two points. Each distance is exactly euclideanDistance's.
std::vector<t_float> condensedDistances(const std::vector<std::vector<t_float>>& points);

// Clusters n points. `distances` (n(n-1)/2 values) is used as working storage and overwritten.
// method: 0 single, 1 complete, 2 average, 3 median. merge: 2(n-1) ints, height: n-1 doubles.
// Returns 0, or 1 for an unknown method (outputs untouched). n = 1 returns 0 and writes nothing;
// n < 1 throws std::bad_array_new_length. Throws nan_error and std::bad_alloc.
int hclust_fast(int n, t_float* distances, int method, int* merge, t_float* height);

// Flat labels for k clusters; every label is 0 when k < 2 or k > n.
void cutree_k(int n, const int* merge, int k, int* labels);
// Flat labels for the clusters formed by the merges below `threshold`.
void cutree_cdist(int n, const int* merge, const t_float* height, t_float threshold, int* labels);

template <bool sorted>
void generate_R_dendrogram(int* merge, t_float* height, int* order, cluster_result& steps, int n);
void order_nodes(int n, const int* merge, const t_index* step_sizes, int* order);

}  // namespace hclust
