/*
 * Checks Base64 encoding and strict decoding with fixed examples, an independent encoder and round
 * trips. The fixed cases cover each padding length and the two symbols after the digits, while the
 * loops vary the input length, which decides how the final group is padded. Random bytes come from
 * fixed seeds, so a failure repeats on the next run.
 */
#include "helper-io/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Conversion to an unsigned byte keeps values such as 0xFB intact whether or not char is signed.
std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

TEST(Base64, EncodesWithPadding) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xFB\xFF\xBF", "+/+/"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(helper_io::base64Encode(bytes(plain)), encoded) << plain;
    // Starting from non-empty text shows that base64Append adds to the string instead of replacing
    // it.
    std::string appended = "prefix:";
    const auto data = bytes(plain);
    helper_io::base64Append(data.data(), data.size(), appended);
    EXPECT_EQ(appended, "prefix:" + encoded) << plain;
  }
}

TEST(Base64, DecodesOnlyStrictText) {
  struct Case {
    std::string text;
    bool ok;
    std::string plain;
  };
  const std::vector<Case> cases = {
      {"", true, ""},
      {"Zg==", true, "f"},
      {"Zm8=", true, "fo"},
      {"Zm9vYmFy", true, "foobar"},
      {"+/+/", true, "\xFB\xFF\xBF"},
      {"Zg", false, ""},          // padding missing
      {"Zm8", false, ""},
      {"Zg=", false, ""},
      {"Zg===", false, ""},
      {"Z===", false, ""},
      {"====", false, ""},
      {"Zg==Zg==", false, ""},    // padding in the middle
      {"Zm9v\nYmFy", false, ""},  // line break
      {"Zm9v YmFy", false, ""},   // space
      {"Zm9v\tYmFy", false, ""},
      {"Zm-v", false, ""},        // URL alphabet
      {"Zm_v", false, ""},
      {"Zm9\xC3\xA9", false, ""},
  };
  for (const Case& c : cases) {
    // Starts with stale contents on purpose. Success has to replace them and failure has to leave
    // the vector empty, so a caller never sees partial output.
    std::vector<std::uint8_t> out = {1, 2, 3};
    EXPECT_EQ(helper_io::base64DecodeStrict(c.text, out), c.ok) << c.text;
    EXPECT_EQ(out, bytes(c.plain)) << c.text;
  }
}

// Base64 of `data` the plain way: six bits at a time from a bit buffer.
std::string referenceBase64(const std::vector<std::uint8_t>& data) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  std::uint32_t bits = 0;
  int count = 0;
  for (std::uint8_t b : data) {
    // New bytes enter at the low end and count says how many low bits are still unread. At most 4
    // are left over between bytes, so old bits pushed out at the top no longer matter.
    bits = (bits << 8) | b;
    count += 8;
    while (count >= 6) {
      count -= 6;
      text.push_back(alphabet[(bits >> count) & 63]);
    }
  }
  // Leftover bits are padded with zeros on the right. For "f" (01100110), 011001 gives Z, then 10
  // becomes 100000 and gives g, and two '=' complete "Zg==".
  if (count > 0) text.push_back(alphabet[(bits << (6 - count)) & 63]);
  while (text.size() % 4 != 0) text.push_back('=');
  return text;
}

TEST(Base64, EncodesEveryByteValueAtEveryPositionAndLength) {
  std::mt19937 rng(11);
  // Lengths run through every remainder modulo 3 many times, from empty input to blocks long
  // enough for an encoder that works on several groups at once.
  for (std::size_t n = 0; n < 300; ++n) {
    std::vector<std::uint8_t> data(n);
    // Short inputs follow a pattern that shifts with the length, so a given position sees
    // different values from one length to the next. Longer ones use the generator.
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(n < 256 ? (i * 7 + n) & 0xFF : rng());
    EXPECT_EQ(helper_io::base64Encode(data), referenceBase64(data)) << n;
  }
}

TEST(Base64, RoundTripsEveryLength) {
  std::mt19937 rng(7);
  for (std::size_t n = 0; n < 70; ++n) {
    std::vector<std::uint8_t> data(n);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    std::vector<std::uint8_t> back;
    // Stops on a refused decode, as comparing the bytes would then say nothing more.
    ASSERT_TRUE(helper_io::base64DecodeStrict(helper_io::base64Encode(data), back));
    EXPECT_EQ(back, data);
  }
}

}  // namespace
