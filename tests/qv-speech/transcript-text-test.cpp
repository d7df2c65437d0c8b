// The reply text and segments, and the contextual words of a request.
#include "qv-speech/transcript-text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/qv-speech/speech-test-support.h"

namespace {

using qv_speech::Piece;
using qv_speech::json;

// Finals win over volatile text, which otherwise becomes one segment at time 0. Volatile text of
// blanks and tabs gives no segment, but a lone newline gives one with empty text. An empty final
// keeps its segment and adds no extra blank to the text. Times round to milliseconds, halves away
// from zero: 1.2345 becomes 1.235 and -0.0005 becomes -0.001.
TEST(AssembleTranscript, FollowsTheFinalsOrTheVolatileText) {
  struct Case {
    std::vector<Piece> finals;
    std::string volatileText;
    std::string text;
    json segments;
  };
  const std::vector<Case> cases = {
      {{}, "  \t ", "", json::array()},
      {{}, "\n", "", json::array({{{"t0", 0.0}, {"t1", 0.0}, {"text", ""}}})},
      {{}, " hello there\n", "hello there", json::array({{{"t0", 0.0}, {"t1", 0.0}, {"text", "hello there"}}})},
      {{{" a", 0.0, 1.0, true}, {"", 1.0, 1.5, true}, {"b ", 1.5, 2.0, true}},
       "ignored",
       "a b",
       json::array({{{"t0", 0.0}, {"t1", 1.0}, {"text", "a"}},
                    {{"t0", 1.0}, {"t1", 1.5}, {"text", ""}},
                    {{"t0", 1.5}, {"t1", 2.0}, {"text", "b"}}})},
      {{{"x", 1.2345, 0.0005, true}, {"y", -0.0005, 2.0, true}},
       "",
       "x y",
       json::array({{{"t0", 1.235}, {"t1", 0.001}, {"text", "x"}}, {{"t0", -0.001}, {"t1", 2.0}, {"text", "y"}}})},
  };
  for (const Case& c : cases) {
    const auto transcript = qv_speech::assembleTranscript(c.finals, c.volatileText);
    EXPECT_EQ(transcript.text, c.text);
    EXPECT_EQ(transcript.segments, c.segments) << transcript.segments.dump();
  }
}

// A non-empty "words" array of strings is taken unchanged, duplicates included; an empty one, or
// one with a non-string, falls back to the prompt. The prompt is cut at commas and newlines,
// trimmed, and empty parts vanish, but "\r\n" does not cut.
TEST(ContextualWords, TakesWordsOrCutsThePrompt) {
  struct Case {
    json request;
    std::vector<std::string> words;
  };
  const std::vector<Case> cases = {
      {{{"words", {" a ", "b", "b"}}, {"prompt", "x"}}, {" a ", "b", "b"}},
      {{{"words", json::array()}, {"prompt", "alpha, beta,,\ngamma "}}, {"alpha", "beta", "gamma"}},
      {{{"words", {"a", 1}}, {"prompt", "p"}}, {"p"}},
      {{{"prompt", "one\r\ntwo"}}, {"one\r\ntwo"}},
      {{{"prompt", " \t, ,"}}, {}},
      {{{"prompt", 5}}, {}},
      {json::object(), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(qv_speech::contextualWords(c.request), c.words) << c.request.dump();
}

}  // namespace
