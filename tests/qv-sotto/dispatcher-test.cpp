/*
 * Feeds whole request texts through the request loop and compares the reply lines it emits. A line
 * is parsed, then answered by the loop itself for operations such as ping, status and shutdown, or
 * passed to a handler when it has no text "op". In most tests that handler is the real one over a
 * scripted library, which is reached through a global pointer that the fixture sets and clears.
 * Replies are mostly compared as exact text, so key order and spacing matter too.
 */
#include "qv-sotto/dispatcher.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/line-protocol.h"
#include "qv-sotto/transcription.h"
#include "tests/qv-sotto/fake-library.h"
#include "tests/qv-sotto/wav-builder.h"

namespace {

using nlohmann::json;
using namespace fakelib;

// The keys stand in alphabetical order because the JSON library sorts object keys when it writes
// them. The id is inserted as JSON text, so a string id would need its own quotes.
const char* kPing =
    "{\"helper\":\"qv-sotto\",\"id\":%s,\"ok\":true,\"version\":\"0.1.0\","
    "\"whisper\":\"sotto 3.0.0 (v0.1.5)\"}";

// The buffer holds 256 bytes and longer text is cut, so this suits short ids only.
std::string ping(const std::string& id) {
  char text[256];
  std::snprintf(text, sizeof text, kPing, id.c_str());
  return text;
}

// Runs the real loop over `input` with the real transcription handler on a fake library.
class RequestLoopTest : public ::testing::Test {
 protected:
  // The library calls are plain function pointers with no context argument, so they find this
  // test's `lib` only through the global. It must be set before a request reaches the handler.
  void SetUp() override { fake = &lib; }
  void TearDown() override { fake = nullptr; }

  // Each call builds a fresh handler, while `lib` keeps its recorded calls for the whole test. The
  // replies are returned and the reason the loop stopped is left in `end`.
  std::vector<std::string> run(const std::string& input) {
    std::istringstream in(input);
    qv_sotto::TranscriptionHandler handler(kHandle, "/m", fake_api());
    std::vector<std::string> lines;
    end = qv_sotto::run_request_loop(
        in, settings, [&](const json& r, const json& id) { return handler.handle(r, id); },
        [&](const json& line) { lines.push_back(protocol::line_text(line)); });
    return lines;
  }

  FakeLibrary lib;
  qv_sotto::ServerSettings settings{"/m", 2.5};
  qv_sotto::LoopEnd end = qv_sotto::LoopEnd::kEndOfInput;
};

// An id may be any JSON value and comes back unchanged; a missing one comes back as null.
// Operation names are case-sensitive, and an empty string still counts as a text "op", so it is
// unknown rather than a transcription.
TEST_F(RequestLoopTest, AnswersPingStatusAndUnknownOperations) {
  const auto lines =
      run("{\"op\":\"ping\",\"id\":{\"n\":[1,2]}}\n"
          "{\"op\":\"status\",\"id\":\"s\"}\n"
          "{\"op\":\"ping\"}\n"
          "{\"op\":\"transcribe\",\"id\":4}\n"
          "{\"op\":\"Ping\",\"id\":5}\n"
          "{\"op\":\"\",\"id\":6}\n");
  const std::vector<std::string> want = {
      ping(R"({"n":[1,2]})"),
      R"({"id":"s","keytermBoost":2.5,"model":"/m","status":"installed"})",
      ping("null"),
      R"({"detail":"transcribe","error":"unknown-op","id":4})",
      R"({"detail":"Ping","error":"unknown-op","id":5})",
      R"({"detail":"","error":"unknown-op","id":6})",
  };
  EXPECT_EQ(lines, want);
  EXPECT_EQ(end, qv_sotto::LoopEnd::kEndOfInput);
}

TEST_F(RequestLoopTest, ShutdownAnswersAndStopsReading) {
  const auto lines = run("{\"op\":\"shutdown\",\"id\":[true]}\n{\"op\":\"ping\",\"id\":2}\n");
  EXPECT_EQ(lines, std::vector<std::string>{R"({"id":[true],"ok":true})"});
  EXPECT_EQ(end, qv_sotto::LoopEnd::kShutdown);
}

// Blank lines, including one holding only spaces, a tab and a carriage return, get no reply: five
// input lines give three replies.
TEST_F(RequestLoopTest, FramingOfLines) {
  const auto lines =
      run("\n"
          "   \t\r\n"
          "{\"op\":\"ping\",\"id\":1}\r\n"      // CRLF
          "  {\"op\":\"ping\",\"id\":2}  \t\n"  // white space around the value
          "{\"op\":\"ping\",\"id\":3}");        // no final line feed
  EXPECT_EQ(lines, (std::vector<std::string>{ping("1"), ping("2"), ping("3")}));
}

TEST_F(RequestLoopTest, MalformedLinesGetErrorRepliesAndTheLoopGoesOn) {
  struct Case {
    std::string line;
    std::string error;
    std::string detail;
  };
  // The explicit lengths 33 and 25 keep the zero byte and what follows it, which a plain literal
  // conversion would drop. Valid JSON before a zero byte must still be refused: if the shutdown
  // line were accepted, the loop would stop and the later replies would be absent. Well-formed
  // values that are not objects are a bad request, not bad JSON.
  const std::vector<Case> cases = {
      {"not json", "bad-json", ""},
      {"{\"op\":\"ping\"", "bad-json", ""},
      {"{\"id\":1}{\"id\":2}", "bad-json", ""},
      {"{\"id\":1} x", "bad-json", ""},
      {"\"caf\xFF\"", "bad-json", ""},
      {std::string("{\"op\":\"ping\",\"id\":1}\0 garbage }}}", 33), "bad-json", ""},
      {std::string("{\"op\":\"shutdown\",\"id\":2}\0", 25), "bad-json", ""},
      {"[1,2]", "bad-request", "request needs audioPath or pcm16"},
      {"5", "bad-request", "request needs audioPath or pcm16"},
      {"\"text\"", "bad-request", "request needs audioPath or pcm16"},
      {"null", "bad-request", "request needs audioPath or pcm16"},
      {"{\"op\":\"ping\",\"id\":" + std::string(100000, '[') + std::string(100000, ']') + "}", "bad-json",
       "nesting deeper than 512 levels"},
  };
  std::string input;
  for (const auto& c : cases) input += c.line + "\n";
  // A valid request after all the bad ones shows that the loop is still reading; its reply is the
  // extra one in the count below.
  input += "{\"op\":\"ping\",\"id\":9}\n";
  const auto lines = run(input);
  ASSERT_EQ(lines.size(), cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const json reply = json::parse(lines[i]);  // always valid UTF-8
    EXPECT_EQ(reply.size(), 3u) << lines[i];
    // The id is null even where the text contains one, as in the deeply nested ping, because a
    // rejected line yields no id to echo.
    EXPECT_EQ(reply["id"], nullptr) << lines[i];
    EXPECT_EQ(reply["error"], cases[i].error) << cases[i].line;
    if (cases[i].detail.empty()) {  // the parser's own message
      EXPECT_EQ(reply["detail"].get<std::string>().rfind("[json.exception.parse_error", 0), 0u) << lines[i];
    } else {
      EXPECT_EQ(reply["detail"], cases[i].detail);
    }
  }
  EXPECT_EQ(lines.back(), ping("9"));
}

// A numeric, missing or null "op" all lead to the handler. The fake holds no transcript lines, so
// the text is empty; the third request has no audio and is refused before the library is called,
// hence two calls.
TEST_F(RequestLoopTest, RequestsWithoutATextOpAreTranscriptions) {
  const std::string pcm = wavtest::base64(wavtest::pcm16_body({100, 200}));
  const auto lines = run("{\"op\":7,\"id\":1,\"pcm16\":\"" + pcm + "\"}\n" + "{\"id\":2,\"pcm16\":\"" + pcm +
                         "\"}\n{\"op\":null,\"id\":3}\n");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(json::parse(lines[0])["id"], 1);
  EXPECT_EQ(json::parse(lines[0])["text"], "");
  EXPECT_EQ(json::parse(lines[1])["id"], 2);
  EXPECT_EQ(lines[2], R"({"detail":"request needs audioPath or pcm16","error":"bad-request","id":3})");
  EXPECT_EQ(lib.transcribe_calls, 2);
}

TEST_F(RequestLoopTest, AFailingHandlerIsAnsweredAndTheLoopGoesOn) {
  std::istringstream in("{\"id\":1}\n{\"op\":\"ping\",\"id\":2}\n");
  std::vector<std::string> lines;
  // The explicit return type is needed: a lambda that only throws would otherwise return void and
  // not fit the handler's signature.
  qv_sotto::run_request_loop(
      in, settings, [](const json&, const json&) -> json { throw std::runtime_error("out of \xFFmemory"); },
      [&](const json& line) { lines.push_back(protocol::line_text(line)); });
  ASSERT_EQ(lines.size(), 2u);
  // The exception's message becomes the detail and the request keeps its id. The byte FF is not
  // valid UTF-8, so it comes out as the replacement character, EF BF BD.
  EXPECT_EQ(lines[0],
            "{\"detail\":\"out of \xEF\xBF\xBDmemory\",\"error\":\"transcription-failed\",\"id\":1}");
  EXPECT_EQ(lines[1], ping("2"));
}

}  // namespace
