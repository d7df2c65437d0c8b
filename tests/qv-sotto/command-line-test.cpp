/*
 * Checks how start-up arguments become a model folder, an action and a key-term boost, and the
 * small text helpers used beside them. Parser diagnostics go to a temporary stream, so a test can
 * also check that nothing was printed.
 */
#include "qv-sotto/command-line.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "qv-sotto/sotto-front.h"
#include "tests/support/temp-dir.h"

namespace {

using qv_sotto::CommandLine;

TEST(KeytermBoost, IsClampedAndSentWithSixDecimals) {
  struct Case {
    std::string text;
    double boost;
    std::string option;
  };
  // Negative numbers and NaN become 2.0, not the lower bound 0; values above 4, infinity and
  // overflow such as "1e999" become 4.0. Parsing takes the longest numeric prefix, so " 1.5e0x"
  // gives 1.5 and "abc" gives 0.
  const std::vector<Case> cases = {
      {"-1", 2.0, "2.000000"},
      {"9", 4.0, "4.000000"},
      {"abc", 0.0, "0.000000"},
      {"0", 0.0, "0.000000"},
      {"4", 4.0, "4.000000"},
      {"4.0000001", 4.0, "4.000000"},
      {" 1.5e0x", 1.5, "1.500000"},
      {"nan", 2.0, "2.000000"},
      {"-nan", 2.0, "2.000000"},
      {"inf", 4.0, "4.000000"},
      {"-inf", 2.0, "2.000000"},
      {"1e999", 4.0, "4.000000"},
      {"0.1234567", 0.1234567, "0.123457"},
  };
  for (const auto& c : cases) {
    std::FILE* err = std::tmpfile();
    const CommandLine cl = qv_sotto::parse_command_line({"--model", "m", "--keyterm-boost", c.text}, err);
    std::fclose(err);
    EXPECT_EQ(cl.action, CommandLine::Action::kRun) << c.text;
    // The stored value keeps full precision; rounding happens only in the option text, where
    // 0.1234567 becomes "0.123457".
    EXPECT_EQ(cl.keyterm_boost, c.boost) << c.text;
    EXPECT_EQ(qv_sotto::keyterm_boost_option(cl.keyterm_boost), c.option) << c.text;
  }
}

TEST(CommandLineWords, ModelAndProbe) {
  std::FILE* err = std::tmpfile();
  const auto run =
      qv_sotto::parse_command_line({"--model", "a", "--threads", "--model", "--model", "b/"}, err);
  EXPECT_EQ(run.action, CommandLine::Action::kRun);
  EXPECT_EQ(run.model_folder, "b/");  // "--model" was the value of "--threads"
  const auto probe = qv_sotto::parse_command_line({"--model", "a", "--probe"}, err);
  EXPECT_EQ(probe.action, CommandLine::Action::kProbe);
  EXPECT_EQ(probe.exit_status, 0);
  // Both parses wrote to this stream, so one read from its start covers both.
  std::rewind(err);
  EXPECT_EQ(std::fgetc(err), EOF);  // nothing written for valid command lines
  std::fclose(err);
}

TEST(SottoFront, VersionTextAndModelPaths) {
  // The number packs major * 10000 + minor * 100 + patch: 10203 gives 1.2.3.
  EXPECT_EQ(qv_sotto::format_version(30000), "sotto 3.0.0 (v0.1.5)");
  EXPECT_EQ(qv_sotto::format_version(10203), "sotto 1.2.3 (v0.1.5)");
  EXPECT_EQ(qv_sotto::version_string(), "sotto 3.0.0 (v0.1.5)");

  // The same joining as the library's loader: only "/" is a separator.
  EXPECT_EQ(qv_sotto::model_file_path("m", "encoder.ort"), "m/encoder.ort");
  EXPECT_EQ(qv_sotto::model_file_path("m/", "encoder.ort"), "m/encoder.ort");
  EXPECT_EQ(qv_sotto::model_file_path("m\\", "encoder.ort"), "m\\/encoder.ort");

  qvtest::TempDir dir;
  EXPECT_EQ(qv_sotto::first_missing_model_file(dir.path()), "adapter.ort");
  // One byte of content is enough, because the check does not look inside the files.
  for (const char* name : qv_sotto::MODEL_FILES) dir.write(name, "x");
  EXPECT_EQ(qv_sotto::first_missing_model_file(dir.path()), std::nullopt);
  EXPECT_EQ(qv_sotto::first_missing_model_file(dir.path() + "/"), std::nullopt);
}

}  // namespace
