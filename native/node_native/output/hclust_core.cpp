#include "hclust_core.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <vector>

namespace hclust {

cluster_result::cluster_result(t_index size) : steps_(new node[size]) {}

void cluster_result::add_step(t_index first, t_index second, t_float distance) {
  steps_[count_++] = node{first, second, distance};
}

doubly_linked_list::doubly_linked_list(t_index size) : next(new t_index[size + 1]), prev(new t_index[size + 1]) {
  for (t_index i = 0; i < size; ++i) {
    next[i] = i + 1;
    prev[i + 1] = i;
  }
  next[size] = size + 1;
  prev[0] = 0;
}

void doubly_linked_list::remove(t_index i) {
  if (i == first_active) {
    first_active = next[i];
  } else {
    next[prev[i]] = next[i];
    prev[next[i]] = prev[i];
  }
  next[i] = 0;
}

void f_average(t_float* stored, t_float other, t_float s, t_float u) {
  *stored = other * s + *stored * u;
  if (std::isnan(*stored)) throw nan_error();
}

void f_median(t_float* stored, t_float other, t_float quarter_merge_distance) {
  *stored = (*stored + other) * 0.5 - quarter_merge_distance;
  if (std::isnan(*stored)) throw nan_error();
}

namespace {

constexpr t_float kInfinity = std::numeric_limits<t_float>::infinity();

// Distance of rows r and c (r < c) in the condensed matrix.
class condensed_matrix {
 public:
  condensed_matrix(t_float* data, t_index n) : data_(data), n_(n) {}
  t_float& operator()(t_index r, t_index c) const { return data_[condensed_index(n_, r, c)]; }
  t_float& either(t_index a, t_index b) const { return a < b ? (*this)(a, b) : (*this)(b, a); }

 private:
  t_float* data_;
  t_index n_;
};

// Single linkage: a minimum spanning tree grown from point 0.
void linkage_mst(t_index n, t_float* distances, cluster_result& steps) {
  const condensed_matrix D(distances, n);
  doubly_linked_list active(n);
  std::vector<t_float> d(n);

  t_index candidate = 1;
  t_float minimum = kInfinity;
  for (t_index i = 1; i < n; ++i) {
    d[i] = D(0, i);
    if (d[i] < minimum) {
      minimum = d[i];
      candidate = i;
    } else if (std::isnan(d[i])) {
      throw nan_error();
    }
  }
  steps.add_step(0, candidate, minimum);

  for (t_index step = 1; step < n - 1; ++step) {
    const t_index p = candidate;
    active.remove(p);
    candidate = active.next[0];
    minimum = d[candidate];
    for (t_index i = active.next[0]; i < n; i = active.next[i]) {
      const t_float t = i < p ? D(i, p) : D(p, i);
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
    steps.add_step(p, candidate, minimum);
  }
}

// Complete and average linkage through the nearest-neighbour chain.
template <int method>
void linkage_nn_chain(t_index n, t_float* distances, cluster_result& steps) {
  const condensed_matrix D(distances, n);
  const t_index pairs = n * (n - 1) / 2;
  for (t_index i = 0; i < pairs; ++i) {
    if (std::isnan(distances[i])) throw nan_error();
  }

  doubly_linked_list active(n);
  std::vector<t_index> chain(n);
  std::vector<t_float> size;
  if constexpr (method == HCLUST_METHOD_AVERAGE) size.assign(n, 1.0);
  t_index t = 0;

  for (t_index step = 0; step < n - 1; ++step) {
    t_index a, b;
    t_float m;
    if (t <= 3) {
      a = active.first_active;
      chain[0] = a;
      b = active.next[a];
      m = D(a, b);
      for (t_index i = active.next[b]; i < n; i = active.next[i]) {
        if (D(a, i) < m) {
          m = D(a, i);
          b = i;
        }
      }
      t = 1;
    } else {
      t -= 3;
      a = chain[t - 1];
      b = chain[t];
      m = D.either(a, b);
    }

    while (true) {
      chain[t] = b;
      t_index answer = a;
      for (t_index i = active.first_active; i < b; i = active.next[i]) {
        if (D(i, b) < m) {
          m = D(i, b);
          answer = i;
        }
      }
      for (t_index i = active.next[b]; i < n; i = active.next[i]) {
        if (D(b, i) < m) {
          m = D(b, i);
          answer = i;
        }
      }
      b = answer;
      a = chain[t];
      ++t;
      if (b == chain[t - 2]) break;
    }

    steps.add_step(a, b, m);
    const t_index lo = std::min(a, b);
    const t_index hi = std::max(a, b);
    t_float s = 0, u = 0;
    if constexpr (method == HCLUST_METHOD_AVERAGE) {
      const t_float s_lo = size[lo];
      const t_float s_hi = size[hi];
      size[hi] = s_lo + s_hi;
      s = s_lo / (s_lo + s_hi);
      u = s_hi / (s_lo + s_hi);
    }
    active.remove(lo);

    auto update = [&](t_float& stored, t_float from_lo) {
      if constexpr (method == HCLUST_METHOD_COMPLETE) {
        if (from_lo > stored) stored = from_lo;
      } else {
        f_average(&stored, from_lo, s, u);
      }
    };
    t_index i = active.first_active;
    for (; i < lo; i = active.next[i]) update(D(i, hi), D(i, lo));
    for (; i < hi; i = active.next[i]) update(D(i, hi), D(lo, i));
    for (i = active.next[hi]; i < n; i = active.next[i]) update(D(hi, i), D(lo, i));
  }
}

// Min-heap over rows keyed by row_min; the sift rules decide ties and must stay as they are.
class row_min_heap {
 public:
  row_min_heap(t_float* keys, t_index size) : keys_(keys), size_(size), heap_(size), position_(size) {
    for (t_index i = 0; i < size; ++i) heap_[i] = position_[i] = i;
  }
  void heapify() {
    for (t_index p = size_ >> 1; p > 0;) sift_down(--p);
  }
  t_index top() const { return heap_[0]; }
  void pop() {
    --size_;
    heap_[0] = heap_[size_];
    position_[heap_[0]] = 0;
    sift_down(0);
  }
  void set_lower(t_index row, t_float key) {
    keys_[row] = key;
    sift_up(position_[row]);
  }
  void set_higher(t_index row, t_float key) {
    keys_[row] = key;
    sift_down(position_[row]);
  }
  void set(t_index row, t_float key) {
    if (key <= keys_[row])
      set_lower(row, key);
    else
      set_higher(row, key);
  }

 private:
  t_float key_at(t_index p) const { return keys_[heap_[p]]; }
  void swap_at(t_index p, t_index q) {
    std::swap(heap_[p], heap_[q]);
    position_[heap_[p]] = p;
    position_[heap_[q]] = q;
  }
  void sift_down(t_index p) {
    for (t_index c; (c = 2 * p + 1) < size_; p = c) {
      if (key_at(c) >= key_at(p)) {
        ++c;
        if (c >= size_ || key_at(c) >= key_at(p)) break;
      } else if (c + 1 < size_ && key_at(c + 1) < key_at(c)) {
        ++c;
      }
      swap_at(p, c);
    }
  }
  void sift_up(t_index p) {
    for (t_index parent; p > 0 && key_at(p) < key_at(parent = (p - 1) >> 1); p = parent) swap_at(p, parent);
  }

  t_float* keys_;
  t_index size_;
  std::vector<t_index> heap_;
  std::vector<t_index> position_;
};

// Median linkage; steps name clusters by label (a point, or n + the step that formed it).
void linkage_generic(t_index n, t_float* distances, cluster_result& steps) {
  const condensed_matrix D(distances, n);
  const t_index rows = n - 1;
  doubly_linked_list active(n);
  std::vector<t_index> row_nearest(rows);
  std::vector<t_index> row_label(n);
  std::vector<t_float> row_min(rows);
  for (t_index i = 0; i < n; ++i) row_label[i] = i;

  for (t_index i = 0; i < rows; ++i) {
    t_float minimum = kInfinity;
    t_index nearest = i + 1;
    for (t_index j = i + 1; j < n; ++j) {
      const t_float value = D(i, j);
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

  for (t_index step = 0; step < n - 1; ++step) {
    t_index a = heap.top();
    while (row_min[a] < D(a, row_nearest[a])) {
      t_index j = active.next[a];
      row_nearest[a] = j;
      t_float minimum = D(a, j);
      for (j = active.next[j]; j < n; j = active.next[j]) {
        if (D(a, j) < minimum) {
          minimum = D(a, j);
          row_nearest[a] = j;
        }
      }
      heap.set_higher(a, minimum);
      a = heap.top();
    }
    heap.pop();
    const t_index b = row_nearest[a];
    const t_float d = row_min[a];
    steps.add_step(row_label[a], row_label[b], d);
    active.remove(a);
    row_label[b] = n + step;

    const t_float c = d * 0.25;
    t_index j = active.first_active;
    for (; j < a; j = active.next[j]) {
      f_median(&D(j, b), D(j, a), c);
      if (D(j, b) < row_min[j]) {
        heap.set_lower(j, D(j, b));
        row_nearest[j] = b;
      } else if (row_nearest[j] == a) {
        row_nearest[j] = b;
      }
    }
    for (; j < b; j = active.next[j]) {
      f_median(&D(j, b), D(a, j), c);
      if (D(j, b) < row_min[j]) {
        heap.set_lower(j, D(j, b));
        row_nearest[j] = b;
      }
    }
    if (b < rows) {
      j = active.next[b];
      row_nearest[b] = j;
      f_median(&D(b, j), D(a, j), c);
      t_float minimum = D(b, j);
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
class union_find {
 public:
  explicit union_find(t_index n) : parent_(2 * n - 1, 0), next_id_(n) {}
  t_index find(t_index x) {
    t_index root = x;
    while (parent_[root] != 0) root = parent_[root];
    while (parent_[x] != 0 && parent_[x] != root) {
      const t_index up = parent_[x];
      parent_[x] = root;
      x = up;
    }
    return root;
  }
  void unite(t_index r1, t_index r2) { parent_[r1] = parent_[r2] = next_id_++; }

 private:
  std::vector<t_index> parent_;
  t_index next_id_;
};

int r_label(t_index cluster, t_index n) {
  return cluster < n ? -static_cast<int>(cluster) - 1 : static_cast<int>(cluster - n + 1);
}

}  // namespace

template <bool sorted>
void generate_R_dendrogram(int* merge, t_float* height, int* order, cluster_result& steps, int n) {
  const t_index N = n;
  if constexpr (!sorted) std::stable_sort(steps.begin(), steps.end());

  std::vector<t_index> step_sizes(N - 1);
  auto size_of = [&](t_index cluster) { return cluster < N ? t_index{1} : step_sizes[cluster - N]; };
  union_find clusters(sorted ? 1 : N);
  for (t_index i = 0; i < N - 1; ++i) {
    t_index r1 = steps[i].first;
    t_index r2 = steps[i].second;
    if constexpr (!sorted) {
      r1 = clusters.find(r1);
      r2 = clusters.find(r2);
      clusters.unite(r1, r2);
    }
    if (r1 > r2) std::swap(r1, r2);
    merge[i] = r_label(r1, N);
    merge[N - 1 + i] = r_label(r2, N);
    height[i] = steps[i].distance;
    step_sizes[i] = size_of(r1) + size_of(r2);
  }
  order_nodes(n, merge, step_sizes.data(), order);
}

template void generate_R_dendrogram<true>(int*, t_float*, int*, cluster_result&, int);
template void generate_R_dendrogram<false>(int*, t_float*, int*, cluster_result&, int);

void order_nodes(int n, const int* merge, const t_index* step_sizes, int* order) {
  struct pending {
    t_index position;
    int step;
  };
  const t_index N = n;
  std::vector<pending> stack(N / 2);
  t_index depth = 0;
  stack[depth++] = pending{0, n - 2};
  do {
    --depth;
    t_index position = stack[depth].position;
    const int step = stack[depth].step;
    const int first = merge[step];
    if (first < 0) {
      order[position++] = -first;
    } else {
      stack[depth++] = pending{position, first - 1};
      position += step_sizes[first - 1];
    }
    const int second = merge[N - 1 + step];
    if (second < 0) {
      order[position] = -second;
    } else {
      stack[depth++] = pending{position, second - 1};
    }
  } while (depth > 0);
}

int hclust_fast(int n, t_float* distances, int method, int* merge, t_float* height) {
  if (n < 1) throw std::bad_array_new_length();
  if (method < HCLUST_METHOD_SINGLE || method > HCLUST_METHOD_MEDIAN) return 1;
  // One point has no merges; the dendrogram conversion would read before the arrays.
  if (n == 1) return 0;

  const t_index N = n;
  cluster_result steps(N - 1);
  switch (method) {
    case HCLUST_METHOD_SINGLE:
      linkage_mst(N, distances, steps);
      break;
    case HCLUST_METHOD_COMPLETE:
      linkage_nn_chain<HCLUST_METHOD_COMPLETE>(N, distances, steps);
      break;
    case HCLUST_METHOD_AVERAGE:
      linkage_nn_chain<HCLUST_METHOD_AVERAGE>(N, distances, steps);
      break;
    default:
      linkage_generic(N, distances, steps);
      break;
  }

  std::vector<int> order(N);
  if (method == HCLUST_METHOD_MEDIAN)
    generate_R_dendrogram<true>(merge, height, order.data(), steps, n);
  else
    generate_R_dendrogram<false>(merge, height, order.data(), steps, n);
  return 0;
}

void cutree_k(int n, const int* merge, int k, int* labels) {
  if (n <= 0) return;
  if (k > n || k < 2) {
    std::fill(labels, labels + n, 0);
    return;
  }
  const t_index N = n;
  // last_step[j]: the latest applied step whose cluster holds point j (0: still alone).
  std::vector<int> last_step(N, 0);
  for (int s = 1; s <= n - k; ++s) {
    const int m1 = merge[s - 1];
    const int m2 = merge[N - 2 + s];
    if (m1 < 0 && m2 < 0) {
      last_step[-m1 - 1] = last_step[-m2 - 1] = s;
    } else if (m1 < 0 || m2 < 0) {
      const int point = m1 < 0 ? -m1 - 1 : -m2 - 1;
      const int cluster = m1 < 0 ? m2 : m1;
      for (t_index j = 0; j < N; ++j) {
        if (last_step[j] == cluster) last_step[j] = s;
      }
      last_step[point] = s;
    } else {
      for (t_index j = 0; j < N; ++j) {
        if (last_step[j] == m1 || last_step[j] == m2) last_step[j] = s;
      }
    }
  }

  std::vector<int> label_of_step(N, -1);
  int counter = 0;
  for (t_index j = 0; j < N; ++j) {
    if (last_step[j] == 0) {
      labels[j] = counter++;
    } else {
      int& label = label_of_step[last_step[j]];
      if (label < 0) label = counter++;
      labels[j] = label;
    }
  }
}

void cutree_cdist(int n, const int* merge, const t_float* height, t_float threshold, int* labels) {
  if (n < 2) {
    cutree_k(n, merge, n, labels);
    return;
  }
  int k = 0;
  while (k < n - 1 && !(height[k] >= threshold)) ++k;
  cutree_k(n, merge, n - k, labels);
}

}  // namespace hclust
