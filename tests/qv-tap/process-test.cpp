// qv-tap end to end through its pipes: qv-tap-test-double, the helper on the capture
// double fed with the JFK recording, and the shipped qv-tap without a reachable sound
// server.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "helper-io/lines.h"
#include "protocol/base64.h"
#include "tests/qv-tap/doubles/fake-capture.h"
#include "tests/support/process-harness.h"

namespace {

using nlohmann::json;
using qvtest::Process;

// The shipped helper. The tests that run it point it at a sound server that cannot be reached, so
// their results do not depend on the machine's audio.
const std::string kBin = QV_TAP_BIN;
const std::string kDouble = QV_TAP_TEST_DOUBLE_BIN;
const char* const kHint = "grant Screen Recording (System Settings, Privacy and Security) and reopen the app";

// The arguments of qv-tap-test-double: the JFK recording in 100 ms buffers, twenty times
// faster than real time, with `faults`.
std::vector<std::string> fakeArgs(const std::string& faults = "") {
  // The faults go after the two settings, so fakeArgs("fail-after=4") gives
  // "frames=1600,speed=20,fail-after=4". At this speed a 100 ms buffer is due every 5 ms.
  std::string all = "frames=1600,speed=20";
  if (!faults.empty()) all += "," + faults;
  return {QV_SAMPLE_JFK, all};
}

// One running helper and the ways the tests read its lines. The constructor takes the ready line
// off the output, so the first line a test reads is a reply or an event. A process that ends
// before its ready line cannot be tested with this class.
class Tap {
 public:
  // `program` (qv-tap-test-double unless told otherwise) with `args`, and `env` added.
  explicit Tap(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
               const std::string& program = kDouble)
      : process_(program, args, env) {
    const auto ready = process_.read_line();
    EXPECT_TRUE(ready.has_value());
    // The whole line has to match, so an additional key or another key order fails too. With no
    // line at all the empty string stands in and fails the match.
    EXPECT_TRUE(std::regex_match(ready.value_or(""),
                                 std::regex(R"(\{"helper":"qv-tap","macos":"[0-9]+\.[0-9]+\.[0-9]+","ready":true,"version":"0\.1\.0"\})")))
        << ready.value_or("");
  }
  Process& process() { return process_; }
  // Returns the very next line as raw text, so it suits only moments when no capture is running:
  // otherwise a chunk could be taken for the reply. "(none)" makes a missing line show up in the
  // comparison that fails.
  std::string ask(const std::string& line) {
    EXPECT_TRUE(process_.write_line(line));
    return process_.read_line().value_or("(none)");
  }
  // Takes one line of whatever kind. A missing line is recorded as a failure and comes back as a
  // null json value, so the test goes on.
  json next() {
    const auto line = process_.read_json();
    EXPECT_TRUE(line.has_value());
    return line.value_or(json());
  }
  // Lines up to and including the first one with an "id" (the reply).
  std::vector<json> untilReply() {
    // Events carry no "id", which is what tells a reply from the chunks around it. A "bad-json"
    // answer has no "id" either and would not end the loop. When the output ends first, the lines
    // read so far are returned without a reply, so callers check the size before they index from
    // the end.
    std::vector<json> lines;
    for (;;) {
      const auto line = process_.read_json();
      if (!line) {
        ADD_FAILURE() << "no reply";
        return lines;
      }
      lines.push_back(*line);
      if (line->contains("id")) return lines;
    }
  }

 private:
  Process process_;
};

// Checks the chunk lines of one capture and returns their samples.
std::vector<std::int16_t> checkChunks(const std::vector<json>& chunks) {
  // Expects the chunks of a capture from its very first one, in order: "seq" has to run 1, 2, 3
  // without a gap, and "ts" may stay equal but not go down. Breaches are recorded as failures and
  // the samples are still joined, so a caller can go on comparing them.
  std::vector<std::int16_t> samples;
  std::int64_t lastTs = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const json& c = chunks[i];
    EXPECT_EQ(c["seq"], i + 1);
    EXPECT_EQ(c["sampleRate"], 16000);
    EXPECT_EQ(c["source"], "system");
    // Six keys in all: event, seq, sampleRate, source, ts and pcm16. A key added to the chunk line
    // has to be counted here.
    EXPECT_EQ(c.size(), 6u);
    EXPECT_GE(c["ts"].get<std::int64_t>(), lastTs);
    lastTs = c["ts"].get<std::int64_t>();
    std::vector<std::uint8_t> bytes;
    EXPECT_TRUE(protocol::base64_decode_strict(c["pcm16"], bytes));
    const auto* p = reinterpret_cast<const std::int16_t*>(bytes.data());
    samples.insert(samples.end(), p, p + bytes.size() / 2);
  }
  return samples;
}

// Lines without an "event", such as replies, count as having an empty name. Callers compare the
// number found with the number given to show that a list holds nothing but chunks.
std::vector<json> withEvent(const std::vector<json>& lines, const std::string& name) {
  std::vector<json> found;
  for (const auto& l : lines) {
    if (l.value("event", "") == name) found.push_back(l);
  }
  return found;
}

TEST(TapProcess, AnswersEachOperationWithItsLine) {
  Tap tap(fakeArgs());
  // Replies are compared as text, so key order and spacing count. All requests go to one process
  // in turn, which also shows that a malformed line does not disturb the requests after it. An
  // "id" of any JSON type comes back with its value, and a request without one is answered with
  // null.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"id":1,"op":"permissions"})", R"({"id":1,"screen":true})"},
      {R"({"id":"a/b","op":"requestPermission"})", R"({"id":"a/b","screen":true})"},
      {R"({"id":{"z":1,"a":[2]},"op":"openSettings","url":"x"})", R"({"id":{"a":[2],"z":1},"ok":false})"},
      {R"({"op":"stop"})", R"({"id":null,"ok":true})"},
      {R"({"id":7,"op":"Ping"})", R"({"error":"unknown-op","id":7,"op":"Ping"})"},
      {R"({"id":8})", R"({"error":"unknown-op","id":8,"op":""})"},
      {R"({"id":9,"op":5})", R"({"error":"unknown-op","id":9,"op":""})"},
      // An operation holding a NUL names none; its text comes back whole.
      {R"({"id":12,"op":"ping\u0000"})", R"({"error":"unknown-op","id":12,"op":"ping\u0000"})"},
      {R"({"id":13,"op":"start\u0000x"})", R"({"error":"unknown-op","id":13,"op":"start\u0000x"})"},
      {R"({"id":14,"op":"shutdown\u0000"})", R"({"error":"unknown-op","id":14,"op":"shutdown\u0000"})"},
      {"[1,2]", R"({"error":"bad-json"})"},
      {"42", R"({"error":"bad-json"})"},
      {"{\"id\":1", R"({"error":"bad-json"})"},
      // Blank lines are skipped: the next reply is the next request's.
      {" \t \n\n{\"id\":10,\"op\":\"permissions\"}", R"({"id":10,"screen":true})"},
  };
  for (const auto& [request, reply] : cases) EXPECT_EQ(tap.ask(request), reply) << request;
  // Ping is asked apart from the table because its "macos" value differs between machines and
  // needs a pattern.
  EXPECT_TRUE(std::regex_match(tap.ask(R"({"id":11,"op":"ping"})"),
                               std::regex(R"(\{"helper":"qv-tap","id":11,"macos":"[0-9.]+","ok":true,"version":"0\.1\.0"\})")));
  EXPECT_EQ(tap.process().finish(), 0);
  // Nothing may be left over: a second answer to any request, or an answer to a blank line, would
  // still be waiting here.
  EXPECT_EQ(tap.process().unread_stdout(), "");
  EXPECT_EQ(tap.process().stderr_text(), "");
}

TEST(TapProcess, CaptureStreamsTheRecordingBetweenStartAndEnd) {
  Tap tap(fakeArgs());
  ASSERT_TRUE(tap.process().write_line(R"({"id":"s","op":"start"})"));
  const json start = tap.next();
  const json reply = tap.next();
  EXPECT_EQ(start["event"], "audio-start");
  EXPECT_EQ(start["source"], "system");
  EXPECT_EQ(start["sampleRate"], 16000);
  EXPECT_EQ(reply, (json{{"id", "s"}, {"ok", true}, {"startedAt", start["startedAt"]}, {"sampleRate", 16000}}));

  std::vector<json> chunks;
  while (chunks.size() < 5) chunks.push_back(tap.next());
  ASSERT_TRUE(tap.process().write_line(R"({"id":"t","op":"stop"})"));
  const auto rest = tap.untilReply();
  // The two last lines are taken off by position below, so there must be at least two:
  // "audio-end", then the reply to "stop". What comes before them are chunks that were still on
  // their way.
  ASSERT_GE(rest.size(), 2u);
  EXPECT_EQ(rest.back(), (json{{"id", "t"}, {"ok", true}}));
  const json end = rest[rest.size() - 2];
  chunks.insert(chunks.end(), rest.begin(), rest.end() - 2);
  ASSERT_EQ(withEvent(chunks, "chunk").size(), chunks.size());

  const auto samples = checkChunks(chunks);
  // The whole object is compared, so no other key may appear. "peak" is copied from the line
  // itself, which leaves its value unchecked. "seconds" has to follow from the samples received:
  // 8000 samples give 0.5.
  EXPECT_EQ(end, (json{{"event", "audio-end"},
                       {"source", "system"},
                       {"seconds", helper_io::round3(samples.size() / 16000.0)},
                       {"peak", end["peak"]},
                       {"chunks", chunks.size()}}));
  // Same rate and format: the samples are the recording's own, from a buffer boundary
  // (buffers that arrive while the start is finishing are dropped).
  std::optional<helper_io::AudioBuffer> wav;
  std::string error;
  ASSERT_TRUE(qv_tap::readWav(QV_SAMPLE_JFK, wav, error)) << error;
  const std::int16_t* file = wav->int16Data(0);
  // Tries each buffer boundary in turn. The length is tested before the comparison, so nothing is
  // read past the recording's end. With 8000 samples of the 176000, the last offset tried is
  // 168000; the next, 169600, ends the loop and fails the check below, which is how a mismatch is
  // noticed.
  std::size_t offset = 0;
  while (offset + samples.size() <= wav->frameLength() &&
         !std::equal(samples.begin(), samples.end(), file + offset)) {
    offset += 1600;
  }
  EXPECT_LE(offset + samples.size(), wav->frameLength()) << "the chunks are not the recording";
  EXPECT_EQ(tap.process().finish(), 0);
}

TEST(TapProcess, EndOfInputEndsTheCaptureAndTheProcess) {
  for (const bool waitForChunks : {true, false}) {
    Tap tap(fakeArgs());
    ASSERT_TRUE(tap.process().write_line(R"({"id":1,"op":"start"})"));
    if (waitForChunks) {
      // Four lines are meant to take in "audio-start" and the reply to "start", which is why no
      // reply is expected among the remaining lines below.
      for (int i = 0; i < 4; ++i) tap.next();
    }
    tap.process().close_stdin();  // possibly while the start is still being served
    EXPECT_EQ(tap.process().wait(), 0);
    std::vector<json> lines;
    for (const auto& l : tap.process().take_lines()) lines.push_back(json::parse(l));
    ASSERT_FALSE(lines.empty());
    // Closing the input ends the capture as "stop" would, but no request asked for it, so
    // "audio-end" is the last line and no reply follows.
    EXPECT_EQ(lines.back()["event"], "audio-end");
    std::size_t replies = 0;
    for (const auto& l : lines) replies += l.contains("id") ? 1 : 0;
    EXPECT_EQ(replies, waitForChunks ? 0u : 1u);  // only the start's, when it was not read yet
  }
}

TEST(TapProcess, ShutdownEndsTheCaptureRepliesAndExits) {
  Tap tap(fakeArgs());
  ASSERT_TRUE(tap.process().write_line(R"({"id":1,"op":"start"})"));
  tap.untilReply();
  // Both requests go out in one write, so the ping is already sent when the shutdown is served.
  // Sent separately, it could meet a process that has already ended.
  ASSERT_TRUE(tap.process().write(R"({"id":2,"op":"shutdown"})"
                                  "\n"
                                  R"({"id":3,"op":"ping"})"
                                  "\n"));
  const auto rest = tap.untilReply();
  ASSERT_GE(rest.size(), 2u);
  EXPECT_EQ(rest[rest.size() - 2]["event"], "audio-end");
  EXPECT_EQ(rest.back(), (json{{"id", 2}, {"ok", true}}));
  // The test has not closed the input at this point: the shutdown request alone has to end the
  // process.
  EXPECT_EQ(tap.process().wait(), 0);
  EXPECT_TRUE(tap.process().take_lines().empty());  // no reply to the ping
}

TEST(TapProcess, WithoutPermissionNothingIsCaptured) {
  Tap tap(fakeArgs("permission-denied"));
  EXPECT_EQ(tap.ask(R"({"id":1,"op":"permissions"})"), R"({"id":1,"screen":false})");
  EXPECT_EQ(tap.ask(R"({"id":2,"op":"requestPermission"})"), R"({"id":2,"screen":false})");
  // The std::string around the first piece is needed, since two plain character pointers cannot be
  // joined with +.
  EXPECT_EQ(tap.ask(R"({"id":3,"op":"start"})"), std::string(R"({"error":"screen-denied","hint":")") + kHint + R"(","id":3})");
  EXPECT_EQ(tap.ask(R"({"id":4,"op":"stop"})"), R"({"id":4,"ok":true})");
  EXPECT_EQ(tap.process().finish(), 0);
  // A refused start leaves no trace in the events: neither "audio-start" nor "audio-end" was
  // written.
  EXPECT_TRUE(tap.process().take_lines().empty());

  // Here the request returns false although the permission stays granted. The reply still says
  // true, so it cannot simply be what the request returned.
  Tap refused(fakeArgs("request-refused"));
  EXPECT_EQ(refused.ask(R"({"id":1,"op":"requestPermission"})"), R"({"id":1,"screen":true})");
}

TEST(TapProcess, FailedStartsAnswerCaptureFailed) {
  // The details are pasted into the expected reply text, so quotes inside them are written in
  // their JSON-escaped form.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"no-display", R"(Error Domain=qv-tap Code=2 \"no display\" UserInfo={NSLocalizedDescription=no display})"},
      {"start-error", "the test double refused to start the capture"},
  };
  for (const auto& [fault, detail] : cases) {
    Tap tap(fakeArgs(fault));
    // Since ask() takes the very next line, an "audio-start" written before the failure would fail
    // this comparison.
    EXPECT_EQ(tap.ask(R"({"id":1,"op":"start"})"), R"({"detail":")" + detail + R"(","error":"capture-failed","id":1})");
    EXPECT_EQ(tap.ask(R"({"id":2,"op":"stop"})"), R"({"id":2,"ok":true})");
    EXPECT_EQ(tap.process().finish(), 0);
    EXPECT_TRUE(tap.process().take_lines().empty());
  }

  Tap tap(fakeArgs());
  tap.process().write_line(R"({"id":1,"op":"start"})");
  tap.untilReply();
  tap.process().write_line(R"({"id":2,"op":"start"})");
  const json again = tap.untilReply().back();  // chunks may come before it
  EXPECT_EQ(again["error"], "capture-failed") << again.dump();
  EXPECT_NE(again.value("detail", "").find("already running"), std::string::npos) << again.dump();
}

TEST(TapProcess, StreamFailureWritesAnErrorEventAndNoEnd) {
  // The format changes at buffer 2, before the failure after 4, so chunks from both formats can
  // come. checkChunks holds them all to the same rate and an unbroken "seq".
  Tap tap(fakeArgs("fail-after=4,format-change=2"));
  ASSERT_TRUE(tap.process().write_line(R"({"id":1,"op":"start"})"));
  std::vector<json> chunks;
  json error;
  // Passes over "audio-start" and the reply until the error event comes. If the output ends first,
  // next() gives null, and json::value throws on that, so the loop cannot run forever.
  for (;;) {
    const json line = tap.next();
    if (line.value("event", "") == "chunk") chunks.push_back(line);
    if (line.value("event", "") == "error") {
      error = line;
      break;
    }
  }
  checkChunks(chunks);
  EXPECT_LE(chunks.size(), 4u);
  EXPECT_EQ(error, (json{{"event", "error"},
                         {"source", "system"},
                         {"error", "capture-failed"},
                         {"detail", "the test double's stream failed after 4 buffers"}}));
  // An "audio-end" written after the error event would be read here in place of the reply.
  // Stopping a capture that has already failed is still answered with ok.
  EXPECT_EQ(tap.ask(R"({"id":2,"op":"stop"})"), R"({"id":2,"ok":true})");
  EXPECT_EQ(tap.process().finish(), 0);
  EXPECT_TRUE(tap.process().take_lines().empty());
}

// The host stops reading while the recording plays, sends "stop", then reads again.
struct UnreadCapture {
  json start;
  std::vector<json> chunks;
  json end;
  std::string debug;
};

// The order matters: the reply to "start" is read first, then reading pauses, and "stop" goes out
// only once the whole recording has been played. An earlier "stop" would make the amount of audio
// depend on timing. The variable is set, though empty, because the wait relies on a debug line.
UnreadCapture captureUnread(const std::string& faults) {
  Tap tap({QV_SAMPLE_JFK, faults}, {{"QV_TAP_DEBUG", ""}});
  UnreadCapture result;
  EXPECT_TRUE(tap.process().write_line(R"({"id":1,"op":"start"})"));
  // Chunks may come before the reply to "start" (after its "audio-start").
  const auto started = tap.untilReply();
  EXPECT_GE(started.size(), 2u);
  if (!started.empty()) result.start = started.front();
  // Leaves out the first line, "audio-start", and the last, the reply. Written as i + 1 < size,
  // the condition also holds up for an empty list, where size - 1 would wrap around.
  for (std::size_t i = 1; i + 1 < started.size(); ++i) result.chunks.push_back(started[i]);
  tap.process().pause_stdout();
  EXPECT_TRUE(tap.process().wait_for_stderr("qv-tap: test double: the recording has been played\n"));
  EXPECT_TRUE(tap.process().write_line(R"({"id":2,"op":"stop"})"));
  const auto rest = tap.untilReply();
  EXPECT_GE(rest.size(), 2u);
  // ASSERT macros need a function that returns void, so this one returns early by hand before
  // indexing from the end.
  if (rest.size() < 2) return result;
  EXPECT_EQ(rest.back(), (json{{"id", 2}, {"ok", true}}));
  result.end = rest[rest.size() - 2];
  EXPECT_EQ(result.end["event"], "audio-end");
  result.chunks.insert(result.chunks.end(), rest.begin(), rest.end() - 2);
  EXPECT_EQ(withEvent(result.chunks, "chunk").size(), result.chunks.size());
  EXPECT_EQ(tap.process().finish(), 0);
  // Taken after the process has ended, so its last debug lines are included.
  result.debug = tap.process().stderr_text();
  return result;
}

TEST(TapProcess, AHostThatStopsReadingGetsAllAudioCapturedBeforeItsStop) {
  // 20 ms buffers, fifty times faster than real time: 11 s of audio in 0.22 s.
  const UnreadCapture got = captureUnread("frames=320,speed=50");
  const auto samples = checkChunks(got.chunks);
  EXPECT_EQ(got.end["seconds"], helper_io::round3(samples.size() / 16000.0));
  EXPECT_EQ(got.end["chunks"], got.chunks.size());
  // All of the recording from a buffer boundary on (buffers that arrive while the start
  // is finishing are dropped) to its end.
  std::optional<helper_io::AudioBuffer> wav;
  std::string error;
  ASSERT_TRUE(qv_tap::readWav(QV_SAMPLE_JFK, wav, error)) << error;
  // Keeps the unsigned subtraction below from wrapping. The audio must reach the recording's end,
  // so whatever is missing is missing at the front.
  ASSERT_LE(samples.size(), wav->frameLength());
  const std::size_t offset = wav->frameLength() - samples.size();
  // Only whole buffers may be missing, and at most ten of them: 3200 frames, or 0.2 s of sound,
  // which pass in 4 ms at this speed.
  EXPECT_EQ(offset % 320, 0u);
  EXPECT_LE(offset, 320u * 10);
  EXPECT_TRUE(std::equal(samples.begin(), samples.end(), wav->int16Data(0) + offset))
      << "the chunks are not the recording";
  EXPECT_EQ(got.debug.find("dropped"), std::string::npos) << got.debug;
}

TEST(TapProcess, AHostThatStopsReadingBeyondTheBoundGetsWhatWasSentAndTheDropIsReported) {
  // The recording four times over (44 s), two hundred times faster than real time.
  const UnreadCapture got = captureUnread("frames=320,speed=200,repeat=4");
  const auto samples = checkChunks(got.chunks);
  const double sent = got.end["seconds"];
  EXPECT_EQ(sent, helper_io::round3(samples.size() / 16000.0));
  EXPECT_EQ(got.end["chunks"], got.chunks.size());
  // What waited for the host (the bound, 30 s) and what its pipe held came out.
  EXPECT_GE(sent, 30.0);
  // Well under the 44 s played, so audio must have been dropped for this to hold.
  EXPECT_LT(sent, 40.0);
  EXPECT_NE(got.debug.find("qv-tap: the host is not reading"), std::string::npos) << got.debug;
  const std::regex total(
      R"(qv-tap: the capture dropped ([0-9.]+) s of audio in all; "audio-end" counts the ([0-9.]+) s sent\n)");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(got.debug, match, total)) << got.debug;
  // The first group is the dropped time, the second the sent time. The exact comparison needs the
  // debug line to print "seconds" with the same precision as "audio-end".
  EXPECT_EQ(std::stod(match[2]), sent);
  // Sent and dropped make up what was played once the capture ran: the buffers that came
  // while the start was finishing were dropped, and the first chunk's time tells how many.
  ASSERT_FALSE(got.chunks.empty());
  // Both times are in milliseconds. Presentation times follow the samples, not the faster
  // playback, so the difference is in seconds of sound.
  const double skipped = (got.chunks.front()["ts"].get<double>() - got.start["startedAt"].get<double>()) / 1000.0;
  // One playing is 176000 frames, 11 s, and four make 44 s. If the first chunk comes 0.02 s after
  // the start, 43.98 s were played; with 30.5 s sent, the reported drop must be within 0.03 s of
  // 13.48.
  const double played = 4 * 176000 / 16000.0 - skipped;
  EXPECT_NEAR(std::stod(match[1]) + sent, played, 0.03) << got.debug;
}

TEST(TapProcess, DebugLinesOnlyWithTheVariable) {
  for (const bool debug : {true, false}) {
    std::map<std::string, std::string> env;
    // An empty value is enough: the variable's presence turns the debug lines on.
    if (debug) env["QV_TAP_DEBUG"] = "";
    Tap tap(fakeArgs(), env);
    tap.process().write_line(R"({"id":1,"op":"start"})");
    tap.untilReply();
    // Waits for one more line after the reply, so that audio has come through, and its format has
    // been seen, before the capture is stopped.
    tap.next();
    tap.process().write_line(R"({"id":2,"op":"stop"})");
    tap.untilReply();
    EXPECT_EQ(tap.process().finish(), 0);
    const std::string err = tap.process().stderr_text();
    if (debug) {
      EXPECT_NE(err.find("qv-tap: input format 1 ch, 16000 Hz, Int16, interleaved\n"), std::string::npos) << err;
    } else {
      EXPECT_EQ(err, "");
    }
  }
}

TEST(TapProcess, UnreachableSoundServerFailsTheStartWithItsError) {
  Tap tap({}, {{"PULSE_SERVER", "unix:/nonexistent/qv-tap-test/native"}}, kBin);
  // The permission answer does not depend on the sound server; only "start" fails.
  EXPECT_EQ(tap.ask(R"({"id":1,"op":"permissions"})"), R"({"id":1,"screen":true})");
  EXPECT_EQ(tap.ask(R"({"id":2,"op":"openSettings"})"), R"({"id":2,"ok":false})");
  EXPECT_EQ(tap.ask(R"({"id":3,"op":"start"})"), R"({"detail":"Connection refused","error":"capture-failed","id":3})");
  EXPECT_EQ(tap.process().finish(), 0);
}

TEST(TapProcess, TheShippedHelperTakesNoTestDouble) {
  // A recording and faults named in the environment change nothing: the capture is the
  // sound server's, here an unreachable one.
  Tap tap({},
          {{"PULSE_SERVER", "unix:/nonexistent/qv-tap-test/native"},
           {"QV_TAP_FAKE_CAPTURE", QV_SAMPLE_JFK},
           {"QV_TAP_FAKE_FAULTS", "permission-denied"}},
          kBin);
  // Had the fault in the environment been taken up, this would answer false.
  EXPECT_EQ(tap.ask(R"({"id":1,"op":"permissions"})"), R"({"id":1,"screen":true})");
  EXPECT_EQ(tap.ask(R"({"id":2,"op":"start"})"), R"({"detail":"Connection refused","error":"capture-failed","id":2})");
  EXPECT_EQ(tap.process().finish(), 0);
}

TEST(TapProcess, UnusableTestDoubleSettingsEndTheProcess) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"/nonexistent.wav"}, "qv-tap: cannot open /nonexistent.wav"},
      {{QV_SAMPLE_JFK, "frames=1600,louder"}, "qv-tap: unknown fault \"louder\""},
      {{}, "usage: qv-tap-test-double <file.wav> [faults]"},
  };
  for (const auto& [args, message] : cases) {
    // Run directly and not through Tap, whose constructor expects a ready line. These processes
    // must end with nothing on standard output.
    const auto result = qvtest::run_process(kDouble, args, "");
    EXPECT_EQ(result.status, 64) << message;
    EXPECT_TRUE(result.lines.empty()) << message;
    EXPECT_NE(result.stderr_text.find(message), std::string::npos) << result.stderr_text;
  }
}

}  // namespace
