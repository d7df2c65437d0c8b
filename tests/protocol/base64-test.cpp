/*
 * Holds the base64 encoder, the strict decoder and the lenient decoder to fixed tables and to
 * generated data. The encoder is compared with referenceBase64, which calls nothing from the
 * library. The lenient round trip decodes that reference text too, so an encoding mistake cannot
 * be hidden by a decoder that shares it; the strict round trip goes through the encoder instead.
 * The generators have fixed seeds, so a failing length fails again on the next run.
 */
#include "protocol/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }
std::string as_text(const std::vector<std::uint8_t>& data) { return std::string(data.begin(), data.end()); }

TEST(Base64, EncodesWithPadding) {
  // The last row reaches both symbols outside letters and digits: FB FF BF splits into 62, 63, 62,
  // 63, which is "+/+/".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xFB\xFF\xBF", "+/+/"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(protocol::base64_encode(bytes(plain)), encoded) << plain;
    std::string appended = "prefix:";
    const auto data = bytes(plain);
    protocol::base64_append(data.data(), data.size(), appended);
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
    // Refused rows have an empty plain text, so these old bytes must be gone after a failure as
    // well as after a success.
    std::vector<std::uint8_t> out = {1, 2, 3};
    EXPECT_EQ(protocol::base64_decode_strict(c.text, out), c.ok) << c.text;
    EXPECT_EQ(out, bytes(c.plain)) << c.text;
  }
}

// Base64 of `data` the plain way: six bits at a time from a bit buffer.
std::string referenceBase64(const std::vector<std::uint8_t>& data) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  // Old bits run off the top unharmed, since at most 12 are pending at once. For "f" (0x66) the
  // top six bits give 25, "Z"; the two left over are shifted up to 32, "g", and "==" fills the
  // group.
  std::uint32_t bits = 0;
  int count = 0;
  for (std::uint8_t b : data) {
    bits = (bits << 8) | b;
    count += 8;
    while (count >= 6) {
      count -= 6;
      text.push_back(alphabet[(bits >> count) & 63]);
    }
  }
  if (count > 0) text.push_back(alphabet[(bits << (6 - count)) & 63]);
  while (text.size() % 4 != 0) text.push_back('=');
  return text;
}

TEST(Base64, EncodesEveryByteValueAtEveryPositionAndLength) {
  std::mt19937 rng(11);
  for (std::size_t n = 0; n < 300; ++n) {
    std::vector<std::uint8_t> data(n);
    // Seven has no common factor with 256, so no value repeats within one of the shorter buffers,
    // and adding n shifts the pattern with each length. From 256 bytes on, the low byte of each
    // random number is used.
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(n < 256 ? (i * 7 + n) & 0xFF : rng());
    EXPECT_EQ(protocol::base64_encode(data), referenceBase64(data)) << n;
  }
}

TEST(Base64, RoundTripsEveryLength) {
  std::mt19937 rng(7);
  for (std::size_t n = 0; n < 70; ++n) {
    std::vector<std::uint8_t> data(n);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    std::vector<std::uint8_t> back;
    ASSERT_TRUE(protocol::base64_decode_strict(protocol::base64_encode(data), back));
    EXPECT_EQ(back, data);
  }
}

TEST(Base64Decode, DecodesLeniently) {
  struct Case {
    std::string input;
    bool ok;
    std::string bytes;
  };
  // Space, CR and LF are skipped but a tab is refused, unless an "=" came earlier and ended the
  // reading. "TWE" holds 18 bits: two bytes, with the last two bits dropped.
  const std::vector<Case> cases = {
      {"", true, ""},
      {"=", true, ""},
      {"==TWFu", true, ""},
      {"TWFu", true, "Man"},
      {"TWE=", true, "Ma"},
      {"TQ==", true, "M"},
      {"TWE", true, "Ma"},     // no padding needed
      {"T", true, ""},         // 6 bits: no whole byte
      {"TWFuT", true, "Man"},  // left-over bits dropped
      {"TW Fu", true, "Man"},
      {"TW\r\nFu\n", true, "Man"},
      {"TWE=garbage!!", true, "Ma"},  // everything after the first "=" ignored
      {"TWE=\t", true, "Ma"},
      {"+/+/", true, "\xFB\xFF\xBF"},
      {"TW\tFu", false, ""},
      {"TW-u", false, ""},  // URL-safe alphabet
      {"TW_u", false, ""},
      {"TW\x80u", false, ""},
      {"TW\x01u", false, ""},
      {"TW\0u"s, false, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out = {9, 9};
    EXPECT_EQ(protocol::base64_decode(c.input, out), c.ok) << "input: " << c.input;
    if (c.ok) {
      EXPECT_EQ(as_text(out), c.bytes) << "input: " << c.input;
    }
  }
}

TEST(Base64Decode, RoundTripsEveryLengthAndIgnoresLineBreaks) {
  std::mt19937 rng(5);
  for (std::size_t n = 0; n < 300; ++n) {
    std::vector<std::uint8_t> bytes(n);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    const std::string text = referenceBase64(bytes);
    std::string wrapped;
    // substr stops at the end of the text, so a short last piece gets its line break too: 299
    // bytes make 400 characters, five lines of 76 and one of 20.
    for (std::size_t i = 0; i < text.size(); i += 76) wrapped += text.substr(i, 76) + "\r\n";
    std::vector<std::uint8_t> a, b;
    ASSERT_TRUE(protocol::base64_decode(text, a));
    ASSERT_TRUE(protocol::base64_decode(wrapped, b));
    EXPECT_EQ(a, bytes) << n;
    EXPECT_EQ(b, bytes) << n;
  }
}


}  // namespace
