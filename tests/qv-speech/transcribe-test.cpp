/*
 * Sends whole transcription requests to a helper whose speech engine plays back a JSON script, and
 * compares the JSON lines that come back. A script says which assets are installed, which results
 * appear after how much audio, and which step fails; the helper is built from it, then serve()
 * passes one request and collects the lines. The last line is the reply or the error, and partial
 * texts or install states come before it. The clock is moved by hand, so "ms" has an exact
 * expected value.
 */
#include <gtest/gtest.h>

#include <thread>

#include "tests/qv-speech/speech-test-support.h"
#include "tests/support/temp-dir.h"

namespace {

using qv_speech::json;
using speechtest::ScriptedHelper;

// Two utterances: volatile and final results after 0.5 s and 1 s of audio, one more at
// finalisation.
json spokenScript() {
  json script = speechtest::installedScript();
  script["results"] = {{{"text", "hel"}, {"start", 0.0}, {"end", 0.4}, {"final", false}, {"at", 0.5}},
                       {{"text", " hello "}, {"start", 0.0}, {"end", 0.8}, {"final", true}, {"at", 1.0}},
                       {{"text", "world"}, {"start", 1.2}, {"end", 1.6}, {"final", false}},
                       {{"text", "world"}, {"start", 1.2}, {"end", 1.7}, {"final", true}}};
  return script;
}

// Two seconds of audio pass both "at" marks, so four partials precede the reply. The double blank
// in "hello  world" is exact: the final " hello " keeps its trailing blank beside the separator,
// while the reply's text and segments use trimmed pieces.
TEST(Transcribe, WritesPartialsBeforeTheReply) {
  ScriptedHelper h(spokenScript());
  const auto lines = h.serve({{"id", 3}, {"pcm16", speechtest::silence(2.0)}});
  EXPECT_EQ(lines, LINES({{"id", 3}, {"partial", "hel"}}, {{"id", 3}, {"partial", "hello"}},
                         {{"id", 3}, {"partial", "hello  world"}}, {{"id", 3}, {"partial", "hello  world"}},
                         {{"id", 3},
                          {"text", "hello world"},
                          {"segments", {{{"t0", 0.0}, {"t1", 0.8}, {"text", "hello"}}, {{"t0", 1.2}, {"t1", 1.7}, {"text", "world"}}}},
                          {"ms", 0},
                          {"engine", "transcriber"},
                          {"locale", "en_US"}}));
}

// Five lines are four partials and the reply; one line is the reply alone. A boolean "stream"
// decides whatever the mode says, and without it "meeting" turns partials off. Values of the wrong
// type count as absent: mode 5 with stream "yes" behaves like neither key.
TEST(Transcribe, PartialsFollowModeAndStream) {
  struct Case {
    json keys;
    bool partials;
  };
  const std::vector<Case> cases = {
      {json::object(), true},
      {{{"mode", "meeting"}}, false},
      {{{"mode", "meeting"}, {"stream", true}}, true},
      {{{"mode", "dictation"}, {"stream", false}}, false},
      {{{"mode", 5}, {"stream", "yes"}}, true},
  };
  for (const Case& c : cases) {
    ScriptedHelper h(spokenScript());
    json request = c.keys;
    request["id"] = 1;
    request["pcm16"] = speechtest::silence(2.0);
    const auto lines = h.serve(request);
    EXPECT_EQ(lines.size(), c.partials ? 5u : 1u) << c.keys.dump();
    EXPECT_EQ(lines.back()["text"], "hello world");
  }
}

TEST(Transcribe, ConvertsThePayloadToTheAnalyzerFormat) {
  ScriptedHelper h(spokenScript());
  // 44.1 kHz stereo becomes 2 s at 16 kHz: every scripted result is reached.
  const auto lines = h.serve({{"id", 1}, {"stream", false}, {"pcm16", speechtest::silence(2.0, 44100, 2)},
                              {"sampleRate", 44100}, {"channels", 2}, {"engine", "whisper"}});
  EXPECT_EQ(lines.back()["text"], "hello world");
  EXPECT_EQ(lines.back()["engine"], "whisper");
}

TEST(Transcribe, ReadsAWholeFloatChannelCountAsThatCount) {
  // One second of 16 kHz stereo: read as mono it lasts two seconds and reaches "late".
  json script = speechtest::installedScript();
  script["results"] = {{{"text", "late"}, {"final", true}, {"at", 1.5}}, {{"text", "end"}, {"final", true}}};
  struct Case {
    json channels;
    json reply;  // the text, or the error line
  };
  // The string "2" is not a number and falls back to one channel: 32000 samples then last 2 s,
  // hence "late end". Numbers are not rounded or wrapped: 1.5 is refused, and so is 4294967296,
  // which would become 0 in 32 bits.
  const std::vector<Case> cases = {
      {2, "end"},
      {2.0, "end"},
      {"2", "late end"},
      {1.5, {{"id", 1}, {"error", "transcription-failed"}, {"detail", "bad pcm format"}}},
      // Counts that no format holds, and numbers that no 64-bit integer holds.
      {-1, {{"id", 1}, {"error", "transcription-failed"}, {"detail", "bad pcm format"}}},
      {json::parse("4294967296"), {{"id", 1}, {"error", "transcription-failed"}, {"detail", "bad pcm format"}}},
      {json::parse("18446744073709551615"), {{"id", 1}, {"error", "transcription-failed"}, {"detail", "bad pcm format"}}},
      {1e300, {{"id", 1}, {"error", "transcription-failed"}, {"detail", "bad pcm format"}}},
  };
  for (const Case& c : cases) {
    ScriptedHelper h(script);
    const auto lines = h.serve({{"id", 1}, {"stream", false}, {"pcm16", speechtest::silence(1.0, 16000, 2)}, {"channels", c.channels}});
    ASSERT_EQ(lines.size(), 1u) << c.channels.dump();
    EXPECT_EQ(c.reply.is_object() ? lines[0] : lines[0]["text"], c.reply) << c.channels.dump();
  }
}

// Zero and negative rates fail the format check; extreme positive ones pass it and fail later,
// when a converter is sought. At 1 Hz the 16000 frames last 16000 s, or 256 million frames at 16
// kHz, and the output buffer is refused.
TEST(Transcribe, RatesThatNoConverterTakesAreRefused) {
  struct Case {
    json rate;
    std::string detail;
  };
  const auto noConverter = [](const std::string& rate) {
    return "no converter 1 ch, " + rate + " Hz, Int16, interleaved -> 1 ch, 16000 Hz, Int16, interleaved";
  };
  const std::vector<Case> cases = {
      {0, "bad pcm format"},
      {-1, "bad pcm format"},
      {-1e300, "bad pcm format"},
      {1e300, noConverter("1e+300")},
      {1e-300, noConverter("1e-300")},
      {json::parse("4294967296"), noConverter("4.29497e+09")},
      // A payload that would become more than four hours at 16 kHz.
      {1, "no output buffer"},
  };
  for (const Case& c : cases) {
    ScriptedHelper h(spokenScript());
    EXPECT_EQ(h.serve({{"id", 1}, {"pcm16", speechtest::silence(1.0)}, {"sampleRate", c.rate}}),
              LINES({{"id", 1}, {"error", "transcription-failed"}, {"detail", c.detail}}))
        << c.rate;
  }
}

TEST(Transcribe, ReadsAudioFiles) {
  qvtest::TempDir dir;
  // A WAV header with one second of 16 kHz mono silence.
  std::string wav = "RIFF";
  // Appends the lowest n bytes of v, least significant first, as WAV fields are stored: 16000
  // (0x3E80) in four bytes gives 80 3E 00 00.
  const auto le = [&](std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) wav += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  // The size field counts what follows it: 4 bytes of "WAVE", 24 of format chunk, 8 of data
  // header, then the samples.
  le(36 + 32000, 4);
  wav += "WAVEfmt ";
  le(16, 4); le(1, 2); le(1, 2); le(16000, 4); le(32000, 4); le(2, 2); le(16, 2);
  wav += "data";
  le(32000, 4);
  wav += std::string(32000, '\0');
  const std::string path = dir.write("one second.wav", wav);
  ScriptedHelper h(spokenScript());
  const auto lines = h.serve({{"id", 1}, {"stream", false}, {"audioPath", path}});
  // The first utterance is reached by the audio, the last two come at finalisation.
  EXPECT_EQ(lines.back()["text"], "hello world");

  // The same helper goes on serving after each failure. Partials are left on here, so a single
  // line means that no result was reported first.
  const auto missing = h.serve({{"id", 2}, {"audioPath", dir.file("none.wav")}});
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0]["error"], "transcription-failed");
  EXPECT_NE(missing[0]["detail"].get<std::string>().find("No such file"), std::string::npos);
  const auto notWav = h.serve({{"id", 3}, {"audioPath", dir.write("x.wav", "not audio")}});
  EXPECT_EQ(notWav.at(0)["error"], "transcription-failed");
  const auto folder = h.serve({{"id", 4}, {"audioPath", dir.path()}});
  EXPECT_EQ(folder.at(0)["detail"], "The file \"" + dir.path() + "\" couldn't be opened: it is not a regular file");

  // 64 KiB claiming 2 Hz would become more than four hours at 16 kHz: refused before
  // anything that size is made.
  std::string slow = wav;
  // The rate sits at offset 24 of the 44-byte header and the data size at 40. The explicit length
  // keeps the zero bytes, which would otherwise end the string. 65536 bytes are 32768 frames, and
  // at 2 Hz those last 16384 s.
  slow.replace(24, 4, std::string("\x02\0\0\0", 4));
  slow.resize(44 + 65536, '\0');
  slow.replace(40, 4, std::string("\0\0\x01\0", 4));
  const auto tooLong = h.serve({{"id", 5}, {"audioPath", dir.write("slow.wav", slow)}});
  ASSERT_EQ(tooLong.size(), 1u);
  EXPECT_EQ(tooLong[0], (json{{"id", 5}, {"error", "transcription-failed"}, {"detail", "no output buffer"}}));
}

// The cases also pin which check comes first: the failed install and the refused context are
// reported although those requests carry no audio. The context is set only when there are words
// for it, so the same script without a prompt gets as far as the missing audio.
TEST(Transcribe, AnswersEveryFailureWithItsOwnError) {
  const json installed = speechtest::installedScript();
  json supported = {{"assets", {{"en_US", {{"transcriber", "supported"}}}}}};
  json contextError = installed;
  contextError["errors"] = {{"context", "bad words"}};
  json finalizeError = installed;
  finalizeError["errors"] = {{"finalize", "gave up"}};
  json resultsError = installed;
  resultsError["errors"] = {{"results", "results broke"}};
  json failedInstall = supported;
  failedInstall["install"] = {{"error", "no network"}};
  struct Case {
    json script;
    json request;
    json reply;
  };
  const std::vector<Case> cases = {
      {installed, {{"id", 1}}, {{"id", 1}, {"error", "transcription-failed"}, {"detail", "request needs audioPath or pcm16"}}},
      {supported, {{"id", 1}, {"pcm16", "AAAA"}}, {{"id", 1}, {"error", "asset-not-installed"}, {"status", "supported"}, {"locale", "en_US"}}},
      {json::object(), {{"id", 1}, {"autoInstall", true}, {"locale", "xx"}}, {{"id", 1}, {"error", "asset-not-installed"}, {"status", "unsupported"}, {"locale", "xx"}}},
      {failedInstall, {{"id", 1}, {"autoInstall", true}}, {{"id", 1}, {"error", "asset-install-failed"}, {"detail", "no network"}}},
      {contextError, {{"id", 1}, {"prompt", "a"}}, {{"id", 1}, {"error", "context-failed"}, {"detail", "bad words"}}},
      {contextError, {{"id", 1}}, {{"id", 1}, {"error", "transcription-failed"}, {"detail", "request needs audioPath or pcm16"}}},
      {installed, {{"id", 1}, {"pcm16", "A A"}}, {{"id", 1}, {"error", "transcription-failed"}, {"detail", "pcm16 is not base64"}}},
      {installed, {{"id", 1}, {"pcm16", "AAAA"}, {"channels", 0}}, {{"id", 1}, {"error", "transcription-failed"}, {"detail", "bad pcm format"}}},
      {finalizeError, {{"id", 1}, {"pcm16", "AAAA"}}, {{"id", 1}, {"error", "transcription-failed"}, {"detail", "gave up"}}},
      {resultsError, {{"id", 1}, {"pcm16", "AAAA"}}, {{"id", 1}, {"error", "transcription-failed"}, {"detail", "results broke"}}},
  };
  for (const Case& c : cases) {
    ScriptedHelper h(c.script);
    const auto lines = h.serve(c.request);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.reply) << c.request.dump();
  }
}

// Without scripted results the transcript is empty but still a success. The line count is a
// minimum, because install progress may add lines before the "installed" one.
TEST(Transcribe, AutoInstallsSupportedAssetsWithThisRequestsId) {
  ScriptedHelper h({{"assets", {{"en_US", {{"transcriber", "supported"}}}}}, {"install", {{"progress", {1.0}}}}});
  const auto lines = h.serve({{"id", "t"}, {"autoInstall", true}, {"stream", false}, {"pcm16", "AAAA"}});
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2]["state"], "installed");
  EXPECT_EQ(lines[lines.size() - 2]["id"], "t");
  EXPECT_EQ(lines.back()["text"], "");
  EXPECT_EQ(lines.back()["segments"], json::array());
}

// The script still holds final results, but without the end of the sequence they are not sent as a
// transcript; the wait runs out on the manual clock and an error is the only line.
TEST(Transcribe, AResultSequenceThatNeverEndsIsAnswered) {
  json script = spokenScript();
  script["resultsNeverEnd"] = true;
  ScriptedHelper h(script);
  const auto lines = h.serveAdvancing({{"id", 1}, {"stream", false}, {"pcm16", "AAAA"}}, 30000);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["error"], "transcription-failed");
  EXPECT_EQ(lines[0]["detail"], "the speech analyzer did not report the end of its results");
}

// The clock jumps 60000, twice what the missing end of results is given above, and still the
// transcript must arrive: time spent blocked on the host is not held against the analysis.
TEST(Transcribe, AHostThatReadsSlowlyStillGetsTheTranscript) {
  ScriptedHelper h(spokenScript());
  h.sink.closeGate();
  std::thread request([&] { h.helper.dispatch({{"id", 1}, {"pcm16", speechtest::silence(2.0)}}); });
  ASSERT_TRUE(h.sink.waitForBlockedWriter());
  // The analysis has finished and its end is awaited; the host reads nothing for a minute.
  ASSERT_TRUE(h.clock.waitForSleeps(1));
  h.clock.advance(60000);
  // Opened before the join, since the request thread cannot finish while its writes are held back.
  h.sink.openGate();
  request.join();
  const auto lines = h.sink.lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines.back()["text"], "hello world");
  EXPECT_EQ(lines.back()["ms"], 60000);
}

}  // namespace
