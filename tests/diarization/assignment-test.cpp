/*
 * Checks the minimum-cost assignment of rows to columns through its two results, the column chosen
 * for each row and the total cost. Stored reference matrices cover ordinary input, and small
 * literal matrices cover shape, ties, empty input and refusals. Refused input must surface as
 * std::runtime_error, in two tests with the exact message, so rewording those messages breaks the
 * tests. The tests share no state and can run in any order.
 */
#include "diarization/assignment.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/diarization/reference-data.h"

namespace {

using diarization::hungarian::AssignmentResult;
using diarization::hungarian::min_cost_assignment;
using Matrix = std::vector<std::vector<double>>;

TEST(Assignment, MatchesScipyLinearSumAssignment) {
  for (const auto& c : diartest::reference()["assignment"]) {
    Matrix cost;
    for (const auto& row : c["cost"]) cost.push_back(diartest::doubles(row));
    const AssignmentResult result = min_cost_assignment(cost);
    // Columns must match exactly, so a different choice among equally cheap assignments fails here
    // even though the total on the next line would still agree.
    EXPECT_EQ(result.col_of_row, diartest::ints(c["col_of_row"])) << cost.size() << "x" << cost[0].size();
    EXPECT_TRUE(diartest::all_near({result.cost}, {c["total"].get<double>()}));
  }
}

TEST(Assignment, RectangularMatrixGetsDistinctColumns) {
  const AssignmentResult result = min_cost_assignment({{1.0, 2.0, 0.5}, {0.4, 3.0, 0.6}});
  EXPECT_EQ(result.col_of_row, (std::vector<int32_t>{2, 0}));
  EXPECT_DOUBLE_EQ(result.cost, 0.9);
}

// Every choice of distinct columns costs the same here, so this pins the tie-break: 3 rows over 5
// columns must give 0, 1, 2 at cost 12.
TEST(Assignment, EqualCostsGiveTheDiagonal) {
  for (size_t rows : {1u, 3u, 5u}) {
    const AssignmentResult result = min_cost_assignment(Matrix(rows, std::vector<double>(rows + 2, 4.0)));
    std::vector<int32_t> diagonal(rows);
    for (size_t i = 0; i < rows; ++i) diagonal[i] = static_cast<int32_t>(i);
    EXPECT_EQ(result.col_of_row, diagonal);
    EXPECT_DOUBLE_EQ(result.cost, 4.0 * rows);
  }
}

TEST(Assignment, NoRowsGiveNothing) {
  const AssignmentResult result = min_cost_assignment({});
  EXPECT_EQ(result.cost, 0.0);
  EXPECT_TRUE(result.col_of_row.empty());
}

TEST(Assignment, MoreRowsThanColumnsFail) {
  try {
    min_cost_assignment({{1.0, 2.0}, {3.0, 4.0}, {5.0, 6.0}});
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "hungarian: need cols >= rows");
  }
}

TEST(Assignment, RefusesRaggedRowsAndNonFiniteCosts) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // No matrix here has more rows than its first row has columns, so the refusal must come from the
  // row lengths or the values.
  const std::vector<Matrix> bad = {
      {{1.0, 2.0}, {3.0}},
      {{1.0, 2.0}, {3.0, 4.0, 5.0}},
      {{1.0, std::numeric_limits<double>::quiet_NaN()}, {3.0, 4.0}},
      {{1.0, kInf}, {3.0, 4.0}},
      {{-kInf, 1.0}, {3.0, 4.0}},
  };
  for (const Matrix& cost : bad) EXPECT_THROW(min_cost_assignment(cost), std::runtime_error);
}

TEST(Assignment, ExtremeFiniteCostsEndWithAnAssignmentOrAnError) {
  // Potentials can overflow on costs near the largest double; the search
  // must still end, with distinct columns or a runtime error.
  constexpr double kMax = std::numeric_limits<double>::max();
  const std::vector<Matrix> cases = {
      {{1e308, -1e308}, {-1e308, 1e308}},
      {{1e308, -1e308}, {1e308, -1e308}},  // overflows to infinite potentials
      {{kMax, -kMax, kMax}, {-kMax, kMax, -kMax}, {kMax, kMax, -kMax}},
      {{-kMax, -kMax}, {-kMax, -kMax}},
      {{kMax, kMax, kMax}, {-kMax, -kMax, -kMax}, {kMax, -kMax, 0.0}},
  };
  int threw = 0;
  for (const Matrix& cost : cases) {
    try {
      const AssignmentResult result = min_cost_assignment(cost);
      std::set<int32_t> columns(result.col_of_row.begin(), result.col_of_row.end());
      EXPECT_EQ(columns.size(), cost.size());
      // The size check alone would accept one unassigned row: {0, -1} also holds two distinct
      // values.
      EXPECT_EQ(columns.count(-1), 0u);
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "hungarian: costs too large to assign");
      ++threw;
    }
  }
  // Without this, the message check above could pass without ever running.
  EXPECT_GE(threw, 1);
}

}  // namespace
