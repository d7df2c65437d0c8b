#include "diarization/linkage.h"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

namespace diarization {
namespace scipy_linkage {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

size_t condensed_size(int32_t n) {
  return n < 2 ? 0 : static_cast<size_t>(n) * static_cast<size_t>(n - 1) / 2;
}

// Offset of row i in the condensed layout: pair (i, j), i < j, is at
// row_offset(n, i) + j.
ptrdiff_t row_offset(int32_t n, int32_t i) {
  const ptrdiff_t ni = n, ii = i;
  return ni * ii - ii * (ii + 1) / 2 - ii - 1;
}

// Squared distance of two rows of d values, in eight interleaved partial
// sums held in two four-lane vectors.
using Lanes = double __attribute__((vector_size(32)));

// (Vectors pass by reference: by value their ABI would differ between the
// baseline and the AVX2 builds.)
inline __attribute__((always_inline)) void load(Lanes& v, const double* p) { std::memcpy(&v, p, sizeof v); }

inline __attribute__((always_inline)) double lane_sum(const Lanes& s) { return (s[0] + s[1]) + (s[2] + s[3]); }

inline __attribute__((always_inline)) double squared_distance(const double* x, const double* y, int32_t d) {
  Lanes s0 = {0.0, 0.0, 0.0, 0.0}, s1 = s0;
  int32_t k = 0;
  for (; k + 8 <= d; k += 8) {
    Lanes a0, a1, b0, b1;
    load(a0, x + k);
    load(a1, x + k + 4);
    load(b0, y + k);
    load(b1, y + k + 4);
    const Lanes e0 = a0 - b0, e1 = a1 - b1;
    s0 += e0 * e0;
    s1 += e1 * e1;
  }
  const Lanes s = s0 + s1;
  double sum = lane_sum(s);
  for (; k < d; ++k) {
    const double e = x[k] - y[k];
    sum += e * e;
  }
  return sum;
}

// Squared distances of four rows x0..x3 to row y, side by side: four
// independent sums, and each value of y loaded once for all four.
inline __attribute__((always_inline)) void squared_distances4(const double* x0, const double* x1, const double* x2,
                                                              const double* x3, const double* y, int32_t d,
                                                              double* out) {
  Lanes s0 = {0.0, 0.0, 0.0, 0.0}, s1 = s0, s2 = s0, s3 = s0;
  int32_t k = 0;
  for (; k + 4 <= d; k += 4) {
    Lanes v, a0, a1, a2, a3;
    load(v, y + k);
    load(a0, x0 + k);
    load(a1, x1 + k);
    load(a2, x2 + k);
    load(a3, x3 + k);
    const Lanes e0 = a0 - v, e1 = a1 - v, e2 = a2 - v, e3 = a3 - v;
    s0 += e0 * e0;
    s1 += e1 * e1;
    s2 += e2 * e2;
    s3 += e3 * e3;
  }
  double t0 = lane_sum(s0), t1 = lane_sum(s1), t2 = lane_sum(s2), t3 = lane_sum(s3);
  for (; k < d; ++k) {
    const double e0 = x0[k] - y[k], e1 = x1[k] - y[k], e2 = x2[k] - y[k], e3 = x3[k] - y[k];
    t0 += e0 * e0;
    t1 += e1 * e1;
    t2 += e2 * e2;
    t3 += e3 * e3;
  }
  out[0] = t0;
  out[1] = t1;
  out[2] = t2;
  out[3] = t3;
}

// Asks for transparent huge pages over the whole 2 MiB pages of a large
// buffer: the distance matrix is then faulted in 2 MiB at a time, and the
// linkage's column-wise updates stay within few TLB entries. The advice is
// only a hint; it may be refused.
void advise_huge_pages(const double* data, size_t count) {
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + count * sizeof(double)) & ~(kHuge - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Makes room for `count` values in `v` without touching the memory.
void reserve_untouched(std::vector<double>& v, size_t count) {
  if (v.capacity() >= count) return;
  std::vector<double>().swap(v);
  v.reserve(count);
  advise_huge_pages(v.data(), count);
}

// The distances of rows i0..i1-1 (`block`, one row after the other) to every
// later row. Built twice: for AVX2, chosen at load time where the processor
// has it, and for the baseline instruction set.
__attribute__((target_clones("avx2", "default"))) void distances_of_block(const double* block, const RowSource& rows,
                                                                           double* scratch, int32_t n, int32_t d,
                                                                           int32_t i0, int32_t i1, double* o) {
  for (int32_t i = i0; i < i1; ++i) {  // pairs inside the block
    const double* xi = block + static_cast<size_t>(i - i0) * d;
    double* row = o + row_offset(n, i);
    for (int32_t j = i + 1; j < i1; ++j) {
      row[j] = std::sqrt(squared_distance(xi, block + static_cast<size_t>(j - i0) * d, d));
    }
  }
  for (int32_t j = i1; j < n; ++j) {  // every later row against the block
    const double* xj = rows.row(rows.context, j, scratch);
    int32_t i = i0;
    for (; i + 4 <= i1; i += 4) {
      const double* xi = block + static_cast<size_t>(i - i0) * d;
      double q[4];
      squared_distances4(xi, xi + d, xi + 2 * static_cast<size_t>(d), xi + 3 * static_cast<size_t>(d), xj, d, q);
      for (int32_t m = 0; m < 4; ++m) o[row_offset(n, i + m) + j] = std::sqrt(q[m]);
    }
    for (; i < i1; ++i) {
      o[row_offset(n, i) + j] = std::sqrt(squared_distance(block + static_cast<size_t>(i - i0) * d, xj, d));
    }
  }
}

const double* matrix_row(const void* context, int32_t i, double*) {
  const auto* x = static_cast<const std::pair<const double*, int32_t>*>(context);
  return x->first + static_cast<size_t>(i) * x->second;
}

}  // namespace

void pdist_euclidean(const std::vector<double>& X, int32_t n, int32_t d, std::vector<double>& out) {
  reserve_untouched(out, condensed_size(n));
  out.assign(condensed_size(n), 0.0);
  if (n < 2 || d < 1) return;
  if (X.size() / static_cast<size_t>(d) < static_cast<size_t>(n)) {
    throw std::runtime_error("pdist_euclidean: observation matrix holds fewer than n rows of d values");
  }
  const std::pair<const double*, int32_t> matrix(X.data(), d);
  pdist_euclidean_rows(n, d, {matrix_row, &matrix}, out.data());
}

std::unique_ptr<double[]> distance_buffer(int32_t n) {
  const size_t count = condensed_size(n);
  std::unique_ptr<double[]> buffer(new double[count]);
  advise_huge_pages(buffer.get(), count);
  return buffer;
}

void pdist_euclidean_rows(int32_t n, int32_t d, const RowSource& rows, double* out) {
  if (n < 2 || d < 1) {
    std::fill(out, out + condensed_size(n), 0.0);
    return;
  }
  // Rows are taken in blocks so that the block stays in cache while every
  // later row streams past it once.
  const size_t row_bytes = static_cast<size_t>(d) * sizeof(double);
  const int32_t size = static_cast<int32_t>(std::clamp<size_t>((256u << 10) / row_bytes, 1, 64));
  std::vector<double> block(static_cast<size_t>(size) * d);
  std::vector<double> scratch(static_cast<size_t>(d));
  for (int32_t i0 = 0; i0 < n - 1; i0 += size) {
    const int32_t i1 = std::min(n - 1, i0 + size);
    for (int32_t i = i0; i < i1; ++i) {
      double* to = block.data() + static_cast<size_t>(i - i0) * d;
      const double* row = rows.row(rows.context, i, to);
      if (row != to) std::copy(row, row + d, to);
    }
    distances_of_block(block.data(), rows, scratch.data(), n, d, i0, i1, out);
  }
}

void linkage_centroid_naive(const std::vector<double>& dist, int32_t n, std::vector<double>& Z) {
  const size_t count = condensed_size(n);
  if (dist.size() < count) {
    Z.assign(n >= 2 ? static_cast<size_t>(n - 1) * 4 : 0, 0.0);
    throw std::runtime_error("linkage_centroid_naive: fewer than n(n-1)/2 distances");
  }
  std::vector<double> copy(dist.begin(), dist.begin() + static_cast<ptrdiff_t>(count));
  linkage_centroid_in_place(copy, n, Z);
}

void linkage_centroid_in_place(std::vector<double>& D, int32_t n, std::vector<double>& Z) {
  if (n >= 2 && D.size() < condensed_size(n)) {
    Z.assign(static_cast<size_t>(n - 1) * 4, 0.0);
    throw std::runtime_error("linkage_centroid_naive: fewer than n(n-1)/2 distances");
  }
  linkage_centroid_in_place(D.data(), n, Z);
}

// The exhaustive closest-pair search, with each live slot's closest higher
// slot cached. The cache of slot a is either exact (the first slot b > a at
// the smallest distance of row a) or stale (its distance is only a lower
// bound of row a's smallest distance, after that distance's entry grew or was
// removed). The first live slot with the smallest cached distance is rescanned
// while it is stale; once it is exact, no other row can hold a smaller
// distance, and a row before it cannot hold an equal one, so its pair is the
// pair an exhaustive scan in (a, b) order would find. After a merge only the
// merged slot's row is rescanned at once; rows whose cached slot was one of
// the two merged ones become stale and are rescanned only if they come to
// the top.
//
// The live slots are kept in a list, so that a merge visits only their
// entries, and once half of the slots are removed the matrix is rebuilt over
// the live ones in their order (the same pairs in the same scan order): later
// merges then walk a matrix a quarter of the size.
void linkage_centroid_in_place(double* d, int32_t n, std::vector<double>& Z) {
  Z.assign(n >= 2 ? static_cast<size_t>(n - 1) * 4 : 0, 0.0);
  if (n < 2) return;
  const size_t count = condensed_size(n);
  for (size_t i = 0; i < count; ++i) {
    if (!std::isfinite(d[i])) throw std::runtime_error("linkage_centroid_naive: distances must be finite");
  }

  int32_t m = n;  // slots of the matrix as it is laid out now
  std::vector<ptrdiff_t> offset(n);
  for (int32_t i = 0; i < n; ++i) offset[i] = row_offset(m, i);
  std::vector<int32_t> id(n);       // cluster living in each slot, -1 once removed
  std::vector<int32_t> size(n, 1);  // observations in that cluster
  std::vector<int32_t> live(n);     // the live slots in ascending order
  std::vector<int32_t> rank(n);
  std::vector<int32_t> nearest(n, -1);
  std::vector<double> nearest_dist(n, kInf);
  std::vector<char> stale(n, 0);
  for (int32_t i = 0; i < n; ++i) id[i] = live[i] = i;

  // Entries from a live slot to a removed one hold +inf, so a row scan needs
  // no liveness test. The smallest value is found in four independent lanes,
  // then its first position.
  auto scan_row = [&](int32_t a) {
    const double* row = d + offset[a];
    double m0 = kInf, m1 = kInf, m2 = kInf, m3 = kInf;
    int32_t b = a + 1;
    for (; b + 4 <= m; b += 4) {
      m0 = row[b] < m0 ? row[b] : m0;
      m1 = row[b + 1] < m1 ? row[b + 1] : m1;
      m2 = row[b + 2] < m2 ? row[b + 2] : m2;
      m3 = row[b + 3] < m3 ? row[b + 3] : m3;
    }
    for (; b < m; ++b) m0 = row[b] < m0 ? row[b] : m0;
    const double best = std::min(std::min(m0, m1), std::min(m2, m3));
    int32_t at = -1;
    if (best < kInf) {
      at = a + 1;
      while (row[at] != best) ++at;
    }
    nearest[a] = at;
    nearest_dist[a] = best;
    stale[a] = 0;
  };
  for (int32_t a = 0; a < m - 1; ++a) scan_row(a);

  // The matrix over the live slots alone, renumbered in their order. Each
  // entry moves to a position at or before its own, so the copy runs forward
  // in place.
  auto compact = [&] {
    const int32_t kept = static_cast<int32_t>(live.size());
    for (int32_t i = 0; i < kept; ++i) rank[live[i]] = i;
    for (int32_t s : live) nearest[s] = nearest[s] >= 0 && id[nearest[s]] >= 0 ? rank[nearest[s]] : -1;
    double* out = d;
    for (int32_t i = 0; i < kept; ++i) {
      const double* row = d + offset[live[i]];
      for (int32_t j = i + 1; j < kept; ++j) *out++ = row[live[j]];
    }
    for (int32_t i = 0; i < kept; ++i) {
      const int32_t s = live[i];
      id[i] = id[s];
      size[i] = size[s];
      nearest[i] = nearest[s];
      nearest_dist[i] = nearest_dist[s];
      stale[i] = stale[s];
      live[i] = i;
    }
    m = kept;
    for (int32_t i = 0; i < m; ++i) offset[i] = row_offset(m, i);
  };

  for (int32_t r = 0; r < n - 1; ++r) {
    if (m >= 64 && static_cast<int32_t>(live.size()) <= m / 2) compact();
    double delta;
    int32_t a;
    for (;;) {
      delta = kInf;
      a = -1;
      for (int32_t s : live) {
        if (nearest_dist[s] < delta) {
          delta = nearest_dist[s];
          a = s;
        }
      }
      // Only possible when the updates overflowed: nothing finite is left.
      if (a < 0) throw std::runtime_error("linkage_centroid_naive: no finite distance left to merge");
      if (!stale[a]) break;
      scan_row(a);
    }
    const int32_t b = nearest[a];
    const int32_t ia = id[a], ib = id[b];
    const int32_t na = size[a], nb = size[b];
    double* z = Z.data() + static_cast<size_t>(r) * 4;
    z[0] = std::min(ia, ib);
    z[1] = std::max(ia, ib);
    z[2] = delta;
    z[3] = static_cast<double>(na + nb);
    id[a] = -1;
    id[b] = n + r;
    size[b] = na + nb;
    const auto a_at = std::lower_bound(live.begin(), live.end(), a);
    // Position of b in the list once a has left it.
    const size_t b_at = static_cast<size_t>(std::lower_bound(a_at, live.end(), b) - live.begin()) - 1;
    live.erase(a_at);

    const double fa = na, fb = nb, fs = static_cast<double>(na + nb);
    const double cross = fa * fb * delta * delta / fs;
    auto merged = [&](double dka, double dkb) {
      const double q = fa * dka * dka + fb * dkb * dkb - cross;
      return q < 0.0 ? 0.0 : std::sqrt(q / fs);
    };
    // Live rows above b: their entry for b changes, their entry for a
    // becomes +inf. Each row's two entries lie in other cache lines than the
    // last row's, at strides no hardware prefetcher follows: they are fetched
    // ahead.
    constexpr size_t kAhead = 16;
    for (size_t i = 0; i < b_at; ++i) {
      if (i + kAhead < b_at) {
        const int32_t ahead = live[i + kAhead];
        const double* row = d + offset[ahead];
        if (ahead < a) __builtin_prefetch(row + a, 1);
        __builtin_prefetch(row + b, 1);
      }
      const int32_t k = live[i];
      double& dkb = d[offset[k] + b];
      double dka;
      if (k < a) {
        double& entry = d[offset[k] + a];
        dka = entry;
        entry = kInf;
      } else {
        dka = d[offset[a] + k];
      }
      const double v = merged(dka, dkb);
      dkb = v;
      const double low = nearest_dist[k];
      if (v < low) {
        // Below every other entry of the row: the row's only smallest one.
        nearest[k] = b;
        nearest_dist[k] = v;
        stale[k] = 0;
      } else if (!stale[k]) {
        const int32_t at = nearest[k];
        if (at == a || (at == b && v > low)) {
          // The smallest entry was removed or grew; what it was stays a
          // lower bound of the row. (With at == a and v == low an equal entry
          // between a and b may come first.)
          stale[k] = 1;
        } else if (v == low && b < at) {
          nearest[k] = b;
        }
      }
    }
    // Row b itself: its entries for the later live slots change.
    double* row_b = d + offset[b];
    const double* row_a = d + offset[a];
    for (size_t i = b_at + 1; i < live.size(); ++i) {
      const int32_t k = live[i];
      row_b[k] = merged(row_a[k], row_b[k]);
    }
    if (b < m - 1) scan_row(b);
  }
}

void fcluster_distance(const std::vector<double>& Z, int32_t n, double t, std::vector<int32_t>& labels) {
  labels.assign(n > 0 ? static_cast<size_t>(n) : 0, 0);
  if (n < 1) return;
  if (n == 1) {
    labels[0] = 1;
    return;
  }
  const size_t rows = static_cast<size_t>(n) - 1;
  if (Z.size() < rows * 4) throw std::runtime_error("fcluster_distance: linkage matrix has fewer than n-1 rows");
  // Children as integers; each must be an observation or a cluster made by
  // an earlier row, which also rules out cycles.
  std::vector<int32_t> child(rows * 2);
  for (size_t r = 0; r < rows; ++r) {
    for (size_t c = 0; c < 2; ++c) {
      const double v = Z[r * 4 + c];
      if (!(v >= 0.0 && v < static_cast<double>(n + r)) || v != std::floor(v)) {
        throw std::runtime_error("fcluster_distance: malformed linkage matrix");
      }
      child[r * 2 + c] = static_cast<int32_t>(v);
    }
  }
  const int32_t root = 2 * n - 2;
  std::vector<double> max_dist(rows);
  std::vector<int32_t> stack(n);
  std::vector<uint8_t> entered((static_cast<size_t>(2) * n - 1 + 7) / 8);
  auto is_entered = [&](int32_t id) { return (entered[id >> 3] >> (id & 7)) & 1; };
  auto enter = [&](int32_t id) { entered[id >> 3] |= static_cast<uint8_t>(1u << (id & 7)); };

  // Largest merge distance inside each subtree.
  int32_t top = 0;
  stack[top++] = root;
  while (top > 0) {
    const int32_t node = stack[top - 1];
    const size_t r = static_cast<size_t>(node - n);
    const int32_t left = child[r * 2], right = child[r * 2 + 1];
    if (left >= n && !is_entered(left)) {
      enter(left);
      stack[top++] = left;
      continue;
    }
    if (right >= n && !is_entered(right)) {
      enter(right);
      stack[top++] = right;
      continue;
    }
    double m = Z[r * 4 + 2];
    if (left >= n && max_dist[left - n] > m) m = max_dist[left - n];
    if (right >= n && max_dist[right - n] > m) m = max_dist[right - n];
    max_dist[r] = m;
    --top;
  }

  // Labels: the first node of a branch whose subtree stays within t leads a
  // cluster; observations outside any such subtree are clusters of their own.
  std::fill(entered.begin(), entered.end(), 0);
  int32_t clusters = 0;
  int32_t leader = -1;
  top = 0;
  stack[top++] = root;
  while (top > 0) {
    const int32_t node = stack[top - 1];
    const size_t r = static_cast<size_t>(node - n);
    const int32_t left = child[r * 2], right = child[r * 2 + 1];
    if (leader == -1 && max_dist[r] <= t) {
      leader = node;
      ++clusters;
    }
    if (left >= n && !is_entered(left)) {
      enter(left);
      stack[top++] = left;
      continue;
    }
    if (right >= n && !is_entered(right)) {
      enter(right);
      stack[top++] = right;
      continue;
    }
    if (left < n) {
      if (leader == -1) ++clusters;
      labels[left] = clusters;
    }
    if (right < n) {
      if (leader == -1) ++clusters;
      labels[right] = clusters;
    }
    if (leader == node) leader = -1;
    --top;
  }
}

void remap_labels_contiguous(const std::vector<int32_t>& labels, std::vector<int32_t>& out) {
  std::vector<int32_t> distinct(labels);
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  out.resize(labels.size());
  for (size_t i = 0; i < labels.size(); ++i) {
    out[i] = static_cast<int32_t>(std::lower_bound(distinct.begin(), distinct.end(), labels[i]) - distinct.begin());
  }
}

}  // namespace scipy_linkage
}  // namespace diarization
