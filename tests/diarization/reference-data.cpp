/*
 * Loads the reference JSON once, converts its arrays to vectors and Eigen matrices, and compares
 * computed results with them. The floating-point converters all go through doubles(), which turns
 * null into NaN. Both all_near overloads check the shape first and share compare(), which accepts
 * NaN opposite NaN and otherwise reports the first element out of tolerance.
 */
#include "tests/diarization/reference-data.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace diartest {

// The static is initialised on the first call; if opening or parsing throws, it stays
// uninitialised and the next call tries again.
const nlohmann::json& reference() {
  static const nlohmann::json data = [] {
    std::ifstream in(QV_DIARIZATION_REFERENCE);
    if (!in) throw std::runtime_error("cannot open " QV_DIARIZATION_REFERENCE);
    return nlohmann::json::parse(in);
  }();
  return data;
}

std::vector<double> doubles(const nlohmann::json& array) {
  std::vector<double> out;
  out.reserve(array.size());
  for (const auto& v : array) out.push_back(v.is_null() ? std::numeric_limits<double>::quiet_NaN() : v.get<double>());
  return out;
}

std::vector<float> floats(const nlohmann::json& array) {
  std::vector<float> out;
  out.reserve(array.size());
  for (double v : doubles(array)) out.push_back(static_cast<float>(v));
  return out;
}

std::vector<int32_t> ints(const nlohmann::json& array) { return array.get<std::vector<int32_t>>(); }

Eigen::MatrixXd matrix(const nlohmann::json& array, Eigen::Index rows, Eigen::Index cols) {
  const std::vector<double> values = doubles(array);
  // Map reads rows * cols values without checking, so the length must match first.
  if (static_cast<Eigen::Index>(values.size()) != rows * cols) throw std::runtime_error("reference matrix size");
  // The returned MatrixXd copies the values before the local vector is destroyed, and reorders
  // them by column: in a 2 x 3 matrix, element (1, 0) comes from values[3].
  return Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(values.data(), rows,
                                                                                                cols);
}

namespace {

::testing::AssertionResult compare(const double* actual, const double* expected, size_t count, double rel,
                                   double abs) {
  for (size_t i = 0; i < count; ++i) {
    const double a = actual[i], e = expected[i];
    if (std::isnan(a) && std::isnan(e)) continue;
    // Written as a negated <= so that a NaN on one side only fails. With the default tolerances an
    // expected 2.0 allows a difference of about 2.001e-9.
    if (!(std::abs(a - e) <= rel * std::abs(e) + abs)) {
      std::ostringstream text;
      text.precision(17);
      text << "element " << i << ": " << a << " vs expected " << e;
      return ::testing::AssertionFailure() << text.str();
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace

::testing::AssertionResult all_near(const std::vector<double>& actual, const std::vector<double>& expected,
                                    double rel, double abs) {
  if (actual.size() != expected.size()) {
    return ::testing::AssertionFailure() << "size " << actual.size() << " vs expected " << expected.size();
  }
  return compare(actual.data(), expected.data(), actual.size(), rel, abs);
}

::testing::AssertionResult all_near(const Eigen::MatrixXd& actual, const Eigen::MatrixXd& expected, double rel,
                                    double abs) {
  if (actual.rows() != expected.rows() || actual.cols() != expected.cols()) {
    return ::testing::AssertionFailure() << "shape " << actual.rows() << "x" << actual.cols() << " vs expected "
                                         << expected.rows() << "x" << expected.cols();
  }
  // Both matrices are column-major, so the reported index runs down the columns: with 128 rows,
  // element 130 is row 2, column 1.
  return compare(actual.data(), expected.data(), static_cast<size_t>(actual.size()), rel, abs);
}

}  // namespace diartest
