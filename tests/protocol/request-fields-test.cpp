/*
 * Checks how typed fields are read out of a JSON request. One test sends a single request through
 * the id, string, bool and number readers, covering matches, wrong types and an absent key. The
 * other runs a table of values through the integer reader, then checks that a failed read leaves
 * the caller's variable alone.
 */
#include "protocol/request-fields.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

using protocol::json;

TEST(RequestFields, ReadKeysWithATypeTest) {
  const json request = {{"id", {{"k", 1}}}, {"op", "start"}, {"flag", true}, {"n", 3}, {"f", 2.5}, {"s", "7"}};
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(protocol::request_id(request), (json{{"k", 1}}));
  EXPECT_EQ(protocol::request_id(json{{"op", "x"}}), nullptr);
  // A fatal check, because the next line dereferences the pointer.
  ASSERT_NE(protocol::string_field(request, "op"), nullptr);
  EXPECT_EQ(*protocol::string_field(request, "op"), "start");
  EXPECT_EQ(protocol::string_field(request, "n"), nullptr);
  EXPECT_EQ(protocol::string_field(request, "missing"), nullptr);
  ASSERT_NE(protocol::bool_field(request, "flag"), nullptr);
  EXPECT_EQ(protocol::bool_field(request, "n"), nullptr);
  double value = 0;
  EXPECT_TRUE(protocol::number_field(request, "n", value));
  EXPECT_EQ(value, 3.0);
  EXPECT_TRUE(protocol::number_field(request, "f", value));
  EXPECT_EQ(value, 2.5);
  EXPECT_FALSE(protocol::number_field(request, "flag", value));
  EXPECT_FALSE(protocol::number_field(request, "s", value));
}

TEST(RequestFields, WholeNumbersOfEitherKindWithinTheSigned64BitRangeAreIntegers) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    json value;
    bool read;
    // Compared only when read is true; the 0 in the refused rows is a filler.
    std::int64_t expected;
  };
  // Doubles are 1024 apart just below 2^63 and 2048 apart just beyond -2^63, which is why the edge
  // rows sit at 2^63 - 1024 and -2^63 - 2048. Text goes through json::parse so that the parser
  // picks the number's kind: 9223372036854775808 becomes an unsigned integer, one above kMax.
  const Case cases[] = {
      {2, true, 2},
      {2.0, true, 2},
      {-3.0, true, -3},
      {-0.0, true, 0},
      {json::parse("1e3"), true, 1000},
      {json::parse("9223372036854775807"), true, kMax},
      {json::parse("-9223372036854775808"), true, kMin},
      // -2^63-1 has no double of its own: it reads as -2^63, the lowest integer.
      {json::parse("-9223372036854775809"), true, kMin},
      {json::parse("-9223372036854775808.0"), true, kMin},
      {9223372036854774784.0, true, 9223372036854774784LL},  // the highest double below 2^63
      // Numbers that no 64-bit integer holds are no integers: nothing is clamped.
      {json::parse("9223372036854775808"), false, 0},
      {json::parse("10000000000000000000"), false, 0},
      {json::parse("18446744073709551615"), false, 0},
      {json::parse("9223372036854775807.0"), false, 0},  // 2^63 as a double
      {json::parse("-9223372036854777856.0"), false, 0},  // the first double below -2^63
      {1e19, false, 0},
      {-1e19, false, 0},
      {1e300, false, 0},
      {-1e300, false, 0},
      {std::numeric_limits<double>::infinity(), false, 0},
      {2.5, false, 0},
      {1.5, false, 0},
      {-0.25, false, 0},
      {"2", false, 0},
      {true, false, 0},
      {nullptr, false, 0},
      {json::array({2}), false, 0},
  };
  for (const Case& c : cases) {
    // Fresh for each row, so a result left by an earlier row cannot satisfy the check.
    std::int64_t value = 0;
    EXPECT_EQ(protocol::integer_field(json{{"n", c.value}}, "n", value), c.read) << c.value.dump();
    if (c.read) {
      EXPECT_EQ(value, c.expected) << c.value.dump();
    }
  }
  std::int64_t untouched = 7;
  EXPECT_FALSE(protocol::integer_field(json{{"m", 1}}, "n", untouched));
  // An array has no keys, so the lookup must report failure rather than throw.
  EXPECT_FALSE(protocol::integer_field(json::array({1}), "n", untouched));
  EXPECT_EQ(untouched, 7);
}

}  // namespace
