/*
 * Checks the helper's building blocks one at a time, without a speech engine or a child process:
 * status names, engine choice, pcm16 decoding and conversion, transcript assembly, context words,
 * stream keys, result collection and printed seconds. Most tests are tables of inputs with the
 * exact output expected. The collector tests play both sides: the test thread delivers results
 * into a module while callbacks run on another thread. Their time comes from a manual clock, which
 * stands still until a test advances it, so a deadline passes exactly when the test says so.
 */
#include "qv-speech/glue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/qv-speech/speech-test-support.h"

namespace {

using qv_speech::AssetStatus;
using qv_speech::AudioFormat;
using qv_speech::json;
using qv_speech::ModuleKind;
using qv_speech::Piece;

TEST(AssetStatusName, NamesEveryStatus) {
  EXPECT_EQ(qv_speech::assetStatusName(AssetStatus::kUnsupported), "unsupported");
  EXPECT_EQ(qv_speech::assetStatusName(AssetStatus::kSupported), "supported");
  EXPECT_EQ(qv_speech::assetStatusName(AssetStatus::kDownloading), "downloading");
  EXPECT_EQ(qv_speech::assetStatusName(AssetStatus::kInstalled), "installed");
  // A value outside the enumeration still gets a name, so a status added later prints as "unknown"
  // instead of failing.
  EXPECT_EQ(qv_speech::assetStatusName(static_cast<AssetStatus>(42)), "unknown");
}

TEST(MakeTranscriberModule, OnlyTheExactEngineNameGivesTheSpeechTranscriber) {
  const qv_speech::Locale locale{"en_US"};
  EXPECT_EQ(qv_speech::makeTranscriberModule("transcriber", locale, true)->kind(), ModuleKind::kSpeechTranscriber);
  // The comparison is case-sensitive, and a name that does not match, the empty one included,
  // falls back to dictation instead of being refused.
  for (const char* engine : {"Transcriber", "dictation", "", "whisper"}) {
    const auto module = qv_speech::makeTranscriberModule(engine, locale, false);
    EXPECT_EQ(module->kind(), ModuleKind::kDictationTranscriber) << engine;
    EXPECT_TRUE(module->punctuation());
    EXPECT_FALSE(module->volatileResults());
  }
}

TEST(Pcm16Buffer, DecodesWholeFramesAndRefusesBadPayloads) {
  // 3 bytes, 1 channel: one frame, the odd byte is dropped.
  const auto buffer = qv_speech::pcm16Buffer(protocol::base64_encode({0x01, 0x02, 0x03}), 16000, 1);
  EXPECT_EQ(buffer.frameLength(), 1u);
  // Samples are little-endian: bytes 01 02 read as 0x0201.
  EXPECT_EQ(buffer.int16Data(0)[0], 0x0201);
  // Five samples at two channels are two whole frames; the fifth sample has no partner and is
  // dropped.
  const auto stereo = qv_speech::pcm16Buffer(speechtest::pcm16({1, 2, 3, 4, 5}), 44100, 2);
  EXPECT_EQ(stereo.frameLength(), 2u);
  EXPECT_EQ(stereo.format(), AudioFormat::int16(44100, 2));

  struct Case {
    std::string payload;
    double rate;
    std::int64_t channels;
    const char* error;
  };
  // "AAAA" decodes to three bytes, enough for one mono frame, so in those rows the format alone is
  // at fault. A channel count of 2^33 would become 0 if it were cut to 32 bits, so the range has
  // to be checked on the 64-bit value. Line breaks and spaces inside the base64 are refused, not
  // skipped.
  const std::vector<Case> cases = {
      {protocol::base64_encode({0x01}), 16000, 1, "pcm16 is empty"},
      {"", 16000, 1, "pcm16 is empty"},
      {"AAAA\nAAAA", 16000, 1, "pcm16 is not base64"},
      {"AA AA", 16000, 1, "pcm16 is not base64"},
      {"AAAA", 16000, 0, "bad pcm format"},
      {"AAAA", 16000, -1, "bad pcm format"},
      {"AAAA", 16000, std::int64_t{1} << 33, "bad pcm format"},
      {"AAAA", 0, 1, "bad pcm format"},
      {"AAAA", -8000, 1, "bad pcm format"},
  };
  for (const Case& c : cases) {
    // Caught by hand because the error's text is compared too; ADD_FAILURE records a missing error
    // and lets the remaining rows run.
    try {
      qv_speech::pcm16Buffer(c.payload, c.rate, c.channels);
      ADD_FAILURE() << "no error for " << c.payload;
    } catch (const qv_speech::HelperError& error) {
      EXPECT_EQ(error.description(), c.error) << c.payload << " " << c.channels;
    }
  }
}

TEST(ConvertBuffer, ReturnsTheSameFormatAsItIsAndSizesTheOutputFromTheRates) {
  auto buffer = qv_speech::pcm16Buffer(speechtest::silence(1.0), 16000, 1);
  // Kept to show below that the samples stay at the same address, so nothing was copied.
  const std::uint8_t* before = buffer.data(0);
  auto same = qv_speech::convertBuffer(std::move(buffer), AudioFormat::int16(16000, 1));
  EXPECT_EQ(same.data(0), before);  // moved through, no converter

  auto up = qv_speech::convertBuffer(std::move(same), AudioFormat::int16(48000, 1));
  // 16000 frames at 16 kHz become 16000 * 48000 / 16000 = 48000 frames, plus 64 spare. The
  // capacity is exact, while the length may differ a little with what the resampler gives out.
  EXPECT_EQ(up.frameCapacity(), 48064u);
  EXPECT_NEAR(up.frameLength(), 48000.0, 64.0);

  // 20000 frames at 1 Hz would be 320 million frames at 16 kHz: more than four hours.
  EXPECT_THROW(qv_speech::convertBuffer(qv_speech::pcm16Buffer(speechtest::silence(20000, 1), 1, 1),
                                        AudioFormat::int16(16000, 1)),
               qv_speech::HelperError);

  // Rate and channel count change in one call: 22050 stereo frames become about 8000 mono ones.
  auto down = qv_speech::convertBuffer(qv_speech::pcm16Buffer(speechtest::silence(0.5, 44100, 2), 44100, 2),
                                       AudioFormat::int16(16000, 1));
  EXPECT_EQ(down.format(), AudioFormat::int16(16000, 1));
  EXPECT_NEAR(down.frameLength(), 8000.0, 64.0);
}

TEST(AssembleTranscript, FollowsTheFinalsOrTheVolatileText) {
  struct Case {
    std::vector<Piece> finals;
    std::string volatileText;
    std::string text;
    json segments;
  };
  // Without finals the volatile text becomes a single segment at time 0. Spaces and tabs alone
  // give no segment, yet a lone newline gives one with empty text. With finals the volatile text
  // is ignored, and an empty final keeps its segment but adds no second space to the text. Times
  // are rounded to milliseconds with halves going away from zero (1.2345 to 1.235, -0.0005 to
  // -0.001), and an end before its start is passed through.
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

TEST(ContextualWords, TakesWordsOrCutsThePrompt) {
  struct Case {
    json request;
    std::vector<std::string> words;
  };
  // A non-empty list of strings wins over the prompt and is taken as it is, with spaces and
  // duplicates kept. An empty list, or one holding a non-string, falls back to the prompt, which
  // is cut at commas, trimmed and rid of empty parts. A "\r\n" does not cut. A prompt that is not
  // a string gives no words.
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

// 7, "7" and 7.0 give the same key, so a host may open a stream with one form and address it with
// another. The mapping is not one-to-one across types: true shares its key with 1. Objects print
// compactly with sorted keys.
TEST(KeyText, NamesStreamsByTheTextOfTheirId) {
  EXPECT_EQ(qv_speech::keyText(7), "7");
  EXPECT_EQ(qv_speech::keyText("7"), "7");
  EXPECT_EQ(qv_speech::keyText(7.0), "7");
  EXPECT_EQ(qv_speech::keyText(7.5), "7.5");
  EXPECT_EQ(qv_speech::keyText(-3), "-3");
  EXPECT_EQ(qv_speech::keyText(nullptr), "<null>");
  EXPECT_EQ(qv_speech::keyText(true), "1");
  EXPECT_EQ(qv_speech::keyText(json{{"b", 1}, {"a", "x"}}), R"({"a":"x","b":1})");
}

TEST(ResultCollector, DeliversInOrderAndNothingAfterCancel) {
  const auto module = qv_speech::makeTranscriberModule("transcriber", {"en_US"}, true);
  std::vector<std::string> seen;
  // The callback runs on the collector's side, not in deliver(), so the list it fills is guarded.
  std::mutex mutex;
  auto collector = qv_speech::startResultCollector(module, [&](const Piece& piece) {
    std::lock_guard<std::mutex> hold(mutex);
    seen.push_back(piece.text);
  });
  module->results().deliver({"a", 0, 1, false, 0});
  module->results().deliver({"b", 0, 1, true, 1});
  module->results().end();
  qv_speech::ManualClock clock;
  // The manual clock does not move here, so this returns because the sequence ended, not because
  // the deadline passed.
  collector->await(clock, 30000);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));

  const auto failing = qv_speech::makeTranscriberModule("dictation", {"en_US"}, true);
  auto second = qv_speech::startResultCollector(failing, [](const Piece&) {});
  failing->results().fail("broken");
  EXPECT_THROW(second->await(clock, 30000), qv_speech::HelperError);

  // A sequence that never ends is given up after the deadline.
  const auto silent = qv_speech::makeTranscriberModule("dictation", {"en_US"}, true);
  auto third = qv_speech::startResultCollector(silent, [](const Piece&) { ADD_FAILURE(); });
  // await() blocks the test thread, so another thread has to move the clock. It first waits until
  // someone sleeps towards the 30000 ms mark; advancing earlier would let the deadline be counted
  // from the later time.
  std::thread mover([&] {
    if (clock.waitForSleepers({clock.elapsedMs() + 30000})) clock.advance(30000);
  });
  EXPECT_THROW(third->await(clock, 30000), qv_speech::HelperError);
  mover.join();
  // After this the late piece below must not reach the callback, which would record a failure.
  third->cancel();
  silent->results().deliver({"late", 0, 1, true, 1});
}

// The deadline covers a sequence that does not end, not a callback that is slow. The callback is
// held until the deadline has long passed, and await() must still return normally once it is let
// go.
TEST(ResultCollector, AwaitsSlowCallbacksOnceTheSequenceHasEnded) {
  const auto module = qv_speech::makeTranscriberModule("transcriber", {"en_US"}, true);
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false, waiting = false;
  auto collector = qv_speech::startResultCollector(module, [&](const Piece&) {
    std::unique_lock<std::mutex> hold(mutex);
    waiting = true;
    changed.notify_all();
    changed.wait(hold, [&] { return open; });
  });
  module->results().deliver({"a", 0, 1, true, 1});
  module->results().end();
  qv_speech::ManualClock clock;
  std::thread awaiting([&] { EXPECT_NO_THROW(collector->await(clock, 30000)); });
  {
    std::unique_lock<std::mutex> hold(mutex);
    // Makes sure the callback is really stuck before time moves. The 30 seconds are real time and
    // merely keep a broken run from hanging.
    ASSERT_TRUE(changed.wait_for(hold, std::chrono::seconds(30), [&] { return waiting; }));
  }
  ASSERT_TRUE(clock.waitForSleeps(1));
  // Twice the 30000 ms deadline, with the end already delivered and the callback still blocked.
  clock.advance(60000);
  {
    std::lock_guard<std::mutex> hold(mutex);
    open = true;
    changed.notify_all();
  }
  awaiting.join();
}

TEST(SecondsText, PrintsSecondsAsTheDebugLinesShowThem) {
  const struct {
    double seconds;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},       {1.5, "1.5"},           {10.0, "10.0"},   {20.0, "20.0"},
      {100000.0, "100000.0"}, {123456.789, "123456.789"}, {0.1, "0.1"},     {0.03, "0.03"},
      {0.0001, "0.0001"}, {0.00001, "1e-05"},     {1.5e-7, "1.5e-07"}, {1e17, "1e+17"},
      {-2.5, "-2.5"},     {1.0 / 3.0, "0.3333333333333333"}, {9007199254740992.0, "9007199254740992.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(qv_speech::secondsText(c.seconds), c.text) << c.seconds;
}

}  // namespace
