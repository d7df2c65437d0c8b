/*
 * Turns the program's words into a CommandLine that says whether to serve, probe or stop.
 * parse_command_line goes through the words once and hands each failure to usage_error, directly
 * or through unknown_word, so such a result carries status 64 and the usage text has been written.
 * The boost is clamped after the loop, so a successful result holds a value in range.
 */
#include "qv-sotto/command-line.h"

#include <cmath>
#include <cstdlib>

namespace qv_sotto {

namespace {

CommandLine usage_error(std::FILE* err) {
  std::fputs(kUsageText, err);
  CommandLine result;
  result.action = CommandLine::Action::kUsageError;
  result.exit_status = 64;
  return result;
}

CommandLine unknown_word(const std::string& word, std::FILE* err) {
  std::fprintf(err, "qv-sotto: unknown argument %s\n", word.c_str());
  return usage_error(err);
}

}  // namespace

double clamp_keyterm_boost(double boost) {
  // NaN needs its own test because it fails both comparisons and would be returned as it is. A
  // boost of 0 is kept.
  if (std::isnan(boost) || boost < 0.0) return kDefaultKeytermBoost;
  if (boost > kMaxKeytermBoost) return kMaxKeytermBoost;
  return boost;
}

std::string keyterm_boost_option(double boost) {
  char text[64];
  std::snprintf(text, sizeof text, "%.6f", boost);
  return text;
}

CommandLine parse_command_line(const std::vector<std::string>& args, std::FILE* err) {
  if (args.empty()) return usage_error(err);

  std::string model;
  double boost = kDefaultKeytermBoost;
  bool probe = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    const bool has_value = i + 1 < args.size();
    if (word == "--model" || word == "--keyterm-boost" || word == "--threads" || word == "--language") {
      if (!has_value) return unknown_word(word, err);
      // The next word is taken as the value whatever it looks like; for --threads and --language
      // it is only skipped.
      const std::string& value = args[++i];
      if (word == "--model")
        model = value;
      else if (word == "--keyterm-boost")
        boost = std::strtod(value.c_str(), nullptr);
    } else if (word == "--probe") {
      probe = true;
    } else if (word == "--no-gpu") {
      // Accepted for compatibility with the other engine's command line.
    } else if (word == "--help" || word == "-h") {
      return usage_error(err);
    } else {
      return unknown_word(word, err);
    }
  }
  if (model.empty() && !probe) return usage_error(err);

  CommandLine result;
  result.model_folder = model;
  result.keyterm_boost = clamp_keyterm_boost(boost);
  result.action = probe ? CommandLine::Action::kProbe : CommandLine::Action::kRun;
  result.exit_status = 0;
  return result;
}

}  // namespace qv_sotto
