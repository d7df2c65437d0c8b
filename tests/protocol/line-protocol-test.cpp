/*
 * Pins the JSON line format in both directions, and the trimming and sample conversion that go
 * with it. Outgoing values pass through line_text or emit and are compared byte for byte, so key
 * order, number form and escaping are all part of the contract. Incoming lines pass through
 * parse_line, which must yield one value, or null and an error text. Inputs with a NUL byte carry
 * the s suffix, because a plain literal would be cut off there.
 */
#include "protocol/line-protocol.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace {

using protocol::json;
using namespace std::string_literals;

// Everything `emit` wrote to a memory stream.
std::string emitted(const json& value) {
  char* buf = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&buf, &size);
  protocol::emit(out, value);
  // Closing flushes the stream and settles buf and size, so both are read only afterwards. The
  // buffer then belongs to the caller, who frees it once it is copied.
  std::fclose(out);
  std::string text(buf, size);
  std::free(buf);
  return text;
}

TEST(LineText, IsCompactSortedAndUnescaped) {
  json reply = json::object();
  reply["ok"] = true;
  reply["id"] = 7;
  reply["helper"] = "qv-sotto";
  EXPECT_EQ(protocol::line_text(reply), R"({"helper":"qv-sotto","id":7,"ok":true})");

  // Keys in byte order: upper case before lower case, multi-byte text last.
  json keys = {{"b", 1}, {"B", 2}, {"\xC3\xA9", 3}, {"a", 4}};
  EXPECT_EQ(protocol::line_text(keys), "{\"B\":2,\"a\":4,\"b\":1,\"\xC3\xA9\":3}");

  // Slashes and accented letters as they are; quotes, backslashes and controls escaped.
  EXPECT_EQ(protocol::line_text(json{{"t", "a/b caf\xC3\xA9"}}), "{\"t\":\"a/b caf\xC3\xA9\"}");
  EXPECT_EQ(protocol::line_text(json{{"t", "q\"\\\n\x01"}}), R"({"t":"q\"\\\n\u0001"})");
}

TEST(LineText, WritesNumbersInShortestRoundTripForm) {
  EXPECT_EQ(protocol::line_text(json{{"x", 2.0}}), R"({"x":2.0})");
  // Widening 1.3f to double keeps the float's rounding error, and the shortest text that reads
  // back as that double shows it; "1.3" would be a different number.
  EXPECT_EQ(protocol::line_text(json{{"x", static_cast<double>(1.3f)}}), R"({"x":1.2999999523162842})");
  EXPECT_EQ(protocol::line_text(json{{"x", 0}}), R"({"x":0})");
  EXPECT_EQ(protocol::line_text(json{{"x", -12}}), R"({"x":-12})");
}

TEST(LineText, NumberFormsDifferOnlyInFloatingNumbers) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    json value;
    const char* library;       // nullptr: refused
    const char* whole;         // nullptr: refused
  };
  // The whole-number form also reaches into nested lists and objects, and drops the sign of -0.0.
  // 1e20 is larger than any 64-bit integer and keeps its exponent. NaN and infinity become null in
  // the library form, but make the other form refuse the entire value, however deep they sit.
  const std::vector<Case> cases = {
      {json{{"x", 2.0}}, "{\"x\":2.0}\n", "{\"x\":2}\n"},
      {json{{"x", -0.0}}, "{\"x\":-0.0}\n", "{\"x\":0}\n"},
      {json{{"x", 0.5}}, "{\"x\":0.5}\n", "{\"x\":0.5}\n"},
      {json{{"x", 7}}, "{\"x\":7}\n", "{\"x\":7}\n"},
      {json{{"x", 1e20}}, "{\"x\":1e+20}\n", "{\"x\":1e+20}\n"},
      {json{{"x", {1.0, {{"y", 16000.0}}}}}, "{\"x\":[1.0,{\"y\":16000.0}]}\n", "{\"x\":[1,{\"y\":16000}]}\n"},
      {json{{"x", std::nan("")}}, "{\"x\":null}\n", nullptr},
      {json{{"x", {{"y", {1.0, inf}}}}}, "{\"x\":{\"y\":[1.0,null]}}\n", nullptr},
  };
  for (const Case& c : cases) {
    for (const auto form : {protocol::NumberForm::kLibrary, protocol::NumberForm::kWholeAsInteger}) {
      const char* expected = form == protocol::NumberForm::kLibrary ? c.library : c.whole;
      // A refusal must leave the caller's text as it was, not half written.
      std::string text = "untouched";
      EXPECT_EQ(protocol::line_text(c.value, form, text), expected != nullptr) << c.value.dump();
      EXPECT_EQ(text, expected != nullptr ? expected : "untouched") << c.value.dump();
    }
  }
}

TEST(LineText, ReplacesInvalidUtf8InsteadOfFailing) {
  // The literal is split because "b" is a hex digit and would be read as part of the \xFF escape.
  const std::string bad =
      "a\xFF"
      "b\xC3";  // a stray byte and a cut-off sequence
  std::string text;
  // The bad byte in the key counts too: replacement applies to names as well as values, each time
  // as EF BF BD.
  ASSERT_NO_THROW(text = protocol::line_text(json{{"detail", bad}, {"k\xFE", 1}}));
  EXPECT_EQ(text,
            "{\"detail\":\"a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\",\"k\xEF\xBF\xBD\":1}");
}

TEST(Emit, WritesOneLineWithOneLineFeed) {
  EXPECT_EQ(emitted(json{{"id", nullptr}, {"ok", true}}), "{\"id\":null,\"ok\":true}\n");
  EXPECT_EQ(emitted(json{{"d", "x\xFF"}}), "{\"d\":\"x\xEF\xBF\xBD\"}\n");
}

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ParseLine, AcceptsExactlyOneValue) {
  struct Case {
    std::string line;
    bool ok;
  };
  // Lists and objects count alike towards the limit, so an object around kMaxNesting - 1 lists
  // just fits. In the row with two backslashes the string ends after an escaped backslash, so the
  // brackets behind it do count and, with the outer list, go one level too deep. Invalid UTF-8 is
  // refused here, although output replaces it.
  const std::vector<Case> cases = {
      {"{\"op\":\"ping\"}", true},
      {"  {\"a\":1}\t\r", true},
      {"[1,2]", true},
      {"5", true},
      {"null", true},
      {"", false},
      {"{\"a\":1}{\"a\":2}", false},
      {"{\"a\":1} x", false},
      {"{\"a\":", false},
      {"\"\xFF\"", false},
      {nested(protocol::kMaxNesting), true},
      {nested(protocol::kMaxNesting + 1), false},
      {"{\"id\":" + nested(protocol::kMaxNesting - 1) + "}", true},
      {"{\"id\":" + nested(protocol::kMaxNesting) + "}", false},
      {nested(1000000), false},  // refused before it can exhaust the stack
      // Brackets inside strings do not count; escaped quotes do not end a string.
      {"{\"id\":\"" + std::string(600, '[') + "\"}", true},
      {"[\"\\\"" + std::string(600, '{') + "\"]", true},
      {"[\"\\\\\"," + nested(protocol::kMaxNesting) + "]", false},
      // A raw NUL byte never ends the line early: the whole line must be one value.
      {"{\"op\":\"ping\",\"id\":1}\0 garbage }}}"s, false},
      {"{\"op\":\"status\",\"id\":2}\0{\"op\":\"shutdown\",\"id\":3}"s, false},
      {"{\"a\":1}\0"s, false},
      {"\0"s, false},
      {"{\"a\":\"x\0y\"}"s, false},
      {"{\"a\":\"x\\u0000y\"}", true},
  };
  for (const auto& c : cases) {
    // Starts as something other than null, so the check below proves that a refused line resets
    // it.
    json value = "untouched";
    std::string error;
    EXPECT_EQ(protocol::parse_line(c.line, value, error), c.ok) << c.line.substr(0, 40);
    EXPECT_EQ(error.empty(), c.ok) << error;
    if (!c.ok) {
      EXPECT_TRUE(value.is_null());
    }
  }
  json value;
  std::string error;
  ASSERT_FALSE(protocol::parse_line("nope", value, error));
  EXPECT_EQ(error.rfind("[json.exception.parse_error.101]", 0), 0u) << error;
  ASSERT_FALSE(protocol::parse_line(nested(600), value, error));
  EXPECT_EQ(error, "nesting deeper than 512 levels");
  ASSERT_FALSE(protocol::parse_line("{\"id\":1}\0x"s, value, error));
  // {"id":1} is eight bytes long, so the NUL is byte 9, counting from one.
  EXPECT_EQ(error,
            "[json.exception.parse_error.101] parse error at byte 9: syntax error while parsing value - NUL byte; "
            "a line holds one JSON value and nothing else");
}

TEST(ErrorReply, HasExactlyDetailErrorAndId) {
  // The id may be any JSON value and comes back unchanged; a reply without one carries null rather
  // than leaving the key out.
  const json id = {{"n", {1, 2}}};
  const json reply = protocol::error_reply(id, "bad-request", "empty audio");
  EXPECT_EQ(reply.size(), 3u);
  EXPECT_EQ(reply["id"], id);
  EXPECT_EQ(protocol::line_text(reply), R"({"detail":"empty audio","error":"bad-request","id":{"n":[1,2]}})");
  EXPECT_EQ(protocol::line_text(protocol::error_reply(nullptr, "bad-json", "")),
            R"({"detail":"","error":"bad-json","id":null})");
}

TEST(Trim, RemovesOnlySpaceTabLineFeedAndCarriageReturn) {
  // Trimming stops at the first byte outside the four, so " \f\r\n" leaves the form feed and that
  // line is not blank.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {" \t\r\n", ""},
      {"  word ", "word"},
      {"\r\n{\"a\":1}\r\n", "{\"a\":1}"},
      {"a b", "a b"},
      {"\fx\v", "\fx\v"},  // other blank characters stay
      {" \f\r\n", "\f"},
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // so does a no-break space
      {"\0x"s, "\0x"s},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(protocol::trim(in), want) << "input: " << in;
    // A line is skipped exactly when its trimmed copy would be empty.
    EXPECT_EQ(protocol::is_blank(in), want.empty()) << "input: " << in;
  }
}

TEST(Pcm16ToMono, AveragesChannelsOfLittleEndianFrames) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    int channels;
    std::vector<float> samples;
  };
  // 00 40 is 0x4000, or 16384, and 16384 / 32768 gives 0.5. With two channels, 16384 and 0 average
  // to 8192, or 0.25. Two samples of 32767 add up to more than 16 bits hold, yet must average to
  // 32767. A channel count of zero or less gives no samples.
  const std::vector<Case> cases = {
      {{}, 1, {}},
      {{0x00, 0x40}, 1, {0.5f}},
      {{0x00, 0x80, 0xFF, 0x7F}, 1, {-1.0f, 32767.0f / 32768.0f}},
      {{0x00, 0x40, 0x7F}, 1, {0.5f}},        // odd byte ignored
      {{0xE8, 0x03, 0x18, 0xFC}, 2, {0.0f}},  // 1000 and -1000
      {{0xFF, 0x7F, 0xFF, 0x7F}, 2, {32767.0f / 32768.0f}},
      {{0x00, 0x40, 0x00, 0x00, 0x00, 0x40}, 2, {0.25f}},  // partial frame ignored
      {{0x00, 0x40, 0x00, 0x40}, 0, {}},
      {{0x00, 0x40, 0x00, 0x40}, -2, {}},
  };
  for (const auto& c : cases) {
    // The old sample must vanish in each case, those with no output included: the result replaces
    // the contents and is not appended.
    std::vector<float> out = {7.0f};
    protocol::pcm16_to_mono(c.bytes.data(), c.bytes.size(), c.channels, out);
    // Exact comparison works because these values are whole numbers over a power of two, which a
    // float holds without rounding.
    EXPECT_EQ(out, c.samples) << c.bytes.size() << " bytes, " << c.channels << " channels";
  }
}

TEST(Pcm16ToMono, OddByteCountGivesHalfRoundedDown) {
  const std::vector<std::uint8_t> bytes(1001, 0x11);
  std::vector<float> out;
  protocol::pcm16_to_mono(bytes.data(), bytes.size(), 1, out);
  EXPECT_EQ(out.size(), 500u);
}

}  // namespace
