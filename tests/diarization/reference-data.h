// Reference values for the clustering tests, computed at build time by
// make-reference.py with SciPy and a NumPy transcription of the equations.
#pragma once

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace diartest {

// The whole reference file, parsed on first use.
const nlohmann::json& reference();

// Numbers of a JSON array; null stands for NaN.
std::vector<double> doubles(const nlohmann::json& array);
std::vector<float> floats(const nlohmann::json& array);
std::vector<int32_t> ints(const nlohmann::json& array);

// A rows x cols matrix from a row-major JSON array.
Eigen::MatrixXd matrix(const nlohmann::json& array, Eigen::Index rows, Eigen::Index cols);

// |actual - expected| <= rel * |expected| + abs, element by element.
::testing::AssertionResult all_near(const std::vector<double>& actual, const std::vector<double>& expected,
                                    double rel = 1e-9, double abs = 1e-12);
::testing::AssertionResult all_near(const Eigen::MatrixXd& actual, const Eigen::MatrixXd& expected,
                                    double rel = 1e-9, double abs = 1e-12);

}  // namespace diartest
