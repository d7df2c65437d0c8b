/*
 * Checks the parity helpers: the float fingerprint, the level read from DIARIZATION_PARITY, and
 * the tagged line written to stderr. The fingerprint tests compare hashes with fixed strings and
 * with each other. The level and log tests set the variable through ParityEnv before the call
 * under test and let the end of the scope restore it, so one case does not leak into the next.
 */
#include "diarization/parity.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "tests/diarization/parity-env.h"

namespace {

using namespace diarization::parity;
using diartest::ParityEnv;

TEST(Fingerprint, KnownValues) {
  const float values[] = {1.0f, 2.0f, 3.0f};
  EXPECT_EQ(fingerprint_float32(values, 0, 1), "cbf29ce484222325");
  // With a count of 0 the result is the same for a null pointer and for stride 7, so neither
  // affects an empty input.
  EXPECT_EQ(fingerprint_float32(nullptr, 0, 7), "cbf29ce484222325");
  EXPECT_EQ(fingerprint_float32(values, 1, 1), "2f63bdaad481b7de");
  EXPECT_EQ(fingerprint_float32(values, 3, 2), "483327dac52b6fee");
  EXPECT_EQ(fingerprint_float32(values, 3, 1), "1a5ca49711cf2fb4");
  EXPECT_EQ(fingerprint_float32(values, 3, 0), "1a5ca49711cf2fb4");  // stride 0 acts as 1
}

TEST(Fingerprint, SeesBitPatternsAndLength) {
  const float zero = 0.0f, negative_zero = -0.0f;
  // The two zeros compare equal as floats and differ only in the sign bit.
  EXPECT_NE(fingerprint_float32(&zero, 1, 1), fingerprint_float32(&negative_zero, 1, 1));

  uint32_t bits_a = 0x7fc00001u, bits_b = 0x7fc00002u;  // NaNs with different payloads
  float nan_a, nan_b;
  std::memcpy(&nan_a, &bits_a, 4);
  std::memcpy(&nan_b, &bits_b, 4);
  EXPECT_NE(fingerprint_float32(&nan_a, 1, 1), fingerprint_float32(&nan_b, 1, 1));

  // Same sampled elements, different count.
  const float values[] = {1.0f, 2.0f, 3.0f, 4.0f};
  // Stride 2 samples indices 0 and 2 for both counts, so only the count itself can make the hashes
  // differ.
  EXPECT_NE(fingerprint_float32(values, 3, 2), fingerprint_float32(values, 4, 2));
  // A stride beyond the count samples only the first element.
  EXPECT_EQ(fingerprint_float32(values, 4, 409), fingerprint_float32(values, 4, 1000));
}

TEST(ParityLevel, FirstCharacterDecides) {
  struct Case {
    const char* value;  // nullptr: unset
    int32_t level;
  };
  const std::vector<Case> cases = {
      {nullptr, 0}, {"", 0}, {"0", 0}, {"yes", 0}, {"1", 1}, {"2", 2}, {"10", 1}, {"2x", 2}, {"3", 0}, {" 1", 0},
  };
  for (const Case& c : cases) {
    ParityEnv env(c.value);
    EXPECT_EQ(env_parity_level(), c.level) << (c.value ? c.value : "(unset)");
  }
}

TEST(LogLight, WritesOneTaggedLineOnlyWhenAsked) {
  struct Case {
    const char* value;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"1", "[DIARIZATION_PARITY] hello world\n"},
      {"2", "[DIARIZATION_PARITY] hello world\n"},
      {"0", ""},
      {"", ""},
      {"yes", ""},
      {nullptr, ""},
  };
  for (const Case& c : cases) {
    ParityEnv env(c.value);
    ::testing::internal::CaptureStderr();
    log_light("hello world");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.expected) << (c.value ? c.value : "(unset)");
  }
}

TEST(LogLight, ReadsTheVariableOnEveryCall) {
  ::testing::internal::CaptureStderr();
  {
    ParityEnv on("1");
    log_light("a");
  }
  // The first scope has ended, so the value from before the test applies again; the expected text
  // holds only if that value does not give level 1 or 2.
  log_light("b");
  {
    ParityEnv on("2");
    log_light("c");
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[DIARIZATION_PARITY] a\n[DIARIZATION_PARITY] c\n");
}

}  // namespace
