/*
 * Drives streaming sessions from opening through chunks to end or cancel by handing JSON requests
 * to a helper in the same process and comparing the lines it writes. Each test builds its own
 * ScriptedHelper, whose script decides the results, whose manual clock decides the times and whose
 * sink records the lines. Partials and closing replies can arrive after serve() has returned, so
 * tests wait on the sink or call waitForTasks() before reading them. Closing the sink's gate holds
 * partials back, which keeps a session in its finishing state for as long as a test needs.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/qv-speech/speech-test-support.h"

namespace {

using qv_speech::json;
using speechtest::ScriptedHelper;

json streamScript() {
  json script = speechtest::installedScript();
  script["results"] = {{{"text", "one"}, {"start", 0.0}, {"end", 0.1}, {"final", false}, {"at", 0.1}},
                       {{"text", "one"}, {"start", 0.0}, {"end", 0.2}, {"final", true}, {"at", 0.2}},
                       {{"text", "two"}, {"start", 0.3}, {"end", 0.4}, {"final", true}}};
  return script;
}

// The payload is silence because the script, not the sound, decides the text. The default of 0.1 s
// is 1600 samples, just enough to release the first result of streamScript(). The id may be a
// number or a string.
json chunk(const json& stream, double seconds = 0.1) { return {{"op", "chunk"}, {"stream", stream}, {"pcm16", speechtest::silence(seconds)}}; }

TEST(Stream, OpensFeedsAndEndsWithTheWholeTranscript) {
  ScriptedHelper h(streamScript());
  EXPECT_EQ(h.serve({{"id", 7}, {"op", "stream"}}),
            LINES({{"id", 7}, {"stream", "open"}, {"sampleRate", 16000.0}, {"ms", 0}}));
  h.serve(chunk(7));
  // The partial is written by another thread, so what serve() returns for a chunk cannot be relied
  // on; the count includes the opening line.
  ASSERT_TRUE(h.sink.waitFor(2));
  EXPECT_EQ(h.sink.lines()[1], (json{{"id", 7}, {"partial", "one"}}));
  h.serve(chunk("7"));  // the same stream by the text of its id
  ASSERT_TRUE(h.sink.waitFor(3));
  // Moving the clock before the end separates the two times of the reply: "totalMs" runs from the
  // opening and gives 250, "ms" runs from the end request and gives 0.
  h.clock.advance(250);
  // The closing reply carries the id of the opening, 7, and not the one sent with "end".
  h.serve({{"op", "end"}, {"stream", 7}, {"id", "ignored"}});
  h.helper.waitForTasks();
  const auto lines = h.sink.lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2], (json{{"id", 7}, {"partial", "one"}}));
  EXPECT_EQ(lines[3], (json{{"id", 7}, {"partial", "one two"}}));
  // Segments hold final results only, so the first "one" leaves none. "seconds" counts the audio
  // fed, two chunks of 0.1 s, although the last result claims to reach 0.4.
  EXPECT_EQ(lines[4], (json{{"id", 7},
                            {"text", "one two"},
                            {"segments", {{{"t0", 0.0}, {"t1", 0.2}, {"text", "one"}}, {{"t0", 0.3}, {"t1", 0.4}, {"text", "two"}}}},
                            {"ms", 0},
                            {"totalMs", 250},
                            {"seconds", 0.2},
                            {"chunks", 2},
                            {"engine", "transcriber"},
                            {"locale", "en_US"}}));
  EXPECT_EQ(h.helper.openStreams(), 0u);
}

TEST(Stream, CountsSecondsInTheAnalyzerFormat) {
  ScriptedHelper h(speechtest::installedScript());
  h.serve({{"id", "s"}, {"op", "stream"}, {"sampleRate", 48000}, {"channels", 2}, {"engine", "dictation"}});
  // Each chunk holds 96000 samples. Counted as 16 kHz mono that would be 6 s; after conversion
  // from 48 kHz stereo it is 1 s, so three chunks give 3.0.
  for (int i = 0; i < 3; ++i) h.serve({{"op", "chunk"}, {"stream", "s"}, {"pcm16", speechtest::silence(1.0, 48000, 2)}});
  h.serve({{"op", "end"}, {"stream", "s"}});
  h.helper.waitForTasks();
  const json reply = h.sink.lines().back();
  EXPECT_EQ(reply["seconds"], 3.0);
  EXPECT_EQ(reply["chunks"], 3);
  EXPECT_EQ(reply["engine"], "dictation");
  EXPECT_EQ(reply["text"], "");
  // A stream without results still has both fields, an empty text and an empty array, so a host
  // need not test for them.
  EXPECT_EQ(reply["segments"], json::array());
}

TEST(Stream, ReadsAWholeFloatChannelCountAsThatCount) {
  // One second of 16 kHz stereo; a channel count that counts as absent reads it as two
  // seconds of mono.
  struct Case {
    json channels;
    json reply;  // the "seconds" of the end reply, or the error line of the opening
  };
  // Text and booleans count as absent, while fractions, negative numbers and numbers too large for
  // a count are refused. 4294967296 is 2^32 and would become 0 if cut to 32 bits;
  // 18446744073709551615 would become -1. json::parse keeps "2e0" a float.
  const std::vector<Case> cases = {
      {2, 1.0},
      {2.0, 1.0},
      {json::parse("2e0"), 1.0},
      {"2", 2.0},
      {true, 2.0},
      {1.5, {{"id", 1}, {"error", "transcription-failed"}, {"detail", "bad pcm format"}}},
      {-2.0, {{"id", 1}, {"error", "transcription-failed"}, {"detail", "bad pcm format"}}},
      {json::parse("4294967296"), {{"id", 1}, {"error", "transcription-failed"}, {"detail", "bad pcm format"}}},
      {json::parse("18446744073709551615"), {{"id", 1}, {"error", "transcription-failed"}, {"detail", "bad pcm format"}}},
      {1e300, {{"id", 1}, {"error", "transcription-failed"}, {"detail", "bad pcm format"}}},
  };
  for (const Case& c : cases) {
    ScriptedHelper h(speechtest::installedScript());
    const auto opened = h.serve({{"id", 1}, {"op", "stream"}, {"channels", c.channels}});
    // An object marks a case refused at opening. There is no session then, so the chunk and the
    // end are skipped.
    if (c.reply.is_object()) {
      EXPECT_EQ(opened, LINES(c.reply)) << c.channels.dump();
      continue;
    }
    h.serve({{"op", "chunk"}, {"stream", 1}, {"pcm16", speechtest::silence(1.0, 16000, 2)}});
    h.serve({{"op", "end"}, {"stream", 1}});
    h.helper.waitForTasks();
    EXPECT_EQ(h.sink.lines().back()["seconds"], c.reply) << c.channels.dump();
  }
}

TEST(Stream, RefusesASecondStreamOfTheSameIdUntilTheFirstHasEnded) {
  ScriptedHelper h(speechtest::installedScript());
  h.serve({{"id", 7}, {"op", "stream"}});
  // Streams are keyed by the text of their id, so 7 and "7" collide. The refusal still returns the
  // id in the type it was sent.
  EXPECT_EQ(h.serve({{"id", "7"}, {"op", "stream"}}),
            LINES({{"id", "7"}, {"error", "busy"}, {"detail", "stream 7 is already open"}}));
  h.serve({{"op", "end"}, {"stream", 7}});
  // Reusable at once, while the first session may still be finishing.
  const auto reopened = h.serve({{"id", 7}, {"op", "stream"}});
  // The end reply of the first session may land among the lines of this request, so the opening is
  // searched for and not expected alone.
  EXPECT_TRUE(std::any_of(reopened.begin(), reopened.end(), [](const json& line) { return line.value("stream", "") == "open"; }));
  EXPECT_EQ(h.helper.openStreams(), 1u);
}

TEST(Stream, AtMostFourStreamsAreOpenOrFinishingAtOnce) {
  ScriptedHelper h(streamScript());
  const auto opens = [&](int id) {
    const auto lines = h.serve({{"id", id}, {"op", "stream"}});
    // Demands exactly one line, so it may be called only when no other session can write in
    // between.
    return lines.size() == 1 && lines[0].value("stream", "") == "open";
  };
  const json full = {{"error", "busy"}, {"detail", "at most 4 streams may be open or finishing at once"}};
  const auto refused = [&](int id) {
    json line = full;
    line["id"] = id;
    return h.serve({{"id", id}, {"op", "stream"}}) == LINES(line);
  };
  for (int id = 0; id < 4; ++id) EXPECT_TRUE(opens(id)) << id;
  EXPECT_TRUE(refused(4));
  // The id is checked before the limit: with all four places taken, a duplicate is still told that
  // its stream is open.
  EXPECT_EQ(h.serve({{"id", 3}, {"op", "stream"}}),
            LINES({{"id", 3}, {"error", "busy"}, {"detail", "stream 3 is already open"}}));
  // A session that has received "end" counts until its reply...
  h.sink.closeGate();
  // 0.2 s releases the first two results at once. The partial then hangs at the closed gate, so
  // the session cannot complete and stays in its finishing state.
  h.serve(chunk(0, 0.2));
  ASSERT_TRUE(h.sink.waitForBlockedWriter());
  h.serve({{"op", "end"}, {"stream", 0}});
  // Three open sessions and one finishing make four. The refusal itself passes the closed gate
  // because only partials are held.
  EXPECT_TRUE(refused(5));
  h.sink.openGate();
  // ...and not a moment longer: a host that opens on seeing the reply is served.
  ASSERT_TRUE(h.sink.waitUntil([](const json& line) { return line["id"] == 0 && line.contains("totalMs"); }));
  EXPECT_TRUE(opens(6));
  h.serve({{"op", "cancel"}, {"stream", 1}});
  ASSERT_TRUE(h.sink.waitUntil([](const json& line) { return line["id"] == 1 && line.value("error", "") == "cancelled"; }));
  // Stream 1 has given up its place with its cancelled line. Streams 2, 3, 6 and 7 now fill the
  // limit, so the next opening is refused.
  EXPECT_TRUE(opens(7));
  EXPECT_TRUE(refused(8));
  EXPECT_EQ(h.helper.openStreams(), 4u);
}

TEST(Stream, ChunksEndsAndCancelsForNoOpenStreamAreErrorEvents) {
  ScriptedHelper h(speechtest::installedScript());
  // With no session to answer for, the reply is an event without an id. It names the stream as
  // text, so 1 becomes "1" and an absent stream becomes an empty string.
  EXPECT_EQ(h.serve(chunk(1)), LINES({{"event", "error"}, {"error", "no-stream"}, {"stream", "1"}}));
  EXPECT_EQ(h.serve({{"op", "chunk"}}), LINES({{"event", "error"}, {"error", "no-stream"}, {"stream", ""}}));
  EXPECT_EQ(h.serve({{"op", "end"}}), LINES({{"event", "error"}, {"error", "no-stream"}, {"stream", ""}}));
  EXPECT_EQ(h.serve({{"op", "cancel"}, {"stream", "x"}}), LINES({{"event", "error"}, {"error", "no-stream"}, {"stream", "x"}}));
  h.serve({{"id", 1}, {"op", "stream"}});
  h.serve({{"op", "cancel"}, {"stream", 1}});
  // Lets the cancelled line out first; otherwise it could slip into the lines compared below.
  h.helper.waitForTasks();
  EXPECT_EQ(h.serve(chunk(1)), LINES({{"event", "error"}, {"error", "no-stream"}, {"stream", "1"}}));
  EXPECT_EQ(h.serve({{"op", "end"}, {"stream", 1}}), LINES({{"event", "error"}, {"error", "no-stream"}, {"stream", "1"}}));
}

TEST(Stream, BadChunksLeaveTheSessionOpenAndUncounted) {
  ScriptedHelper h(speechtest::installedScript());
  h.serve({{"id", 2}, {"op", "stream"}});
  struct Case {
    json pcm16;
    const char* detail;
  };
  // The null case stands for a request without the field, as the loop adds only values that are
  // not null. A number is treated like an absent field.
  for (const Case& c : std::vector<Case>{{5, "pcm16 missing"}, {nullptr, "pcm16 missing"}, {"", "pcm16 is empty"},
                                         {"!!!!", "pcm16 is not base64"}}) {
    json request = {{"op", "chunk"}, {"stream", 2}};
    if (!c.pcm16.is_null()) request["pcm16"] = c.pcm16;
    EXPECT_EQ(h.serve(request), LINES({{"event", "error"}, {"error", "bad-chunk"}, {"stream", "2"}, {"detail", c.detail}}));
  }
  h.serve(chunk(2));
  h.serve({{"op", "end"}, {"stream", 2}});
  h.helper.waitForTasks();
  // Four bad chunks and one good one were sent; only the good one counts, and it was still
  // accepted after the errors.
  EXPECT_EQ(h.sink.lines().back()["chunks"], 1);
}

TEST(Stream, CancelAnswersCancelledAndNoPartialFollows) {
  json script = streamScript();
  ScriptedHelper h(script);
  h.serve({{"id", 4}, {"op", "stream"}});
  h.serve(chunk(4, 0.1));
  // Waiting for the opening and the first partial makes sure that the chunk has been analysed
  // before the cancel, so its count is 1.
  ASSERT_TRUE(h.sink.waitFor(2));
  h.serve({{"op", "cancel"}, {"stream", 4}});
  // Audio queued after the cancel would reach the next result: it must not show.
  h.helper.waitForTasks();
  const auto lines = h.sink.lines();
  EXPECT_EQ(lines.back(), (json{{"id", 4}, {"error", "cancelled"}, {"chunks", 1}}));
  // The cancelled line must be the last: before it only the opening and partials may stand.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_TRUE(lines[i].contains("partial") || lines[i].contains("stream"));
}

TEST(Stream, OpeningFailuresLeaveNoSession) {
  json contextError = speechtest::installedScript();
  contextError["errors"] = {{"context", "no words"}};
  json startError = speechtest::installedScript();
  startError["errors"] = {{"start", "no start"}};
  // The asset can be had but is not installed, so opening must fail and report that status.
  json supported = {{"assets", {{"en_US", {{"transcriber", "supported"}}}}}};
  struct Case {
    json script;
    json request;
    json reply;
  };
  const std::vector<Case> cases = {
      {speechtest::installedScript(), {{"id", 1}, {"op", "stream"}, {"channels", 0}}, {{"id", 1}, {"error", "transcription-failed"}, {"detail", "bad pcm format"}}},
      {speechtest::installedScript(), {{"id", 1}, {"op", "stream"}, {"channels", -2}}, {{"id", 1}, {"error", "transcription-failed"}, {"detail", "bad pcm format"}}},
      {speechtest::installedScript(), {{"id", 1}, {"op", "stream"}, {"sampleRate", 0}}, {{"id", 1}, {"error", "transcription-failed"}, {"detail", "bad pcm format"}}},
      {supported, {{"id", 1}, {"op", "stream"}}, {{"id", 1}, {"error", "asset-not-installed"}, {"status", "supported"}, {"locale", "en_US"}}},
      {contextError, {{"id", 1}, {"op", "stream"}, {"words", {"a"}}}, {{"id", 1}, {"error", "context-failed"}, {"detail", "no words"}}},
      {startError, {{"id", 1}, {"op", "stream"}}, {{"id", 1}, {"error", "transcription-failed"}, {"detail", "no start"}}},
  };
  for (const Case& c : cases) {
    ScriptedHelper h(c.script);
    // Comparing the whole output shows that the error is the only line and that no "open" went out
    // before it. Each case has its own helper, so nothing carries over.
    EXPECT_EQ(h.serve(c.request), LINES(c.reply)) << c.request.dump();
    EXPECT_EQ(h.helper.openStreams(), 0u);
  }
}

TEST(Stream, FinishingFailuresAreAnsweredWithTheSessionId) {
  json finalizeError = speechtest::installedScript();
  finalizeError["errors"] = {{"finalize", "could not finish"}};
  json feedError = speechtest::installedScript();
  feedError["errors"] = {{"feed", "decoder broke"}};
  // The two errors arise at different moments, one while the stream is being finished and one
  // while audio is fed. In both cases the last line must be a failure under the session's id.
  for (const auto& [script, detail] : std::vector<std::pair<json, std::string>>{{finalizeError, "could not finish"},
                                                                                 {feedError, "decoder broke"}}) {
    ScriptedHelper h(script);
    h.serve({{"id", "f"}, {"op", "stream"}});
    h.serve(chunk("f"));
    h.serve({{"op", "end"}, {"stream", "f"}});
    h.helper.waitForTasks();
    EXPECT_EQ(h.sink.lines().back(), (json{{"id", "f"}, {"error", "transcription-failed"}, {"detail", detail}}));
    // The failed session no longer counts towards the limit.
    for (int id = 0; id < 4; ++id) EXPECT_EQ(h.serve({{"id", id}, {"op", "stream"}}).at(0)["stream"], "open") << detail;
  }
}

TEST(Stream, AHostThatReadsSlowlyStillGetsTheEndReply) {
  ScriptedHelper h(streamScript());
  h.serve({{"id", 7}, {"op", "stream"}});
  h.sink.closeGate();
  h.serve(chunk(7, 0.2));
  ASSERT_TRUE(h.sink.waitForBlockedWriter());
  h.serve({{"op", "end"}, {"stream", 7}});
  // The analysis has finished and its end is awaited; the host reads nothing for a minute.
  ASSERT_TRUE(h.clock.waitForSleeps(1));
  h.clock.advance(60000);
  h.sink.openGate();
  h.helper.waitForTasks();
  const json reply = h.sink.lines().back();
  EXPECT_EQ(reply["text"], "one two");
  // The minute spent waiting for the host is part of "ms", and the late reply still holds the
  // whole text.
  EXPECT_EQ(reply["ms"], 60000);
}

TEST(Stream, EndRepliesMayFollowLaterRequests) {
  json script = speechtest::installedScript();
  ScriptedHelper h(script);
  h.serve({{"id", 1}, {"op", "stream"}});
  h.serve({{"id", 2}, {"op", "stream"}});
  h.serve({{"op", "end"}, {"stream", 1}});
  h.serve({{"op", "cancel"}, {"stream", 2}});
  h.serve({{"id", 3}, {"op", "ping"}});
  h.helper.waitForTasks();
  const auto lines = h.sink.lines();
  // Two openings, one end reply, one cancelled line and the ping. The last three may come in any
  // order, so they are counted and not looked up by position.
  ASSERT_EQ(lines.size(), 5u);
  int ends = 0, cancels = 0;
  for (const json& line : lines) {
    // A bool adds 0 or 1. Testing the id as well makes sure that each closing line belongs to the
    // stream it was asked for.
    ends += line.contains("totalMs") && line["id"] == 1;
    cancels += line.value("error", "") == "cancelled" && line["id"] == 2;
  }
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(cancels, 1);
}

}  // namespace
