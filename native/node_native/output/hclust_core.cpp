/*
 * Builds hierarchical clusterings from a condensed distance matrix of n points: single linkage as
 * a minimum spanning tree, complete and average linkage by a nearest-neighbour chain, the rest
 * (median linkage) by a heap of row minima. Each records its n - 1 merges in a cluster_result,
 * which generate_R_dendrogram turns into R-style merge and height arrays. cutree_k and
 * cutree_cdist read those merge arrays back into flat labels. The chain and median routines
 * overwrite the distances they are given.
 */
#include "hclust_core.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <vector>

namespace hclust {

cluster_result::cluster_result(Index size) : steps_(new node[size]) {}

// No bound is checked; hclust_fast sizes the result for n - 1 steps, and each linkage routine adds
// exactly that many.
void cluster_result::add_step(Index first, Index second, Float distance) {
  steps_[count_++] = node{first, second, distance};
}

// Entries 0 to size - 1 start linked in order; the last one's next is size, and every scan ends
// there because it stops at i >= n.
doubly_linked_list::doubly_linked_list(Index size) : next(new Index[size + 1]), prev(new Index[size + 1]) {
  for (Index i = 0; i < size; ++i) {
    next[i] = i + 1;
    prev[i + 1] = i;
  }
  next[size] = size + 1;
  prev[0] = 0;
}

// Removing the head only advances first_active and leaves its successor's prev stale, which is
// never read: prev is used only to splice out a non-head entry.
void doubly_linked_list::remove(Index i) {
  if (i == first_active) {
    first_active = next[i];
  } else {
    next[prev[i]] = next[i];
    prev[next[i]] = prev[i];
  }
  next[i] = 0;
}

// Weighted by cluster sizes, s for the removed cluster and u for the kept one: sizes 1 and 3 at
// distances 2 and 6 give 0.25 * 2 + 0.75 * 6 = 5.
void f_average(Float* stored, Float other, Float s, Float u) {
  *stored = other * s + *stored * u;
  if (std::isnan(*stored)) throw nan_error();
}

// Called with a quarter of the merge distance: distances 4 and 6 to the two parts with a merge at
// 2 give 5 - 0.5 = 4.5.
void f_median(Float* stored, Float other, Float quarterMergeDistance) {
  *stored = (*stored + other) * 0.5 - quarterMergeDistance;
  if (std::isnan(*stored)) throw nan_error();
}

namespace {

constexpr Float kInfinity = std::numeric_limits<Float>::infinity();

// Distance of rows r and c (r < c) in the condensed matrix.
class CondensedMatrix {
 public:
  CondensedMatrix(Float* data, Index n) : data_(data), n_(n) {}
  Float& operator()(Index r, Index c) const { return data_[condensedIndex(n_, r, c)]; }
  Float& either(Index a, Index b) const { return a < b ? (*this)(a, b) : (*this)(b, a); }

 private:
  Float* data_;
  Index n_;
};

// Single linkage: a minimum spanning tree grown from point 0.
void linkage_mst(Index n, Float* distances, cluster_result& steps) {
  // d[i] is the shortest distance from the grown tree to point i. Point 0 stays in the list as its
  // head and is skipped by starting each scan at active.next[0].
  const CondensedMatrix D(distances, n);
  doubly_linked_list active(n);
  std::vector<Float> d(n);

  Index candidate = 1;
  Float minimum = kInfinity;
  for (Index i = 1; i < n; ++i) {
    d[i] = D(0, i);
    if (d[i] < minimum) {
      minimum = d[i];
      candidate = i;
    } else if (std::isnan(d[i])) {
      throw nan_error();
    }
  }
  steps.add_step(0, candidate, minimum);

  for (Index step = 1; step < n - 1; ++step) {
    const Index p = candidate;
    active.remove(p);
    candidate = active.next[0];
    minimum = d[candidate];
    for (Index i = active.next[0]; i < n; i = active.next[i]) {
      const Float t = i < p ? D(i, p) : D(p, i);
      if (d[i] > t) {
        d[i] = t;
      } else if (std::isnan(t)) {
        throw nan_error();
      }
      if (d[i] < minimum) {
        minimum = d[i];
        candidate = i;
      }
    }
    // A step names the point added last and the new one, not the tree point the minimum came from;
    // generate_R_dendrogram then sorts the steps and joins them through union-find.
    steps.add_step(p, candidate, minimum);
  }
}

// Complete and average linkage through the nearest-neighbour chain.
template <int method>
void linkage_nn_chain(Index n, Float* distances, cluster_result& steps) {
  const CondensedMatrix D(distances, n);
  const Index pairs = n * (n - 1) / 2;
  // Every distance is checked up front because the comparisons below would pass over a NaN without
  // noticing.
  for (Index i = 0; i < pairs; ++i) {
    if (std::isnan(distances[i])) throw nan_error();
  }

  doubly_linked_list active(n);
  std::vector<Index> chain(n);
  std::vector<Float> size;
  if constexpr (method == kMethodAverage) size.assign(n, 1.0);
  Index t = 0;

  for (Index step = 0; step < n - 1; ++step) {
    Index a, b;
    Float m;
    // Dropping the merged pair would leave fewer than two entries, so the chain restarts from the
    // first active cluster and its nearest neighbour.
    if (t <= 3) {
      a = active.first_active;
      chain[0] = a;
      b = active.next[a];
      m = D(a, b);
      for (Index i = active.next[b]; i < n; i = active.next[i]) {
        if (D(a, i) < m) {
          m = D(a, i);
          b = i;
        }
      }
      t = 1;
    } else {
      // The merged pair were the last two entries; the chain resumes from the new last two.
      t -= 3;
      a = chain[t - 1];
      b = chain[t];
      m = D.either(a, b);
    }

    while (true) {
      chain[t] = b;
      // Starting from a with strict < keeps a on ties, so mutual nearest neighbours end the chain
      // instead of cycling among equal distances.
      Index answer = a;
      for (Index i = active.first_active; i < b; i = active.next[i]) {
        if (D(i, b) < m) {
          m = D(i, b);
          answer = i;
        }
      }
      for (Index i = active.next[b]; i < n; i = active.next[i]) {
        if (D(b, i) < m) {
          m = D(b, i);
          answer = i;
        }
      }
      b = answer;
      a = chain[t];
      ++t;
      // The new nearest neighbour is the entry before a, so a and b are mutual nearest neighbours.
      if (b == chain[t - 2]) break;
    }

    steps.add_step(a, b, m);
    const Index lo = std::min(a, b);
    const Index hi = std::max(a, b);
    Float s = 0, u = 0;
    if constexpr (method == kMethodAverage) {
      const Float sLo = size[lo];
      const Float sHi = size[hi];
      size[hi] = sLo + sHi;
      s = sLo / (sLo + sHi);
      u = sHi / (sLo + sHi);
    }
    // The merged cluster keeps index hi; lo leaves the list first so the update loops skip it.
    active.remove(lo);

    auto update = [&](Float& stored, Float fromLo) {
      if constexpr (method == kMethodComplete) {
        if (fromLo > stored) stored = fromLo;
      } else {
        f_average(&stored, fromLo, s, u);
      }
    };
    Index i = active.first_active;
    // The condensed matrix needs the smaller index first, hence separate loops for i before lo,
    // between lo and hi, and after hi.
    for (; i < lo; i = active.next[i]) update(D(i, hi), D(i, lo));
    for (; i < hi; i = active.next[i]) update(D(i, hi), D(lo, i));
    for (i = active.next[hi]; i < n; i = active.next[i]) update(D(hi, i), D(lo, i));
  }
}

// Min-heap over rows keyed by row_min; the sift rules decide ties and must stay as they are.
class row_min_heap {
 public:
  // keys_ is row_min itself; heap_ maps positions to rows and position_ maps rows back.
  row_min_heap(Float* keys, Index size) : keys_(keys), size_(size), heap_(size), position_(size) {
    for (Index i = 0; i < size; ++i) heap_[i] = position_[i] = i;
  }
  void heapify() {
    for (Index p = size_ >> 1; p > 0;) siftDown(--p);
  }
  Index top() const { return heap_[0]; }
  void pop() {
    // The popped row's position_ goes stale, which is harmless because that row leaves the active
    // list for good.
    --size_;
    heap_[0] = heap_[size_];
    position_[heap_[0]] = 0;
    siftDown(0);
  }
  void setLower(Index row, Float key) {
    keys_[row] = key;
    siftUp(position_[row]);
  }
  void setHigher(Index row, Float key) {
    keys_[row] = key;
    siftDown(position_[row]);
  }
  void set(Index row, Float key) {
    if (key <= keys_[row])
      setLower(row, key);
    else
      setHigher(row, key);
  }

 private:
  Float keyAt(Index p) const { return keys_[heap_[p]]; }
  void swapAt(Index p, Index q) {
    std::swap(heap_[p], heap_[q]);
    position_[heap_[p]] = p;
    position_[heap_[q]] = q;
  }
  void siftDown(Index p) {
    // Equal keys never move a parent down, and the left child wins a tie between children.
    for (Index c; (c = 2 * p + 1) < size_; p = c) {
      if (keyAt(c) >= keyAt(p)) {
        ++c;
        if (c >= size_ || keyAt(c) >= keyAt(p)) break;
      } else if (c + 1 < size_ && keyAt(c + 1) < keyAt(c)) {
        ++c;
      }
      swapAt(p, c);
    }
  }
  void siftUp(Index p) {
    for (Index parent; p > 0 && keyAt(p) < keyAt(parent = (p - 1) >> 1); p = parent) swapAt(p, parent);
  }

  Float* keys_;
  Index size_;
  std::vector<Index> heap_;
  std::vector<Index> position_;
};

// Median linkage; steps name clusters by label (a point, or n + the step that formed it).
void linkage_generic(Index n, Float* distances, cluster_result& steps) {
  const CondensedMatrix D(distances, n);
  // Row i holds the minimum over j > i, so the last point has no row.
  const Index rows = n - 1;
  doubly_linked_list active(n);
  std::vector<Index> row_nearest(rows);
  std::vector<Index> row_label(n);
  std::vector<Float> row_min(rows);
  for (Index i = 0; i < n; ++i) row_label[i] = i;

  for (Index i = 0; i < rows; ++i) {
    Float minimum = kInfinity;
    Index nearest = i + 1;
    for (Index j = i + 1; j < n; ++j) {
      const Float value = D(i, j);
      if (value < minimum) {
        minimum = value;
        nearest = j;
      } else if (std::isnan(value)) {
        throw nan_error();
      }
    }
    row_min[i] = minimum;
    row_nearest[i] = nearest;
  }
  row_min_heap heap(row_min.data(), rows);
  heap.heapify();

  for (Index step = 0; step < n - 1; ++step) {
    Index a = heap.top();
    // row_min[i] never exceeds the true minimum of row i, since each update either lowers it or
    // keeps an older, smaller value; a stale top is rescanned and pushed down until a current
    // minimum surfaces.
    while (row_min[a] < D(a, row_nearest[a])) {
      Index j = active.next[a];
      row_nearest[a] = j;
      Float minimum = D(a, j);
      for (j = active.next[j]; j < n; j = active.next[j]) {
        if (D(a, j) < minimum) {
          minimum = D(a, j);
          row_nearest[a] = j;
        }
      }
      heap.setHigher(a, minimum);
      a = heap.top();
    }
    heap.pop();
    const Index b = row_nearest[a];
    const Float d = row_min[a];
    // Steps carry labels, not indices: point p, or n + s for the cluster made at step s.
    steps.add_step(row_label[a], row_label[b], d);
    active.remove(a);
    row_label[b] = n + step;

    const Float c = d * 0.25;
    Index j = active.first_active;
    for (; j < a; j = active.next[j]) {
      f_median(&D(j, b), D(j, a), c);
      if (D(j, b) < row_min[j]) {
        heap.setLower(j, D(j, b));
        row_nearest[j] = b;
      } else if (row_nearest[j] == a) {
        row_nearest[j] = b;
      }
    }
    for (; j < b; j = active.next[j]) {
      f_median(&D(j, b), D(a, j), c);
      if (D(j, b) < row_min[j]) {
        heap.setLower(j, D(j, b));
        row_nearest[j] = b;
      }
    }
    // Row b is rescanned in full, since its distances may rise or fall; b = n - 1 has no row.
    if (b < rows) {
      j = active.next[b];
      row_nearest[b] = j;
      f_median(&D(b, j), D(a, j), c);
      Float minimum = D(b, j);
      for (j = active.next[j]; j < n; j = active.next[j]) {
        f_median(&D(b, j), D(a, j), c);
        if (D(b, j) < minimum) {
          minimum = D(b, j);
          row_nearest[b] = j;
        }
      }
      heap.set(b, minimum);
    }
  }
}

// Union-find over points and merged clusters; 0 marks a root.
class UnionFind {
 public:
  // Points are ids 0 to n - 1 and merged clusters n onward, so a parent is never 0 and 0 can mark
  // a root.
  explicit UnionFind(Index n) : parent_(2 * n - 1, 0), nextId_(n) {}
  Index find(Index x) {
    Index root = x;
    while (parent_[root] != 0) root = parent_[root];
    while (parent_[x] != 0 && parent_[x] != root) {
      const Index up = parent_[x];
      parent_[x] = root;
      x = up;
    }
    return root;
  }
  void unite(Index r1, Index r2) { parent_[r1] = parent_[r2] = nextId_++; }

 private:
  std::vector<Index> parent_;
  Index nextId_;
};

int rLabel(Index cluster, Index n) {
  // Point p becomes -(p + 1) and the cluster of step s becomes s + 1; with n = 5, point 0 is -1
  // and cluster 5 is 1.
  return cluster < n ? -static_cast<int>(cluster) - 1 : static_cast<int>(cluster - n + 1);
}

}  // namespace

template <bool sorted>
void generate_R_dendrogram(int* merge, Float* height, int* order, cluster_result& steps, int n) {
  const Index N = n;
  if constexpr (!sorted) std::stable_sort(steps.begin(), steps.end());

  std::vector<Index> step_sizes(N - 1);
  auto sizeOf = [&](Index cluster) { return cluster < N ? Index{1} : step_sizes[cluster - N]; };
  UnionFind clusters(sorted ? 1 : N);
  for (Index i = 0; i < N - 1; ++i) {
    Index r1 = steps[i].first;
    Index r2 = steps[i].second;
    if constexpr (!sorted) {
      r1 = clusters.find(r1);
      r2 = clusters.find(r2);
      clusters.unite(r1, r2);
    }
    // Points come before clusters and lower ids first: points 2 and 0 give -1 and -3.
    if (r1 > r2) std::swap(r1, r2);
    merge[i] = rLabel(r1, N);
    // merge is column-major: the second column starts at N - 1.
    merge[N - 1 + i] = rLabel(r2, N);
    height[i] = steps[i].distance;
    step_sizes[i] = sizeOf(r1) + sizeOf(r2);
  }
  order_nodes(n, merge, step_sizes.data(), order);
}

template void generate_R_dendrogram<true>(int*, Float*, int*, cluster_result&, int);
template void generate_R_dendrogram<false>(int*, Float*, int*, cluster_result&, int);

void order_nodes(int n, const int* merge, const Index* step_sizes, int* order) {
  struct Pending {
    Index position;
    int step;
  };
  const Index N = n;
  // Each pending entry is a separate subtree of at least two points, so at most N / 2 are held.
  std::vector<Pending> stack(N / 2);
  Index depth = 0;
  // Depth-first from the last step; each entry carries where its subtree's first point goes, and
  // order receives 1-based point numbers.
  stack[depth++] = Pending{0, n - 2};
  do {
    --depth;
    Index position = stack[depth].position;
    const int step = stack[depth].step;
    const int first = merge[step];
    if (first < 0) {
      order[position++] = -first;
    } else {
      stack[depth++] = Pending{position, first - 1};
      position += step_sizes[first - 1];
    }
    const int second = merge[N - 1 + step];
    if (second < 0) {
      order[position] = -second;
    } else {
      stack[depth++] = Pending{position, second - 1};
    }
  } while (depth > 0);
}

int hclust_fast(int n, Float* distances, int method, int* merge, Float* height) {
  // A non-positive n throws; an unknown method returns 1 with nothing written.
  if (n < 1) throw std::bad_array_new_length();
  if (method < kMethodSingle || method > kMethodMedian) return 1;
  // One point has no merges; the dendrogram conversion would read before the arrays.
  if (n == 1) return 0;

  const Index N = n;
  cluster_result steps(N - 1);
  switch (method) {
    case kMethodSingle:
      linkage_mst(N, distances, steps);
      break;
    case kMethodComplete:
      linkage_nn_chain<kMethodComplete>(N, distances, steps);
      break;
    case kMethodAverage:
      linkage_nn_chain<kMethodAverage>(N, distances, steps);
      break;
    default:
      linkage_generic(N, distances, steps);
      break;
  }

  std::vector<int> order(N);
  // Median steps already carry cluster labels in merge order; the others name points and need
  // sorting and union-find.
  if (method == kMethodMedian)
    generate_R_dendrogram<true>(merge, height, order.data(), steps, n);
  else
    generate_R_dendrogram<false>(merge, height, order.data(), steps, n);
  return 0;
}

void cutree_k(int n, const int* merge, int k, int* labels) {
  if (n <= 0) return;
  // k from 2 to n is cut exactly; 1, 0, negatives and more than n give every point label 0.
  if (k > n || k < 2) {
    std::fill(labels, labels + n, 0);
    return;
  }
  const Index N = n;
  // last_step[j]: the latest applied step whose cluster holds point j (0: still alone).
  std::vector<int> last_step(N, 0);
  // Only the first n - k merges apply; positive merge entries are step numbers s, the values kept
  // in last_step.
  for (int s = 1; s <= n - k; ++s) {
    const int m1 = merge[s - 1];
    const int m2 = merge[N - 2 + s];
    if (m1 < 0 && m2 < 0) {
      last_step[-m1 - 1] = last_step[-m2 - 1] = s;
    } else if (m1 < 0 || m2 < 0) {
      const int point = m1 < 0 ? -m1 - 1 : -m2 - 1;
      const int cluster = m1 < 0 ? m2 : m1;
      for (Index j = 0; j < N; ++j) {
        if (last_step[j] == cluster) last_step[j] = s;
      }
      last_step[point] = s;
    } else {
      for (Index j = 0; j < N; ++j) {
        if (last_step[j] == m1 || last_step[j] == m2) last_step[j] = s;
      }
    }
  }

  // Labels are numbered by first appearance in point order: 4 points, k = 3 and a first merge of
  // points 0 and 1 give 0, 0, 1, 2.
  std::vector<int> labelOfStep(N, -1);
  int counter = 0;
  for (Index j = 0; j < N; ++j) {
    if (last_step[j] == 0) {
      labels[j] = counter++;
    } else {
      int& label = labelOfStep[last_step[j]];
      if (label < 0) label = counter++;
      labels[j] = label;
    }
  }
}

void cutree_cdist(int n, const int* merge, const Float* height, Float threshold, int* labels) {
  // One point gets label 0 through cutree_k's k < 2 case; zero or fewer write nothing.
  if (n < 2) {
    cutree_k(n, merge, n, labels);
    return;
  }
  // Counts leading merges below threshold, stopping at the first height at or above it, so merges
  // exactly at threshold stay uncut. Heights 0.5, 1.2, 3.0 with threshold 1.0 give k = 1, so 4
  // points form 3 clusters.
  int k = 0;
  while (k < n - 1 && !(height[k] >= threshold)) ++k;
  cutree_k(n, merge, n - k, labels);
}

}  // namespace hclust
