/*
 * Checks the clustering core's linkage, tree-cutting and distance functions against hand-worked
 * fixtures, edge inputs and dendrograms read from reference files. Points become a condensed
 * distance vector, cluster() runs one linkage over it into a Dendrogram, and the cut helpers turn
 * that dendrogram into one label per point. The merge array holds the first member of every one of
 * the n-1 steps, then the second member of each. A negative entry is a one-based point number and
 * a positive entry is a one-based step number, so (-3, 1) joins the third point to the cluster
 * made by step 1.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "hclust_core.h"

using namespace hclust;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Pairs come out as (0,1), (0,2) … (0,n-1), (1,2) …, the order condensedIndex addresses. Setting
// squared keeps the sum of squares, which the median-linkage cases feed in.
std::vector<double> condensedEuclidean(const std::vector<std::vector<double>>& points, bool squared = false) {
  std::vector<double> d;
  for (size_t i = 0; i < points.size(); ++i) {
    for (size_t j = i + 1; j < points.size(); ++j) {
      double sum = 0;
      for (size_t k = 0; k < points[i].size(); ++k)
        sum += (points[i][k] - points[j][k]) * (points[i][k] - points[j][k]);
      d.push_back(squared ? sum : std::sqrt(sum));
    }
  }
  return d;
}

std::vector<std::vector<double>> onLine(std::initializer_list<double> xs) {
  std::vector<std::vector<double>> points;
  for (double x : xs) points.push_back({x});
  return points;
}

struct Dendrogram {
  std::vector<int> merge;
  std::vector<double> height;
};

// distances is taken by value, so hclust_fast gets its own buffer and a caller can reuse one
// vector across methods. A nonzero return is reported as a failure, but the dendrogram is still
// returned.
Dendrogram cluster(std::vector<double> distances, int n, int method) {
  Dendrogram out{std::vector<int>(2 * (n - 1)), std::vector<double>(n - 1)};
  EXPECT_EQ(hclust_fast(n, distances.data(), method, out.merge.data(), out.height.data()), 0);
  return out;
}

std::vector<int> cutK(const Dendrogram& d, int n, int k) {
  // -7 marks any label the cut leaves unwritten, so a point the cut skips shows up in the
  // comparison.
  std::vector<int> labels(n, -7);
  cutree_k(n, d.merge.data(), k, labels.data());
  return labels;
}

std::vector<int> cutHeight(const Dendrogram& d, int n, double threshold) {
  std::vector<int> labels(n, -7);
  cutree_cdist(n, d.merge.data(), d.height.data(), threshold, labels.data());
  return labels;
}

std::vector<int> iota(int n) {
  std::vector<int> v(n);
  for (int i = 0; i < n; ++i) v[i] = i;
  return v;
}

}  // namespace

TEST(HclustCore, AverageLinkageOfSmallFixtures) {
  struct Case {
    const char* name;
    std::vector<std::vector<double>> points;
    std::vector<int> merge;
    std::vector<double> height;
    std::vector<int> twoClusters;
  };
  // For "0 1 3", points 0 and 1 merge at 1, then point 2 joins at the average of its distances 3
  // and 2, which is 2.5; that second step is written as the pair (-3, 1).
  const Case cases[] = {
      {"two points", {{0, 0}, {3, 4}}, {-1, -2}, {5}, {0, 1}},
      {"0 1 3", onLine({0, 1, 3}), {-1, -3, -2, 1}, {1, 2.5}, {0, 0, 1}},
      // Two merges at the same height keep the order the chain produced them in.
      {"0 1 10 11", onLine({0, 1, 10, 11}), {-1, -3, 1, -2, -4, 2}, {1, 1, 10}, {0, 0, 1, 1}},
      {"points listed out of order", onLine({10, 0, 11, 1}), {-1, -2, 1, -3, -4, 2}, {1, 1, 10}, {0, 1, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int n = static_cast<int>(c.points.size());
    // Cutting to two clusters and cutting at height 2 must agree, since in every fixture the top
    // merge is above 2 and every other merge is below it.
    const Dendrogram d = cluster(condensedEuclidean(c.points), n, kMethodAverage);
    EXPECT_EQ(d.merge, c.merge);
    EXPECT_EQ(d.height, c.height);
    EXPECT_EQ(cutK(d, n, 2), c.twoClusters);
    EXPECT_EQ(cutHeight(d, n, 2), c.twoClusters);
  }
}

TEST(HclustCore, CutsByCountAndHeight) {
  const int n = 3;
  const Dendrogram d = cluster(condensedEuclidean(onLine({0, 1, 3})), n, kMethodAverage);  // heights 1, 2.5
  struct ByCount {
    int k;
    std::vector<int> labels;
  };
  // A k above n, zero or negative gives a single cluster, the same as k = 1.
  for (const auto& c : {ByCount{3, {0, 1, 2}}, ByCount{2, {0, 0, 1}}, ByCount{1, {0, 0, 0}}, ByCount{4, {0, 0, 0}},
                        ByCount{0, {0, 0, 0}}, ByCount{-1, {0, 0, 0}}}) {
    EXPECT_EQ(cutK(d, n, c.k), c.labels) << "k=" << c.k;
  }
  struct ByHeight {
    double threshold;
    std::vector<int> labels;
  };
  // A merge at exactly the threshold is not applied.
  for (const auto& c :
       {ByHeight{-1, {0, 1, 2}}, ByHeight{1, {0, 1, 2}}, ByHeight{1.5, {0, 0, 1}}, ByHeight{2.5, {0, 0, 1}},
        ByHeight{std::nextafter(2.5, 3.0), {0, 0, 0}}, ByHeight{kInf, {0, 0, 0}}, ByHeight{kNaN, {0, 0, 0}}}) {
    // -1 and 1 apply no merge, 1.5 and 2.5 apply only the merge at height 1, and the next double
    // above 2.5, infinity and NaN apply both merges.
    EXPECT_EQ(cutHeight(d, n, c.threshold), c.labels) << "threshold=" << c.threshold;
  }
  // Labels follow first appearance, not cluster identity.
  const Dendrogram spread = cluster(condensedEuclidean(onLine({10, 0, 11, 1, 50})), 5, kMethodAverage);
  // For points 10, 0, 11, 1, 50, the pairs 10/11 and 0/1 merge and 50 stays alone; point 0's
  // cluster is seen first and takes label 0, and point 1's cluster takes label 1.
  EXPECT_EQ(cutK(spread, 5, 3), (std::vector<int>{0, 1, 0, 1, 2}));
  EXPECT_EQ(cutK(spread, 5, 5), iota(5));
}

TEST(HclustCore, MedianLinkageKeepsMergeOrderWhenHeightsDecrease) {
  // Squared distances: the merged pair's centre is closer to the third point than the pair was apart.
  const std::vector<std::vector<double>> points = {{0, 0}, {1, 0}, {0.5, 0.9}};
  // The squared distances are 1 between the first two points and 1.06 from each of them to the
  // third. 0.81 is the squared distance from the pair's midpoint (0.5, 0) to (0.5, 0.9).
  const Dendrogram d = cluster(condensedEuclidean(points, true), 3, kMethodMedian);
  EXPECT_EQ(d.merge, (std::vector<int>{-1, -3, -2, 1}));
  ASSERT_EQ(d.height.size(), 2u);
  EXPECT_DOUBLE_EQ(d.height[0], 1.0);
  EXPECT_DOUBLE_EQ(d.height[1], 0.81);
}

TEST(HclustCore, NaNDistancesAreRejectedByEveryMethod) {
  const int n = 5;
  const size_t pairs = n * (n - 1) / 2;
  // Steps through every integer method code from kMethodSingle to kMethodMedian.
  for (int method = kMethodSingle; method <= kMethodMedian; ++method) {
    // n = 5 gives 10 pairs: 0 is pair (0,1), 4 is pair (1,2) because row 0 holds four entries, and
    // 9 is pair (3,4).
    for (size_t at : {size_t{0}, size_t{4}, pairs - 1}) {
      std::vector<double> d = condensedEuclidean(onLine({0, 1, 3, 7, 15}));
      d[at] = kNaN;
      std::vector<int> merge(2 * (n - 1));
      std::vector<double> height(n - 1);
      EXPECT_THROW(hclust_fast(n, d.data(), method, merge.data(), height.data()), nan_error)
          << "method " << method << ", NaN at " << at;
    }
  }
}

TEST(HclustCore, InfiniteDistancesAreOrdinaryValues) {
  std::vector<double> d = condensedEuclidean(onLine({0, 1, 3, 7}));
  // condensedIndex(4, 2, 3) is entry 5, the distance between the points at 3 and 7. The smallest
  // distance, 1, stays finite, so the first height is still 1.
  d[condensedIndex(4, 2, 3)] = kInf;
  for (int method : {kMethodSingle, kMethodComplete, kMethodAverage}) {
    const Dendrogram out = cluster(d, 4, method);
    EXPECT_EQ(out.height.front(), 1.0) << "method " << method;
  }
  // Median linkage computes inf - inf when a merge at infinity meets another infinite distance.
  std::vector<double> allInfinite(3, kInf);
  std::vector<int> merge(4);
  std::vector<double> height(2);
  EXPECT_THROW(hclust_fast(3, allInfinite.data(), kMethodMedian, merge.data(), height.data()), nan_error);
}

TEST(HclustCore, NothingIsWrittenWithoutWork) {
  std::vector<double> d = {1, 2, 3};
  std::vector<int> merge(4, 99);
  std::vector<double> height(2, 99);
  // Method code 4 makes hclust_fast return 1, and neither output array may change.
  EXPECT_EQ(hclust_fast(3, d.data(), 4, merge.data(), height.data()), 1);
  EXPECT_EQ(merge, std::vector<int>(4, 99));
  EXPECT_EQ(height, std::vector<double>(2, 99));

  // One point: no merge to write, and nothing read or written around the empty arrays.
  int sentinel = 99;
  double heightSentinel = 99;
  EXPECT_EQ(hclust_fast(1, nullptr, kMethodAverage, &sentinel, &heightSentinel), 0);
  EXPECT_EQ(sentinel, 99);
  EXPECT_EQ(heightSentinel, 99);
  // With n = 0 there is no return code; the call throws instead.
  EXPECT_THROW(hclust_fast(0, nullptr, kMethodAverage, nullptr, nullptr), std::bad_array_new_length);

  int label = 99;
  // A single point needs no merge array, and its only label is 0.
  cutree_k(1, nullptr, 1, &label);
  EXPECT_EQ(label, 0);
  label = 99;
  cutree_cdist(1, nullptr, nullptr, 1.0, &label);
  EXPECT_EQ(label, 0);
}

TEST(HclustCore, CondensedDistancesAreEachPairsExactDistance) {
  // Counts around the eight-point column blocks, with points of another length in and out of blocks.
  uint32_t seed = 7;
  // A linear congruential step, wrapping modulo 2^32 through uint32_t. Dividing by 2^32 maps the
  // result into [0, 1), and subtracting 0.5 shifts it to [-0.5, 0.5).
  const auto random = [&seed] { return (seed = seed * 1103515245u + 12345u) / 4294967296.0 - 0.5; };
  for (const size_t n : {0, 1, 2, 8, 9, 16, 17, 23}) {
    for (const bool mixed : {false, true}) {
      std::vector<std::vector<Float>> points(n, std::vector<Float>(37));
      for (auto& p : points)
        for (auto& v : p) v = random() * 1000;
      // The point cut to 5 coordinates mismatches every other point. euclideanDistance gives -1
      // for those pairs, and the condensed vector must hold the same -1.
      if (mixed && n > 4) points[n / 2].resize(5);
      const std::vector<Float> d = condensedDistances(points);
      ASSERT_EQ(d.size(), n < 2 ? 0 : n * (n - 1) / 2);
      for (size_t j = 1; j < n; ++j) {
        for (size_t i = 0; i < j; ++i) {
          // Exact equality: each condensed entry must match the single-pair computation bit for
          // bit, not just come close to it.
          ASSERT_EQ(d[condensedIndex(n, i, j)], euclideanDistance(points[i], points[j]))
              << "n=" << n << " pair " << i << ", " << j;
        }
      }
    }
  }
  EXPECT_EQ(euclideanDistance({0, 0}, {3, 4}), 5.0);
  EXPECT_EQ(euclideanDistance({0, 0}, {3}), -1.0);
  EXPECT_EQ(euclideanDistance({}, {}), 0.0);
}

TEST(HclustCore, CondensedIndexNeedsNoMoreThan64Bits) {
  // Past n = 46341 the triangle has more than 2^31 entries.
  const Index n = 100000;
  EXPECT_EQ(condensedIndex(n, 0, 1), 0);
  EXPECT_EQ(condensedIndex(n, 1, 2), n - 1);
  EXPECT_EQ(condensedIndex(n, n - 2, n - 1), n * (n - 1) / 2 - 1);
  // Row 60000 begins after rows whose lengths add up to 60000 * 139999 / 2 = 4199970000. The
  // product 8399940000 needs more than 32 bits.
  EXPECT_EQ(condensedIndex(n, 60000, 60001), 60000 * (2 * n - 60001) / 2);
}

// Expected dendrograms and cuts written by tests/output/oracle/generate.py with scipy.
TEST(HclustCore, MatchesReferenceImplementation) {
  const std::map<std::string, int> methods = {
      {"single", kMethodSingle}, {"complete", kMethodComplete}, {"average", kMethodAverage}, {"median", kMethodMedian}};
  for (const char* file : {"points_2.txt", "points_7.txt", "points_31.txt", "points_120.txt"}) {
    SCOPED_TRACE(file);
    // Each file holds a "points n dim" header and n rows of coordinates. After that come "method
    // name" lines, merge rows "a b height", and "cut by value" rows followed by n labels, where by
    // "k" means a cluster count and any other word means a height.
    std::ifstream in(std::string(NORVA_SOURCE_DIR) + "/tests/output/oracle/" + file);
    ASSERT_TRUE(in) << file;
    std::string word;
    int n = 0, dim = 0;
    in >> word >> n >> dim;
    ASSERT_EQ(word, "points");
    std::vector<std::vector<double>> points(n, std::vector<double>(dim));
    for (auto& p : points)
      for (auto& x : p) in >> x;

    std::string line;
    // Discards the rest of the last coordinate line, so the loop below starts on a whole line.
    std::getline(in, line);
    std::string method;
    Dendrogram ours, expected;
    auto finishMethod = [&] {
      // Merge rows that arrive before any method line are not compared.
      if (method.empty()) return;
      SCOPED_TRACE(method);
      EXPECT_EQ(ours.merge, expected.merge);
      ASSERT_EQ(ours.height.size(), expected.height.size());
      for (size_t i = 0; i < ours.height.size(); ++i) {
        // The tolerance is relative, so an expected height of zero must be matched exactly.
        EXPECT_NEAR(ours.height[i], expected.height[i], 1e-9 * std::abs(expected.height[i])) << "step " << i;
      }
    };
    std::vector<int> firstColumn, secondColumn;
    while (std::getline(in, line)) {
      std::istringstream row(line);
      if (line.rfind("method ", 0) == 0) {
        row >> word >> method;
        // Median linkage gets squared distances, as in the median fixture above. The reference
        // rows for the new method are then collected from empty.
        ours = cluster(condensedEuclidean(points, method == "median"), n, methods.at(method));
        expected = {};
        firstColumn.clear();
        secondColumn.clear();
      } else if (line.rfind("cut ", 0) == 0) {
        std::string by;
        double value;
        row >> word >> by >> value;
        std::vector<int> labels(n);
        for (auto& l : labels) row >> l;
        // Cuts are checked against our own dendrogram, so they hold whether or not its merges
        // matched the reference.
        const auto got = by == "k" ? cutK(ours, n, static_cast<int>(value)) : cutHeight(ours, n, value);
        EXPECT_EQ(got, labels) << method << " cut by " << by << " " << value;
      } else {
        int a, b;
        double h;
        row >> a >> b >> h;
        firstColumn.push_back(a);
        secondColumn.push_back(b);
        expected.height.push_back(h);
        // Only after n-1 rows are the two columns joined into the layout hclust_fast writes: all
        // first members, then all second members.
        if (static_cast<int>(firstColumn.size()) == n - 1) {
          expected.merge = firstColumn;
          expected.merge.insert(expected.merge.end(), secondColumn.begin(), secondColumn.end());
          finishMethod();
        }
      }
    }
  }
}
