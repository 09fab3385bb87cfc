#!/usr/bin/python3
"""Writes the expected dendrograms and cuts that the clustering tests compare against.

Run once by hand with Debian's python3-scipy; the tests only read the files it writes.
Each file holds one point set and, for every linkage method, the R-style merge rows and heights;
for the methods with monotone heights also flat cuts by count and by height.
Median linkage is run by scipy on the distances and by our core on their squares (scipy's update
works on squared values internally), so its heights here are squared.
"""
import numpy as np
from scipy.cluster.hierarchy import cut_tree, fcluster, linkage
from scipy.spatial.distance import pdist

METHODS = ["single", "complete", "average", "median"]
CASES = [(2, 3, 11), (7, 2, 12), (31, 4, 13), (120, 5, 14)]  # (points, dimensions, seed)


def r_merge(Z, n):
    rows = []
    for a, b, h, _ in Z:
        def label(x):
            x = int(x)
            return -(x + 1) if x < n else x - n + 1
        la, lb = label(a), label(b)
        # R's order within a row: points before clusters, then increasing.
        key = lambda v: (0, -v) if v < 0 else (1, v)
        la, lb = sorted((la, lb), key=key)
        rows.append((la, lb, h))
    return rows


def first_appearance(labels):
    seen = {}
    return [seen.setdefault(x, len(seen)) for x in labels]


def main():
    for n, dim, seed in CASES:
        rng = np.random.default_rng(seed)
        centres = rng.normal(0, 4, size=(3, dim))
        points = np.round(centres[rng.integers(0, 3, n)] + rng.normal(0, 1, size=(n, dim)), 6)
        distances = pdist(points)
        lines = [f"points {n} {dim}"]
        lines += [" ".join(repr(float(v)) for v in p) for p in points]
        for method in METHODS:
            Z = linkage(distances, method)
            rows = r_merge(Z, n)
            lines.append(f"method {method}")
            for a, b, h in rows:
                h = h * h if method == "median" else h
                lines.append(f"{a} {b} {float(h)!r}")
            if method == "median":
                continue
            for k in sorted({k for k in (1, 2, 3, n // 2, n) if 1 <= k <= n}):
                labels = first_appearance(cut_tree(Z, n_clusters=k).ravel())
                lines.append(f"cut k {k} " + " ".join(map(str, labels)))
            heights = Z[:, 2]
            thresholds = [heights[0] / 2, heights[-1] * 2]
            thresholds += [(heights[i] + heights[i + 1]) / 2 for i in range(0, n - 2, max(1, (n - 2) // 4))]
            for t in thresholds:
                labels = first_appearance(fcluster(Z, t, "distance"))
                lines.append(f"cut height {float(t)!r} " + " ".join(map(str, labels)))
        with open(f"points_{n}.txt", "w") as out:
            out.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
