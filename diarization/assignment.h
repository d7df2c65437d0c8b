// Minimum-cost assignment of the rows of a cost matrix to distinct columns.
#pragma once

#include <cstdint>
#include <vector>

namespace diarization {
namespace hungarian {

struct AssignmentResult {
  // Total cost of the assignment found (the algorithm's dual value).
  double cost = 0.0;
  // Column given to each row, or -1.
  std::vector<int32_t> col_of_row;
};

// Shortest-augmenting-path Hungarian algorithm with row and column potentials,
// for rows <= columns, in O(rows^2 * columns) time. `cost` is a vector of rows
// of equal length. Among equal reduced costs the lowest column wins, so a
// matrix of equal entries gives row i column i.
//
// Throws std::runtime_error "hungarian: need cols >= rows" when there are more
// rows than columns, and also when the rows differ in length or a cost is not
// finite. With 0 rows the result is cost 0 and no entries.
AssignmentResult min_cost_assignment(const std::vector<std::vector<double>>& cost);

}  // namespace hungarian
}  // namespace diarization
