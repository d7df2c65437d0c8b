// The dispatcher's names of streams, and text keys holding a NUL character.
#include "qv-speech/dispatcher.h"

#include <gtest/gtest.h>

#include "tests/qv-speech/speech-test-support.h"
#include "tests/support/temp-dir.h"

namespace {

using qv_speech::json;
using speechtest::cannotOpen;
using speechtest::withNul;

TEST(KeyText, NamesStreamsByTheTextOfTheirId) {
  // A number and its text share a key, so a stream opened with id 7 can be addressed as "7" or
  // 7.0. A fraction is kept, and true shares its key with 1.
  EXPECT_EQ(qv_speech::keyText(7), "7");
  EXPECT_EQ(qv_speech::keyText("7"), "7");
  EXPECT_EQ(qv_speech::keyText(7.0), "7");
  EXPECT_EQ(qv_speech::keyText(7.5), "7.5");
  EXPECT_EQ(qv_speech::keyText(-3), "-3");
  EXPECT_EQ(qv_speech::keyText(nullptr), "<null>");
  EXPECT_EQ(qv_speech::keyText(true), "1");
  // The members come out sorted by name, so the order in which a client writes them does not
  // matter.
  EXPECT_EQ(qv_speech::keyText(json{{"b", 1}, {"a", "x"}}), R"({"a":"x","b":1})");
}

TEST(TextKeys, ATextHoldingANulNamesNothingAndIsNeverCut) {
  qvtest::TempDir dir;
  // 32000 zero bytes are 16000 frames of 16 bits, one second of silence. The file is valid, so
  // cutting the path at the NUL would open it and give a transcription instead of an error.
  const std::string wav = dir.write("speech.wav", speechtest::wavFile(1, 1, 16000, 16, std::string(32000, '\0')));
  const std::string locale = withNul("en_US", "x");
  // Shared by the transcription, warm and stream requests; the locale must be echoed whole, with
  // its NUL.
  const json notInstalled = {{"id", 1}, {"error", "asset-not-installed"}, {"status", "unsupported"}, {"locale", locale}};
  struct Case {
    json request;
    json reply;
  };
  // One helper serves the cases in this order. The stream "s" opened by the last but one is still
  // open when the final chunk names "s" plus a NUL, so a cut name would find it.
  const std::vector<Case> cases = {
      // The file before the NUL exists; the path names none, as a missing file.
      {{{"id", 1}, {"audioPath", withNul(wav, ".txt")}}, cannotOpen(1, withNul(wav, ".txt"))},
      {{{"id", 1}, {"audioPath", wav + ".txt"}}, cannotOpen(1, wav + ".txt")},
      // A locale whose identifier holds a NUL is one that does not exist.
      {{{"id", 1}, {"op", "install"}, {"locale", locale}},
       {{"id", 1}, {"error", "asset-install-failed"}, {"detail", "no assets to install for " + locale + " (status unsupported)"}}},
      {{{"id", 1}, {"op", "status"}, {"locale", locale}},
       {{"id", 1}, {"locale", locale}, {"status", "unsupported"}, {"dictation", "unsupported"},
        {"transcriber", "unsupported"}, {"installed", json::array()}, {"supported", json::array()}}},
      {{{"id", 1}, {"pcm16", speechtest::silence(0.5)}, {"locale", locale}}, notInstalled},
      {{{"id", 1}, {"op", "warm"}, {"locale", locale}}, notInstalled},
      {{{"id", 1}, {"op", "stream"}, {"locale", locale}}, notInstalled},
      // Engines, operations and stream names are compared whole.
      {{{"id", 1}, {"pcm16", speechtest::silence(0.5)}, {"engine", withNul("transcriber", "")}},
       {{"id", 1}, {"text", ""}, {"segments", json::array()}, {"ms", 0}, {"engine", withNul("transcriber", "")},
        {"locale", "en_US"}}},
      {{{"id", 1}, {"op", withNul("ping", "")}}, {{"id", 1}, {"error", "unknown-op"}, {"op", withNul("ping", "")}}},
      {{{"id", "s"}, {"op", "stream"}}, {{"id", "s"}, {"stream", "open"}, {"sampleRate", 16000.0}, {"ms", 0}}},
      {{{"op", "chunk"}, {"stream", withNul("s", "")}, {"pcm16", speechtest::silence(0.1)}},
       {{"event", "error"}, {"error", "no-stream"}, {"stream", withNul("s", "")}}},
  };
  json script = speechtest::installedScript();
  // With nothing to download, the install case fails with a detail that repeats the full locale.
  script["install"] = {{"nothing", true}};
  speechtest::ScriptedHelper h(script);
  for (const Case& c : cases) EXPECT_EQ(h.serve(c.request), LINES(c.reply)) << c.request.dump();
}

}  // namespace
