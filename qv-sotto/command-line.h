// qv-sotto's command line: the model folder, the key-term boost and probe mode.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace qv_sotto {

constexpr const char* kUsageText = "usage: qv-sotto --model <model folder> [--keyterm-boost 2.0] | --probe\n";

// Default key-term boost and its accepted range.
constexpr double kDefaultKeytermBoost = 2.0;
constexpr double kMaxKeytermBoost = 4.0;

struct CommandLine {
  // kRun: check the folder and serve; kProbe: write the probe line and end with 0;
  // kUsageError: the usage text has been written, end with exit_status (64).
  enum class Action { kRun, kProbe, kUsageError };
  Action action = Action::kUsageError;
  int exit_status = 0;
  std::string model_folder;
  double keyterm_boost = kDefaultKeytermBoost;  // already clamped
};

// Parses the words after the program name. Usage and unknown-argument texts go to `err`.
CommandLine parse_command_line(const std::vector<std::string>& args, std::FILE* err = stderr);

// A negative or NaN boost becomes 2.0, one above 4 becomes 4.0.
double clamp_keyterm_boost(double boost);

// The boost as the library's option text: fixed notation, six decimals ("2.000000").
std::string keyterm_boost_option(double boost);

}  // namespace qv_sotto
