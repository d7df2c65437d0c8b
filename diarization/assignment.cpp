/*
 * Assigns rows to distinct columns by inserting one row at a time. Each row grows a tree of
 * columns by smallest reduced cost until it reaches a free one, then the matches along that path
 * shift to make room. The potentials u and v and the matching p carry over from row to row, which
 * keeps matched pairs at reduced cost zero.
 */
#include "diarization/assignment.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>

namespace diarization {
namespace hungarian {

AssignmentResult min_cost_assignment(const std::vector<std::vector<double>>& cost) {
  AssignmentResult result;
  const size_t rows = cost.size();
  if (rows == 0) return result;
  const size_t cols = cost[0].size();
  if (cols < rows) throw std::runtime_error("hungarian: need cols >= rows");
  for (const std::vector<double>& row : cost) {
    if (row.size() != cols) throw std::runtime_error("hungarian: rows differ in length");
    for (double c : row) {
      if (!std::isfinite(c)) throw std::runtime_error("hungarian: costs must be finite");
    }
  }

  constexpr double kInf = std::numeric_limits<double>::infinity();
  // Rows are 1-based below; column 0 is the extra root column.
  std::vector<double> u(rows + 1, 0.0), v(cols + 1, 0.0), minv(cols + 1);
  std::vector<size_t> p(cols + 1, 0), way(cols + 1, 0);
  std::vector<char> used(cols + 1);
  for (size_t i = 1; i <= rows; ++i) {
    p[0] = i;
    size_t j0 = 0;
    std::fill(minv.begin(), minv.end(), kInf);
    std::fill(used.begin(), used.end(), 0);
    do {
      used[j0] = 1;
      const size_t i0 = p[j0];
      const double* row = cost[i0 - 1].data();
      const double ui0 = u[i0];
      double delta = kInf;
      size_t j1 = 0;
      for (size_t j = 1; j <= cols; ++j) {
        if (used[j]) continue;
        const double cur = row[j - 1] - ui0 - v[j];
        if (cur < minv[j]) {
          minv[j] = cur;
          way[j] = j0;
        }
        if (minv[j] < delta) {
          delta = minv[j];
          j1 = j;
        }
      }
      // Finite costs always leave a free column within reach; only overflow
      // of the potentials can leave none.
      if (j1 == 0) throw std::runtime_error("hungarian: costs too large to assign");
      for (size_t j = 0; j <= cols; ++j) {
        if (used[j]) {
          u[p[j]] += delta;
          v[j] -= delta;
        } else {
          minv[j] -= delta;
        }
      }
      j0 = j1;
    } while (p[j0] != 0);
    // Walks back along way from the free column to the root, giving each column its predecessor's
    // row. Column 0 hands over row i, so earlier rows stay matched.
    do {
      const size_t j1 = way[j0];
      p[j0] = p[j1];
      j0 = j1;
    } while (j0 != 0);
  }

  result.col_of_row.assign(rows, -1);
  for (size_t j = 1; j <= cols; ++j) {
    if (p[j] != 0) result.col_of_row[p[j] - 1] = static_cast<int32_t>(j - 1);
  }
  // Column 0 is used in every step, so v[0] has collected minus each delta. A single row {3, 1}
  // gives delta 1, v[0] = -1 and cost 1.
  result.cost = -v[0];
  return result;
}

}  // namespace hungarian
}  // namespace diarization
